// Repair by the piece in the download worker, against real nginx and the fault server: which
// pieces are asked for from what is on disk, and what a server that ignores ranges or sends
// wrong pieces leads to.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "download/list/piece_map.h"
#include "download/storage/install_dir.h"
#include "download/storage/piece_check.h"
#include "download/storage/piece_journal.h"
#include "download/worker/download_queue.h"
#include "download/worker/download_thread.h"
#include "download_thread_fixtures.h"
#include "platform/string_table.h"
#include "support/fake_worker_system.h"
#include "support/fault_server.h"
#include "support/log_capture.h"
#include "support/nginx_server.h"
#include "support/sandbox.h"
#include "support/test_data.h"
#include "support/test_list.h"

namespace {

using namespace worker_test;

constexpr uint64_t kPiece = MIN_PIECE_SIZE;
// Ten whole pieces and a short eleventh.
constexpr uint64_t kSize = 10 * kPiece + 100;

// The map of the list's files, as the publisher's tool writes it and the session reads it.
std::shared_ptr<const CPieceMap> MapOf(CFileList& list, const std::vector<TestFile>& files) {
    const std::string bytes = AddPieceMap(list, files, kPiece);
    auto map = std::make_shared<CPieceMap>();
    std::string problem;
    EXPECT_TRUE(map->Read(bytes, list, problem)) << problem;
    return map;
}

// bytes with the 4 KiB at offset inverted.
std::string Damaged(std::string bytes, uint64_t offset) {
    for (uint64_t i = offset; i < offset + 4096 && i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(~bytes[i]);
    }
    return bytes;
}

std::string Range(uint64_t firstPiece, uint64_t lastPiece) {
    return "bytes=" + std::to_string(firstPiece * kPiece) + "-" +
           std::to_string(std::min((lastPiece + 1) * kPiece, kSize) - 1);
}

TEST(DownloadThread, RepairsOnlyThePiecesThatDiffer) {
    const std::string name = "data/client.pak";
    const std::string right = MakeBytes(kSize, 41);
    // The same file before an update that changed its fifth piece.
    std::string older = right;
    older.replace(4 * kPiece + 10, 3, "old");
    const std::string longer = right + MakeBytes(5000, 42);

    struct Case {
        const char* label;
        std::string local;
        std::vector<std::string> ranges;  // asked for, in order
        const char* decision;             // the log line after "file is exist"
        std::string last;                 // the file's last log line
    };
    const std::string repaired = "INFO file repair success - " + name;
    const Case cases[] = {
        {"intact",
         right,
         {},
         "INFO file checksum is valid so download skip",
         "INFO file checksum is valid so download skip"},
        {"a damaged block",
         Damaged(right, 5 * kPiece + 1000),
         {Range(5, 5)},
         "WARNING local file differs so repair - 1 of 11 pieces, 65536 bytes (size 655460)",
         repaired + " (1 pieces, 65536 bytes)"},
        {"damage in adjacent pieces and one apart",
         Damaged(Damaged(right, 2 * kPiece - 2048), 7 * kPiece),
         {Range(1, 2), Range(7, 7)},
         "WARNING local file differs so repair - 3 of 11 pieces, 196608 bytes (size 655460)",
         repaired + " (3 pieces, 196608 bytes)"},
        {"the first and the last piece",
         Damaged(Damaged(right, 0), kSize - 100),
         {Range(0, 0), Range(10, 10)},
         "WARNING local file differs so repair - 2 of 11 pieces, 65636 bytes (size 655460)",
         repaired + " (2 pieces, 65636 bytes)"},
        {"an update",
         older,
         {Range(4, 4)},
         "WARNING local file differs so repair - 1 of 11 pieces, 65536 bytes (size 655460)",
         repaired + " (1 pieces, 65536 bytes)"},
        {"longer",
         longer,
         {},
         "WARNING local file differs so repair - 0 of 11 pieces, 0 bytes (size 660460)",
         repaired + " (0 pieces, 0 bytes)"},
        {"longer, its last piece damaged",
         Damaged(longer, kSize - 50),
         {Range(10, 10)},
         "WARNING local file differs so repair - 1 of 11 pieces, 100 bytes (size 660460)",
         repaired + " (1 pieces, 100 bytes)"},
        {"short, a damaged piece before its end",
         Damaged(right, kPiece).substr(0, 3 * kPiece + kPiece / 2),
         {Range(1, 1), "bytes=229376-655459"},
         "WARNING local file differs so repair - 9 of 11 pieces, 524388 bytes (size 229376)",
         repaired + " (9 pieces, 524388 bytes)"},
        // The piece cut by the end takes its bytes on disk and the rest from the server; when
        // they are wrong it comes whole.
        {"short, damaged before its end and just before it",
         Damaged(Damaged(right, kPiece), 3 * kPiece + 100).substr(0, 3 * kPiece + kPiece / 2),
         {Range(1, 1), "bytes=229376-655459", Range(3, 3)},
         "WARNING local file differs so repair - 9 of 11 pieces, 524388 bytes (size 229376)",
         repaired + " (9 pieces, 524388 bytes)"},
        {"short and intact: resumed from its end",
         right.substr(0, 200000),
         {"bytes=200000-"},
         "INFO file download relay mode",
         "INFO (100%) file download success"},
    };

    Sandbox docs;
    docs.Write(name, right);
    NginxServer nginx(docs.Path());
    ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
    for (const int jobs : {1, 4}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + ", jobs " + std::to_string(jobs));
            Sandbox box;
            box.Write("install/" + name, c.local);
            LevelLog log(box.Path() / "log");
            CDownloadQueue queue;
            CFileList list = MakeList(nginx.BaseUrl(), {{name, right}});
            std::shared_ptr<const CPieceMap> map = MapOf(list, {{name, right}});
            CDownloadThread worker(list, &queue, (box.Path() / "install").string(), kQuick);
            worker.SetPieceMap(map);
            worker.SetJobs(jobs);
            const size_t before = nginx.Requests().size();
            const RunOutcome run = RunToEnd(worker, queue);
            ASSERT_TRUE(run.result);
            EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
            EXPECT_TRUE(box.Read("install/" + name) == right);
            EXPECT_EQ(worker.TotalDone(), kSize);

            const std::vector<std::string> lines = log.Lines();
            ASSERT_GE(lines.size(), 3u);
            EXPECT_EQ(lines[1], "INFO file is exist");
            EXPECT_EQ(lines[2], c.decision);
            EXPECT_EQ(lines.back(), c.last);
            std::vector<std::string> ranges;
            const std::vector<NginxRequest> requests =
                nginx.WaitForRequests(before + c.ranges.size());
            for (size_t i = before; i < requests.size(); ++i) {
                ranges.push_back(requests[i].range);
            }
            EXPECT_EQ(ranges, c.ranges);
            // The file bar ends full; a repair's counts only the bytes it fetched, and the
            // bytes it kept make up the rest of the file.
            ASSERT_FALSE(run.progress.empty());
            const DownloadProgress& last = *run.progress.back();
            uint64_t fetched = kSize;
            const bool repaired = std::sscanf(c.decision,
                                              "WARNING local file differs so repair - %*u of %*u "
                                              "pieces, %" SCNu64,
                                              &fetched) == 1;
            EXPECT_EQ(last.bRepair, repaired ? 1 : 0);
            EXPECT_EQ(last.nFileTotal, fetched);
            EXPECT_EQ(last.nFileDone, fetched);
            EXPECT_EQ(last.nFileKept, repaired ? kSize - fetched : 0);
        }
    }
}

