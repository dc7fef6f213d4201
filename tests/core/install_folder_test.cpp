/*
 * Tests the install-folder functions against a real filesystem. Each test points HOME at a folder
 * in its own sandbox through EnvGuard, so the saved folder becomes an InstallPath file under
 * HOME/.config and the default folder lies under HOME/Games. FakeHost plays the dialog side of
 * IInstallFolderHost: it answers Yes/No boxes with one fixed answer and records the label, the
 * free-space text, the worker's folder and each browse. Captured log lines show that store
 * failures are written to the log and never shown to the user.
 */
#include "core/install_folder.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "core/installer_services.h"
#include "download/worker/download_thread.h"
#include "platform/disk.h"
#include "platform/settings_key.h"
#include "platform/string_table.h"
#include "platform/text_format.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;

// Plays the main dialog: answers questions from a script and records what it was told.
struct FakeHost : IInstallFolderHost {
    // Only an exact MB_YESNO type gets the scripted answer; every other box returns IDOK.
    int MessageBox(const std::string& text, unsigned type) override {
        boxes.push_back({text, type});
        return type == MB_YESNO ? answer : IDOK;
    }
    std::string GetInstallFolderText() override { return label; }
    void SetInstallFolderText(const std::string& path) override { label = path; }
    void SetFreeSpaceText(const std::string& text) override { freeSpace = text; }
    void SetWorkerInstallFolder(const std::string& path) override { worker = path; }
    // Records the folder the browser opened at and the size text it was given; the choice is
    // written only when the result is Chosen.
    BrowseResult BrowseForFolder(const std::string& initialFolder, const std::string& totalSizeText,
                                 std::string& path) override {
        browsedFrom.push_back(initialFolder);
        sizeText = totalSizeText;
        if (browseResult == BrowseResult::Chosen) {
            path = choice;
        }
        return browseResult;
    }

    struct Box {
        std::string text;
        unsigned type;
    };
    int answer = IDNO;
    std::vector<Box> boxes;
    // These "untouched" values let a test prove that a cancelled or refused browse never wrote a
    // field.
    std::string label = "label untouched";
    std::string freeSpace = "free untouched";
    std::string worker = "worker untouched";
    std::vector<std::string> browsedFrom;
    std::string sizeText;
    BrowseResult browseResult = BrowseResult::Cancelled;
    std::string choice;
};

class InstallFolderTest : public ::testing::Test {
protected:
    // m_home is the home folder that UseHome returns. Store and Stored reach the same key file
    // through the sandbox's "home" folder, so both must name the same place.
    void SetUp() override { m_home = m_env.UseHome(m_box.Path()); }

    std::string Default() const { return (m_home / "Games/HOLLOWMERE WORKS/Talvermoor").string(); }
    fs::path KeyFolder() const { return m_home / ".config/HOLLOWMERE WORKS/Quellbridger"; }
    // Creates the folder, along with any parents, inside the sandbox and returns its full path,
    // for cases that need the folder to exist.
    std::string Dir(const std::string& rel) {
        fs::create_directories(m_box.Path() / rel);
        return (m_box.Path() / rel).string();
    }
    // Writes the bytes as they are, with no check, so a test can store a value that is not valid
    // text.
    void Store(const std::string& bytes) {
        m_box.Write("home/.config/HOLLOWMERE WORKS/Quellbridger/InstallPath", bytes);
    }
    std::string Stored() const {
        return m_box.Read("home/.config/HOLLOWMERE WORKS/Quellbridger/InstallPath");
    }

    // m_box is declared first because m_log's initializer uses its path. m_env restores the
    // environment when the fixture ends, which undoes every Unset and Set a test makes.
    Sandbox m_box;
    EnvGuard m_env;
    fs::path m_home;
    LogCapture m_log{m_box.Path() / "log"};
};

