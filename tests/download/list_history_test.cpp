// The timestamps of signed lists already taken: per address and key, only ever raised,
// replaced atomically, and read defensively.
#include "download/signature/list_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/env_guard.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;

namespace {

const std::string kUrl = "http://127.0.0.1:18080/filelist.json";
const std::string kKey = "B8D1A56847C42259";

class ListHistoryTest : public testing::Test {
protected:
    Sandbox m_box;
    CListHistory m_history{(m_box.Path() / "state/Quellbridger/signed-lists").string()};
};

TEST_F(ListHistoryTest, KeepsTheNewestTimestampPerAddressAndKey) {
    EXPECT_EQ(m_history.Newest(kUrl, kKey), std::nullopt);
    ASSERT_EQ(m_history.Record(kUrl, kKey, 1000), 0);
    ASSERT_EQ(m_history.Record(kUrl + "?mirror=2", kKey, 500), 0);
    ASSERT_EQ(m_history.Record(kUrl, "0000000000000001", 7), 0);
    EXPECT_EQ(m_history.Newest(kUrl, kKey), 1000);
    EXPECT_EQ(m_history.Newest(kUrl + "?mirror=2", kKey), 500);
    EXPECT_EQ(m_history.Newest(kUrl, "0000000000000001"), 7);
    EXPECT_EQ(m_history.Newest("http://other/filelist.json", kKey), std::nullopt);

    // Raised, never lowered; one line per address and key.
    ASSERT_EQ(m_history.Record(kUrl, kKey, 2000), 0);
    ASSERT_EQ(m_history.Record(kUrl, kKey, 1500), 0);
    EXPECT_EQ(m_history.Newest(kUrl, kKey), 2000);
    EXPECT_EQ(m_box.Read("state/Quellbridger/signed-lists"),
              kKey + " 500 " + kUrl + "?mirror=2\n0000000000000001 7 " + kUrl + "\n" + kKey +
                  " 2000 " + kUrl + "\n");
}

TEST_F(ListHistoryTest, WritesAPrivateFileByRenameAndLeavesNoTemporaryFile) {
    ASSERT_EQ(m_history.Record(kUrl, kKey, 1), 0);
    const fs::path folder = m_box.Path() / "state/Quellbridger";
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(m_history.Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const ino_t first = st.st_ino;
    ASSERT_EQ(m_history.Record(kUrl, kKey, 2), 0);
    ASSERT_EQ(::stat(m_history.Path().c_str(), &st), 0);
    // A new file renamed over the old one, never the old one rewritten in place.
    EXPECT_NE(st.st_ino, first);
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().filename(), "signed-lists");
    }
}

TEST_F(ListHistoryTest, SkipsLinesThatAreNotWholeAndRefusesWhatCannotBeALine) {
    m_box.Write("state/Quellbridger/signed-lists",
                "garbage\n" + kKey + " 12x " + kUrl + "\n" + kKey + " 99999999999999999999 " +
                    kUrl + "\n" + kKey + " 40 " + kUrl + "\n" + kKey + " 41  \n" + kKey + " 900 " +
                    kUrl);  // the last line never got its end
    EXPECT_EQ(m_history.Newest(kUrl, kKey), 40);
    // Recording drops the lines it cannot read.
    ASSERT_EQ(m_history.Record(kUrl, kKey, 50), 0);
    EXPECT_EQ(m_box.Read("state/Quellbridger/signed-lists"),
              kKey + " 41  \n" + kKey + " 50 " + kUrl + "\n");

    EXPECT_EQ(m_history.Record(kUrl + "\n" + kKey + " 1 x", kKey, 1), EINVAL);
    EXPECT_EQ(m_history.Record(kUrl, "A B", 1), EINVAL);
    EXPECT_EQ(m_history.Record("", kKey, 1), EINVAL);
    EXPECT_EQ(m_history.Record(kUrl, kKey, -1), EINVAL);
    EXPECT_EQ(CListHistory("").Record(kUrl, kKey, 1), EINVAL);

    m_box.Write("state/Quellbridger/signed-lists",
                std::string(CListHistory::MAX_FILE_BYTES + 1, '\n'));
    EXPECT_EQ(m_history.Newest(kUrl, kKey), std::nullopt);
    EXPECT_EQ(m_history.Record(kUrl, kKey, 60), EFBIG);
}

TEST_F(ListHistoryTest, LivesBesideTheLogInTheStateFolder) {
    EnvGuard env;
    const fs::path home = env.UseHome(m_box.Path());
    EXPECT_EQ(CListHistory::DefaultPath(),
              (home / ".local/state/Quellbridger/signed-lists").string());
    env.Set("XDG_STATE_HOME", (m_box.Path() / "xdg").string());
    EXPECT_EQ(CListHistory::DefaultPath(),
              (m_box.Path() / "xdg/Quellbridger/signed-lists").string());
}

}  // namespace