// A server that answers a piece's range with the whole file gets the whole file fetched
// instead; a piece that comes wrong is asked once more on its own, and one that keeps coming
// wrong is a checksum failure of the file, tried again as the design's checksum failures are.
TEST(DownloadThread, RepairsAgainstServersThatMisbehave) {
    const std::string right = MakeBytes(kSize, 51);
    const std::string local = Damaged(right, 5 * kPiece);
    FaultRoute good;
    good.body = right;
    FaultRoute whole = good;
    whole.ignoreRange = true;
    FaultRoute wrong;
    wrong.body = Damaged(right, 5 * kPiece + 100);
    struct Case {
        const char* label;
        std::vector<FaultRoute> routes;
        std::vector<std::string> ranges;
        bool succeeds;
        const char* last;
    };
    const std::string piece = Range(5, 5);
    const Case cases[] = {
        {"ignores ranges", {whole}, {piece, ""}, true, "INFO (100%) file download success"},
        {"a wrong piece once",
         {wrong, good},
         {piece, piece},
         true,
         "INFO file repair success - f.bin (1 pieces, 65536 bytes)"},
        {"wrong pieces always",
         {wrong},
         std::vector<std::string>(10, piece),
         false,
         "ERROR (100%) file checksum keeps failing - f.bin (5 tries)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FaultServer server;
        server.SetRouteSequence("/f.bin", c.routes);
        Sandbox box;
        box.Write("install/f.bin", local);
        LevelLog log(box.Path() / "log");
        CDownloadQueue queue;
        FakeWorkerSystem system;
        CFileList list = MakeList(server.BaseUrl(), {{"f.bin", right}});
        std::shared_ptr<const CPieceMap> map = MapOf(list, {{"f.bin", right}});
        CDownloadThread worker(list, &queue, (box.Path() / "install").string(), kQuick, &system);
        worker.SetPieceMap(map);
        worker.SetRetryDelays(kQuickRetries);
        const RunOutcome run = RunToEnd(worker, queue);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->bSucceeded, c.succeeds ? 1 : 0) << run.result->szMessage;
        std::vector<std::string> ranges;
        for (const FaultRequest& request : server.Requests()) {
            ranges.push_back(request.Header("Range"));
        }
        EXPECT_EQ(ranges, c.ranges);
        const std::vector<std::string> lines = log.Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.last);
        // Never a wrong piece written: the file is right, or as it was.
        EXPECT_TRUE(box.Read("install/f.bin") == (c.succeeds ? right : local));
        if (!c.succeeds) {
            EXPECT_EQ(run.result->szMessage, "Failed to get file checksum.");
            EXPECT_EQ(std::count(lines.begin(), lines.end(),
                                 "WARNING invalid piece checksum - f.bin (piece 5)"),
                      10);
        }
    }
}