// When HOME is unset, the default falls back to a fixed folder under /opt.
TEST_F(InstallFolderTest, DefaultFolderIsBelowProgramFiles) {
    EXPECT_EQ(GetDefaultInstallFolder(), Default());
    m_env.Unset("HOME");
    EXPECT_EQ(GetDefaultInstallFolder(), "/opt/HOLLOWMERE WORKS/Talvermoor");
}

TEST_F(InstallFolderTest, ProposalAtStart) {
    // The "elsewhere" folder exists, so a stored value naming it is a live folder worth asking
    // about.
    const std::string elsewhere = Dir("data/Games/X");
    struct Case {
        const char* what;
        const char* stored;  // null: no key at all
        int answer;
        std::string proposed;
        bool asked;
        std::vector<std::string> log;
    };
    const std::string defaultFolder = Default();
    // stored is null for no key folder at all, or "" for a key folder holding no value. Only an
    // existing folder other than the default leads to a question, and only Yes adopts it.
    const Case cases[] = {
        {"first run", nullptr, IDYES, defaultFolder, false, {}},
        {"stored default", "default", IDYES, defaultFolder, false, {}},
        {"stored folder gone", "gone", IDYES, defaultFolder, false, {}},
        {"stored elsewhere, Yes", "elsewhere", IDYES, elsewhere, true, {}},
        {"stored elsewhere, No", "elsewhere", IDNO, defaultFolder, true, {}},
        {"key without value",
         "",
         IDYES,
         defaultFolder,
         false,
         {"registry get value is failed - check path (2)"}},
        {"value not text",
         "bad",
         IDYES,
         defaultFolder,
         false,
         {"registry get value is failed - check path (13)"}},
    };
    // Each case gets its own log capture, so the expected lines belong to that case alone.
    for (const Case& c : cases) {
        Sandbox logBox;
        LogCapture log(logBox.Path());
        // Removing .config clears the previous case's key.
        fs::remove_all(m_home / ".config");
        std::string value;
        if (c.stored != nullptr) {
            fs::create_directories(KeyFolder());
            const std::string s = c.stored;
            // Maps each stored name to the bytes written. "gone" names a sandbox path that is
            // never created, and "bad" holds a byte that is not plain text.
            value = s == "default" ? defaultFolder
                    : s == "gone"  ? (m_box.Path() / "gone").string()
                    : s == "bad"   ? "/caf\xE9"
                                   : elsewhere;
            // For "", only the key folder is made, with no value file.
            if (!s.empty()) {
                Store(value);
            }
        }
        FakeHost host;
        host.answer = c.answer;
        // host.answer decides the outcome only in the cases that ask.
        EXPECT_EQ(LoadInstallFolder(host), c.proposed) << c.what;
        ASSERT_EQ(host.boxes.size(), c.asked ? 1u : 0u) << c.what;
        if (c.asked) {
            // The question is string 123 formatted with the stored folder.
            EXPECT_EQ(host.boxes[0].text, LoadFormatString(123, elsewhere.c_str())) << c.what;
            EXPECT_EQ(host.boxes[0].type, static_cast<unsigned>(MB_YESNO)) << c.what;
        }
        EXPECT_EQ(log.Lines(), c.log) << c.what;
        // Skipped for the cases that wrote no value, since there is nothing to compare.
        if (c.stored != nullptr && c.stored[0] != '\0') {
            EXPECT_EQ(Stored(), value) << c.what << ": the proposal never changes the store";
        }
    }
}

