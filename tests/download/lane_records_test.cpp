#include "download/worker/lane_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

DownloadProgress Record(int32_t index, uint64_t done, uint64_t total) {
    DownloadProgress record;
    record.nFileIndex = index;
    record.nFileDone = done;
    record.nFileTotal = total;
    return record;
}

std::vector<HeldLogLine> Lines(const std::string& text) {
    return {HeldLogLine{0, text + " a", {}}, HeldLogLine{0, text + " b", {}}};
}

std::vector<std::string> Texts(const std::vector<HeldLogLine>& lines) {
    std::vector<std::string> texts;
    for (const HeldLogLine& line : lines) {
        texts.push_back(line.text);
    }
    return texts;
}

}  // namespace

// Lanes end their files in any order; the log reads in list order, and the lines of files
// still at work when the run ends come last, in list order too.
TEST(LaneRecords, LinesGoOutInListOrder) {
    CLaneRecords records(5);
    records.Begin(1);
    EXPECT_TRUE(records.Logged(3, Lines("3")).empty());
    EXPECT_TRUE(records.Logged(2, Lines("2")).empty());
    EXPECT_EQ(Texts(records.Logged(1, Lines("1"))),
              (std::vector<std::string>{"1 a", "1 b", "2 a", "2 b", "3 a", "3 b"}));
    EXPECT_TRUE(records.Logged(4, {}).empty());
    EXPECT_TRUE(records.Rest().empty());

    CLaneRecords cut(4);
    cut.Begin(0);
    EXPECT_TRUE(cut.Logged(2, Lines("2")).empty());
    EXPECT_TRUE(cut.Logged(1, Lines("1")).empty());
    EXPECT_EQ(Texts(cut.Rest()), (std::vector<std::string>{"1 a", "1 b", "2 a", "2 b"}));
}

// The views see the shown file only: its first and last records at once, the others' bytes
// once a second in the shown file's record, and the next file's record as soon as it is shown.
TEST(LaneRecords, RecordsShowTheFirstFileNotDone) {
    CLaneRecords records(3);
    records.Begin(0);
    DownloadProgress out;
    ASSERT_TRUE(records.Offer(Record(0, 0, 100), 1000, out));
    EXPECT_EQ(out.nFileIndex, 0);
    // Another file within the second: held, then counted in the shown file's record.
    EXPECT_FALSE(records.Offer(Record(1, 30, 50), 1200, out));
    EXPECT_FALSE(records.Offer(Record(0, 40, 100), 1500, out));
    ASSERT_TRUE(records.Offer(Record(1, 45, 50), 2000, out));
    EXPECT_EQ(out.nFileIndex, 0);
    EXPECT_EQ(out.nFileDone, 40u);
    EXPECT_EQ(out.nOtherDone, 45u);
    // A later file fetched again from its start counts what it has now, not what it had.
    ASSERT_TRUE(records.Offer(Record(1, 10, 50), 3000, out));
    EXPECT_EQ(out.nOtherDone, 10u);
    ASSERT_TRUE(records.Offer(Record(1, 45, 50), 4000, out));
    EXPECT_EQ(out.nOtherDone, 45u);
    // The shown file's last record goes out at once.
    ASSERT_TRUE(records.Offer(Record(0, 100, 100), 4100, out));
    EXPECT_EQ(out.nFileDone, 100u);

    // File 1 ended before file 0: nothing moves until file 0 is done too, then file 1's last
    // record and file 2's latest go out, in order.
    // File 2 is a repair: the bytes it keeps count among the others' with those it fetched.
    EXPECT_TRUE(records.Done(1, 4200).empty());
    DownloadProgress repair = Record(2, 7, 9);
    repair.bRepair = 1;
    repair.nFileKept = 20;
    EXPECT_FALSE(records.Offer(repair, 4300, out));
    const std::vector<DownloadProgress> due = records.Done(0, 4400);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].nFileIndex, 1);
    EXPECT_EQ(due[0].nFileDone, 45u);
    EXPECT_EQ(due[0].nOtherDone, 27u);
    EXPECT_EQ(due[1].nFileIndex, 2);
    EXPECT_EQ(due[1].nFileDone, 7u);
    EXPECT_EQ(records.Shown(), 2);
    EXPECT_TRUE(records.Done(2, 4500).empty());
    EXPECT_EQ(records.Shown(), 3);
}