// With mirrors, a piece that comes wrong from one is asked from another, and the file is mended
// without a checksum failure, whichever mirror is asked first.
TEST(DownloadThread, APieceThatComesWrongFromOneMirrorComesFromAnother) {
    const std::string right = MakeBytes(kSize, 61);
    for (const bool badFirst : {true, false}) {
        SCOPED_TRACE(badFirst ? "bad mirror first" : "good mirror first");
        FaultServer bad;
        FaultServer good;
        FaultRoute wrong;
        wrong.body = Damaged(right, 5 * kPiece + 7);
        bad.SetRoute("/f.bin", wrong);
        FaultRoute served;
        served.body = right;
        good.SetRoute("/f.bin", served);
        Sandbox box;
        box.Write("install/f.bin", Damaged(right, 5 * kPiece + 3000));
        LevelLog log(box.Path() / "log");
        CDownloadQueue queue;
        CFileList list = MakeList((badFirst ? bad : good).BaseUrl(), {{"f.bin", right}});
        list.Mirrors = {(badFirst ? good : bad).BaseUrl()};
        std::shared_ptr<const CPieceMap> map = MapOf(list, {{"f.bin", right}});
        CDownloadThread worker(list, &queue, (box.Path() / "install").string(), kQuick);
        worker.SetPieceMap(map);
        const RunOutcome run = RunToEnd(worker, queue);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
        EXPECT_TRUE(box.Read("install/f.bin") == right);
        EXPECT_LE(bad.Requests().size(), 1u);
        EXPECT_EQ(good.Requests().size(), 1u);
        const std::vector<std::string> lines = log.Lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "WARNING invalid piece checksum - f.bin (piece 5)"),
                  static_cast<long>(bad.Requests().size()));
        EXPECT_EQ(lines.back(), "INFO file repair success - f.bin (1 pieces, 65536 bytes)");
    }
}

// A link in the file's place is neither hashed through nor written through, pieces or not.
TEST(DownloadThread, ALinkInTheFilesPlaceIsNotMendedThroughItsTarget) {
    const std::string right = MakeBytes(kSize, 71);
    const std::string outside = Damaged(right, 3 * kPiece);
    FaultServer server;
    FaultRoute served;
    served.body = right;
    server.SetRoute("/f.bin", served);
    Sandbox box;
    const fs::path target = box.Write("outside.bin", outside);
    fs::create_directories(box.Path() / "install");
    fs::create_symlink(target, box.Path() / "install/f.bin");
    LevelLog log(box.Path() / "log");
    CDownloadQueue queue;
    CFileList list = MakeList(server.BaseUrl(), {{"f.bin", right}});
    std::shared_ptr<const CPieceMap> map = MapOf(list, {{"f.bin", right}});
    CDownloadThread worker(list, &queue, (box.Path() / "install").string(), kQuick);
    worker.SetPieceMap(map);
    const RunOutcome run = RunToEnd(worker, queue);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->bSucceeded, 0);
    EXPECT_TRUE(box.Read("outside.bin") == outside);
    EXPECT_TRUE(fs::is_symlink(box.Path() / "install/f.bin"));
    for (const FaultRequest& request : server.Requests()) {
        EXPECT_EQ(request.Header("Range"), "");
    }
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "ERROR failed to get file size so re-download"), 1);
}