TEST_F(InstallFolderTest, UsableFolders) {
    // Fixtures: a remembered folder holding a partial file, a folder whose only entry is a dot
    // file, a folder holding only an empty subfolder, a plain file, and "STORED", which differs
    // from the stored path only in letter case.
    const std::string stored = Dir("stored");
    m_box.Write("stored/part.bin", "partial");
    Dir("hidden");
    m_box.Write("hidden/.config", "");
    Dir("nested/empty-sub");
    const std::string file = m_box.Write("a-file", "x").string();
    const std::string p = m_box.Path().string();
    const std::string upper = p + "/STORED";
    Dir("STORED");
    m_box.Write("STORED/other", "y");

    struct Case {
        std::string path;
        bool withStored;
        bool usable;
    };
    // A folder that does not exist counts as usable, at any depth. An existing folder is usable
    // only when it is empty, or when its text equals the stored path exactly. Hidden files and
    // empty subfolders both count as content.
    const Case cases[] = {
        {Dir("empty"), false, true},
        {Dir("empty"), true, true},
        {p + "/missing", false, true},
        {p + "/missing/deeper", true, true},
        {p + "/hidden", false, false},
        {p + "/nested", false, false},
        {stored, false, false},
        {stored, true, true},         // the remembered download is resumed
        {stored + "/", true, false},  // compared as text, exactly
        {upper, true, false},         // letter case matters
        {p + "/hidden", true, false},
        {file, false, false},  // not a folder: cannot be listed, so not taken for empty
        {file + "/sub", false, false},
    };
    for (const Case& c : cases) {
        // Clearing the store each time means withStored false really has nothing stored.
        fs::remove_all(m_home / ".config");
        if (c.withStored) {
            Store(stored);
        }
        EXPECT_EQ(IsInstallFolderUsable(c.path), c.usable)
            << c.path << (c.withStored ? " (stored)" : "");
    }
    // Usability checks write no log lines, not even for the path under a file.
    EXPECT_TRUE(m_log.Lines().empty());
}

TEST_F(InstallFolderTest, SavedFolderSurvivesUntilDeleted) {
    std::string path = "unchanged";
    // With nothing saved, the call returns false and leaves path as it was.
    EXPECT_FALSE(GetSavedInstallFolder(path));
    EXPECT_EQ(path, "unchanged");

    const std::string first = Dir("first");
    const std::string second = Dir("second folder");
    SaveInstallFolder(first);
    // The second save replaces the first; only the latest is read back.
    SaveInstallFolder(second);
    ASSERT_TRUE(GetSavedInstallFolder(path));
    EXPECT_EQ(path, second);
    // A sibling file under the same parent lets the test check that deletion removes only the
    // program's own key folder.
    m_box.Write("home/.config/HOLLOWMERE WORKS/Other", "kept");

    DeleteInstallFolderKey();
    EXPECT_FALSE(fs::exists(KeyFolder()));
    EXPECT_TRUE(fs::is_directory(m_home / ".config/HOLLOWMERE WORKS"));
    EXPECT_EQ(m_box.Read("home/.config/HOLLOWMERE WORKS/Other"), "kept");
    EXPECT_TRUE(m_log.Lines().empty());

    // With the key gone, the proposal is the default again and nothing is asked.
    FakeHost host;
    host.answer = IDYES;
    EXPECT_EQ(LoadInstallFolder(host), Default());
    EXPECT_TRUE(host.boxes.empty());
}

// The window's automatic retry: on only for "1" (a line break after it allowed), and kept
// when completion forgets the folder with the program's key.
TEST_F(InstallFolderTest, AutoRetryValueTurnsRetryOnAndOutlivesTheForgottenFolder) {
    // The real services read the settings file on each call, which is why rewriting the file
    // between calls changes the result.
    const std::function<bool()> autoRetry = InstallerServices::System().autoRetry;
    EXPECT_FALSE(autoRetry());
    struct Case {
        const char* stored;
        bool on;
    };
    // Only "1", with an optional trailing line break, turns retry on; "11", "yes", "0" and "" all
    // leave it off.
    for (const Case& c : {Case{"1", true}, Case{"1\n", true}, Case{"0", false}, Case{"", false},
                          Case{"yes", false}, Case{"11", false}}) {
        m_box.Write("home/.config/HOLLOWMERE WORKS/AutoRetry", c.stored);
        EXPECT_EQ(autoRetry(), c.on) << c.stored;
    }
    // AutoRetry sits beside the key folder, not inside it, so deleting the key leaves it in place.
    m_box.Write("home/.config/HOLLOWMERE WORKS/AutoRetry", "1");
    SaveInstallFolder(Dir("game"));
    DeleteInstallFolderKey();
    EXPECT_FALSE(fs::exists(KeyFolder()));
    EXPECT_TRUE(autoRetry());
}

// "TrustedKey" names another key file; an empty value cannot turn off the installed key.
TEST_F(InstallFolderTest, TrustedKeyValueNamesTheKeyFileAndNeverTurnsTheCheckOff) {
    // With no TrustedKey file, the installed key file is used.
    const std::function<std::string()> keyFile = InstallerServices::System().trustedKeyFile;
    EXPECT_EQ(keyFile(), InstalledTrustedKeyFile());
    // The trailing line break is dropped from the value.
    m_box.Write("home/.config/HOLLOWMERE WORKS/TrustedKey", "/keys/publisher.pub\n");
    EXPECT_EQ(keyFile(), "/keys/publisher.pub");
    // An empty value falls back to the installed key rather than disabling the check.
    m_box.Write("home/.config/HOLLOWMERE WORKS/TrustedKey", "");
    EXPECT_EQ(keyFile(), InstalledTrustedKeyFile());
}

// Accepts 1 through 32, with an optional trailing line break. Out-of-range values, signs, words
// and trailing junk all give DEFAULT_JOBS; for example "33" and "8x" both fall back.
TEST_F(InstallFolderTest, JobsValueSetsTheTransfersAtOnceWithinTheirBounds) {
    const std::function<int()> jobs = InstallerServices::System().transferJobs;
    EXPECT_EQ(jobs(), CDownloadThread::DEFAULT_JOBS);
    struct Case {
        const char* stored;
        int jobs;
    };
    constexpr int kDefault = CDownloadThread::DEFAULT_JOBS;
    for (const Case& c : {Case{"1", 1}, Case{"4\n", 4}, Case{"32", 32}, Case{"33", kDefault},
                          Case{"0", kDefault}, Case{"-2", kDefault}, Case{"", kDefault},
                          Case{"eight", kDefault}, Case{"8x", kDefault}}) {
        m_box.Write("home/.config/HOLLOWMERE WORKS/Jobs", c.stored);
        EXPECT_EQ(jobs(), c.jobs) << c.stored;
    }
}

TEST_F(InstallFolderTest, StoreFailuresAreLoggedOnly) {
    // Key present, value missing.
    fs::create_directories(KeyFolder());
    std::string path;
    EXPECT_FALSE(GetSavedInstallFolder(path));

    // The first delete succeeds silently. The second logs a failed recursive delete because the
    // key is gone, and the third logs a failed open because the parent is gone too.
    DeleteInstallFolderKey();
    DeleteInstallFolderKey();  // the key is gone now
    fs::remove_all(m_home / ".config");
    DeleteInstallFolderKey();  // and now its parent too

    // The config folder cannot be made below a file.
    m_box.Write("not-a-folder", "");
    m_env.Set("XDG_CONFIG_HOME", (m_box.Path() / "not-a-folder/config").string());
    SaveInstallFolder("/somewhere");
    // Back on HOME, the folder can be made, but a path that is not valid text is refused when the
    // value is set.
    m_env.Unset("XDG_CONFIG_HOME");
    SaveInstallFolder("/caf\xE9");

    // Five lines in call order; the successful first delete adds none.
    EXPECT_EQ(m_log.Lines(), (std::vector<std::string>{
                                 "registry get value is failed - get path (2)",
                                 "registry recursive delete key is failed - (2)",
                                 "registry open is failed - (2)",
                                 "registry create is failed - (20)",
                                 "registry set value is failed - (13)",
                             }));
}