// A partial file whose journal vouches for its first pieces: only the pieces after them are
// hashed, the rest comes by range and is judged by its pieces, and the journal goes with
// success. A journal of a file since replaced is not trusted.
TEST(DownloadThread, ResumesFromTheJournalOfVerifiedPieces) {
    // Large enough to be hashed while it arrives: 80 whole pieces and a short 81st.
    constexpr uint64_t kBig = 80 * kPiece + 120;
    constexpr uint64_t kHeld = 48 * kPiece + 1000;
    const std::string right = MakeBytes(kBig, 81);
    FaultRoute good;
    good.body = right;
    FaultRoute wrong;
    wrong.body = Damaged(right, 60 * kPiece);
    auto range = [](uint64_t from, uint64_t last) {
        return "bytes=" + std::to_string(from) + "-" + std::to_string(last);
    };
    const std::string rest = "bytes=" + std::to_string(kHeld) + "-";
    const std::string vouched = "INFO file pieces verified before - 32 of 81 pieces";
    struct Case {
        const char* label;
        std::string local;
        bool replaced;  // the file copied over after its journal was written
        std::vector<FaultRoute> routes;
        std::vector<std::string> lines;  // found in this order among the log's lines
        std::vector<std::string> ranges;
    };
    const Case cases[] = {
        {"vouched for",
         right.substr(0, kHeld),
         false,
         {good},
         {vouched, "INFO file download relay mode", "INFO (100%) file download success"},
         {rest}},
        {"damage after the vouched pieces",
         Damaged(right, 40 * kPiece + 10).substr(0, kHeld),
         false,
         {good},
         {vouched,
          "WARNING local file differs so repair - 34 of 81 pieces, 2162808 bytes (size "
          "3146728)"},
         {range(40 * kPiece, 41 * kPiece - 1), range(kHeld, kBig - 1)}},
        {"the file replaced since",
         right.substr(0, kHeld),
         true,
         {good},
         {"INFO file download relay mode", "INFO (100%) file download success"},
         {rest}},
        // The resumed bytes are judged by their pieces: the wrong one is fetched again, and
        // the pieces before it are not hashed a third time.
        {"the resumed bytes come wrong once",
         right.substr(0, kHeld),
         false,
         {wrong, good},
         {vouched, "WARNING invalid piece checksum - f.bin (piece 60)",
          "INFO file pieces verified before - 60 of 81 pieces",
          "WARNING local file differs so repair - 1 of 81 pieces, 65536 bytes (size 5243000)",
          "INFO file repair success - f.bin (1 pieces, 65536 bytes)"},
         {rest, range(60 * kPiece, 61 * kPiece - 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FaultServer server;
        server.SetRouteSequence("/f.bin", c.routes);
        Sandbox box;
        box.Write("install/f.bin", c.local);
        CFileList list = MakeList(server.BaseUrl(), {{"f.bin", right}});
        std::shared_ptr<const CPieceMap> map = MapOf(list, {{"f.bin", right}});
        {
            CInstallDir folder;
            ASSERT_EQ(folder.Open((box.Path() / "install").string()), 0);
            CPieceJournal journal(folder, "f.bin", folder.OpenBeneath("f.bin", O_RDONLY),
                                  {kBig, kPiece, &map->Digest(0, 0), map->Pieces(0)},
                                  [](int) { return 0; });
            journal.Record(32);
        }
        if (c.replaced) {
            box.Write("install/copy", c.local);
            std::filesystem::rename(box.Path() / "install/copy", box.Path() / "install/f.bin");
        }
        LevelLog log(box.Path() / "log");
        CDownloadQueue queue;
        FakeWorkerSystem system;
        CDownloadThread worker(list, &queue, (box.Path() / "install").string(), kQuick, &system);
        worker.SetPieceMap(map);
        const RunOutcome run = RunToEnd(worker, queue);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
        EXPECT_TRUE(box.Read("install/f.bin") == right);
        EXPECT_FALSE(std::filesystem::exists(box.Path() / "install/f.bin.qbpieces"));
        const std::vector<std::string> lines = log.Lines();
        auto at = lines.begin();
        for (const std::string& line : c.lines) {
            at = std::find(at, lines.end(), line);
            EXPECT_NE(at, lines.end()) << line << "\n" << ::testing::PrintToString(lines);
        }
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) {
                                    return l.starts_with("INFO file pieces verified before");
                                }),
                  c.replaced ? 0
                             : static_cast<long>(std::count_if(
                                   c.lines.begin(), c.lines.end(), [](const std::string& l) {
                                       return l.starts_with("INFO file pieces verified");
                                   })));
        std::vector<std::string> ranges;
        for (const FaultRequest& request : server.Requests()) {
            ranges.push_back(request.Header("Range"));
        }
        EXPECT_EQ(ranges, c.ranges);
    }
}

}  // namespace