TEST_F(InstallFolderTest, BrowserStartsWhereTheUserExpects) {
    const std::string elsewhere = Dir("elsewhere");
    struct Case {
        const char* what;
        std::string label;
        bool defaultExists;
        bool home;
        std::string initial;
    };
    const std::string defaultFolder = Default();
    // Worked cases: a label other than the default opens the browser at the label, even when that
    // folder is gone. The default opens at itself when present, and at HOME/Games when missing.
    // With no HOME the label is the /opt path and the browser opens at "/".
    const Case cases[] = {
        {"another folder", elsewhere, false, true, elsewhere},
        {"a folder that is gone", elsewhere + "/gone", false, true, elsewhere + "/gone"},
        {"default, present", defaultFolder, true, true, defaultFolder},
        {"default, missing", defaultFolder, false, true, (m_home / "Games").string()},
        {"no program files", "/opt/HOLLOWMERE WORKS/Talvermoor", false, false, "/"},
    };
    for (const Case& c : cases) {
        // Games is removed before each case, so only defaultExists decides whether the default
        // folder is there.
        fs::remove_all(m_home / "Games");
        if (c.defaultExists) {
            fs::create_directories(defaultFolder);
        }
        // HOME stays unset for the rest of the loop, so the no-HOME case must remain last.
        if (!c.home) {
            m_env.Unset("HOME");
        }
        FakeHost host;
        host.label = c.label;
        // 1234567 is the total download size; it must reach the browser as FormatSizeText of the
        // same number.
        OnChangeFolder(host, 1234567);
        ASSERT_EQ(host.browsedFrom.size(), 1u) << c.what;
        EXPECT_EQ(host.browsedFrom[0], c.initial) << c.what;
        EXPECT_EQ(host.sizeText, FormatSizeText(1234567)) << c.what;
    }
}

TEST_F(InstallFolderTest, BrowseOutcomes) {
    const std::string chosen = Dir("chosen");

    // A cancelled browse changes nothing and shows nothing.
    FakeHost cancelled;
    cancelled.label = "/current";
    OnChangeFolder(cancelled, 10);
    EXPECT_EQ(cancelled.label, "/current");
    EXPECT_EQ(cancelled.freeSpace, "free untouched");
    EXPECT_EQ(cancelled.worker, "worker untouched");
    EXPECT_TRUE(cancelled.boxes.empty());

    // A choice with no filesystem path shows one MB_OK box and changes nothing else.
    FakeHost virtualItem;
    virtualItem.label = "/current";
    virtualItem.browseResult = BrowseResult::NoFileSystemPath;
    OnChangeFolder(virtualItem, 10);
    EXPECT_EQ(virtualItem.label, "/current");
    EXPECT_EQ(virtualItem.freeSpace, "free untouched");
    EXPECT_EQ(virtualItem.worker, "worker untouched");
    ASSERT_EQ(virtualItem.boxes.size(), 1u);
    EXPECT_EQ(virtualItem.boxes[0].text, "Invalid Folder.");
    EXPECT_EQ(virtualItem.boxes[0].type, static_cast<unsigned>(MB_OK));

    // A real choice updates the label, the free-space text and the worker's folder together.
    FakeHost picked;
    picked.label = "/current";
    picked.browseResult = BrowseResult::Chosen;
    picked.choice = chosen;
    OnChangeFolder(picked, 10);
    EXPECT_EQ(picked.label, chosen);
    EXPECT_EQ(picked.freeSpace, FormatSizeText(GetDiskFreeSize(chosen.c_str())));
    // A non-zero value shows that the free space was measured on the chosen folder.
    EXPECT_NE(picked.freeSpace, "0 Bytes");
    EXPECT_EQ(picked.worker, chosen);
    EXPECT_TRUE(picked.boxes.empty());
    // Choosing tests nothing and remembers nothing: that is the start command's business.
    EXPECT_FALSE(fs::exists(KeyFolder()));
}

}  // namespace
