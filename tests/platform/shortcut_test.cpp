/*
 * Checks CreateDesktopShortcut and CreateStartMenuShortcut against a Desktop Entry reader of its
 * own, so the written files are judged by the file format rather than by the writer's code. SetUp
 * makes the sandbox HOME, with a Desktop folder, and puts the sandbox's bin first on PATH.
 * ParseEntry reads each entry and SplitExec splits its Exec value. RunCommand then runs that argv
 * in a forked child from the entry's Path, so a test sees the command really start the target in
 * its own folder.
 */
#include "platform/shortcut.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/sandbox.h"
#include "support/test_data.h"

namespace {

namespace fs = std::filesystem;

// A Desktop Entry read back by the rules of the standard, independent of the writer.
struct ParsedEntry {
    std::string group;
    std::map<std::string, std::string> keys;  // string values already unescaped
};

// Maps "\s", "\n", "\t" and "\r" to their characters and keeps any other escaped character as
// itself, so a\sb\\c becomes "a b\c". A backslash as the very last character is kept as it is.
std::string UnescapeValue(const std::string& raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        const char c = raw[++i];
        out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    return out;
}

// Splits on '\n', and the last line needs none. Blank and '#' lines are skipped, and a '[' line
// becomes the group, the last one seen winning. Every other line must be KEY=VALUE, with a key not
// seen before in the file.
ParsedEntry ParseEntry(const std::string& text) {
    ParsedEntry entry;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        const std::string line = text.substr(begin, end - begin);
        begin = end == std::string::npos ? text.size() : end + 1;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            entry.group = line;
            continue;
        }
        const size_t eq = line.find('=');
        EXPECT_NE(eq, std::string::npos) << line;
        EXPECT_EQ(entry.keys.count(line.substr(0, eq)), 0u) << "duplicate " << line;
        entry.keys[line.substr(0, eq)] = UnescapeValue(line.substr(eq + 1));
    }
    return entry;
}

// Splits an (already unescaped) Exec value into arguments.
std::vector<std::string> SplitExec(const std::string& exec) {
    std::vector<std::string> args;
    size_t i = 0;
    while (i < exec.size()) {
        if (exec[i] == ' ') {
            ++i;
            continue;
        }
        std::string arg;
        if (exec[i] == '"') {
            for (++i; i < exec.size() && exec[i] != '"'; ++i) {
                if (exec[i] == '\\' && i + 1 < exec.size()) {
                    ++i;
                }
                arg += exec[i];
            }
            ++i;
        } else {
            for (; i < exec.size() && exec[i] != ' '; ++i) {
                arg += exec[i];
            }
        }
        std::string decoded;
        for (size_t k = 0; k < arg.size(); ++k) {
            decoded += arg[k];
            if (arg[k] == '%' && k + 1 < arg.size() && arg[k + 1] == '%') {
                ++k;
            }
        }
        args.push_back(decoded);
    }
    return args;
}

// Runs argv in folder the way a desktop starts an entry; returns the exit status.
int RunCommand(const std::vector<std::string>& argv, const std::string& folder) {
    // The child changes to folder and execv's argv[0] as a path, with no PATH search; a failed
    // chdir or execv exits 127. The parent returns the exit code, or -1 when the child ended by a
    // signal.
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        if (chdir(folder.c_str()) == 0) {
            execv(args[0], args.data());
        }
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps the permission, set-id and sticky bits and drops the file type bits, so a plain 0755
    // file compares equal to 0755.
    return st.st_mode & 07777;
}

class ShortcutTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_home = m_env.UseHome(m_box.Path());
        fs::create_directories(m_home / "Desktop");
        // The sandbox bin is searched first, so a wine written there is the one a test expects in
        // Exec.
        m_env.Set("PATH", (m_box.Path() / "bin").string() + ":/usr/bin:/bin");
    }

    // A launcher script that leaves "ran" with its arguments in its working folder.
    std::string MakeScript(const std::string& rel) {
        // The script writes "$0", its own path, to "ran" in the folder it runs from. Finding the
        // target's path in the target's folder shows that the right file ran and that it ran in
        // Path.
        return m_box.Write(rel, "#!/bin/sh\nprintf '%s' \"$0\" > ran\n").string();
    }

    fs::path Desktop() const { return m_home / "Desktop/Talvermoor.desktop"; }
    fs::path Menu() const {
        return m_home / ".local/share/applications/Talvermoor/Talvermoor.desktop";
    }

    Sandbox m_box;
    EnvGuard m_env;
    fs::path m_home;
};

TEST_F(ShortcutTest, EntriesStartTheTargetInItsFolder) {
    // Names with every kind of character the Exec rules treat specially.
    const char* folders[] = {
        "My Games/Talvermoor", "q\"uote `tick` $dollar",          "back\\slash",
        "100% sure",           "semi;colon (x) & <y> ~ 'z' #*?|", "tab\there"};
    // Each folder gets its own target, and its calls overwrite the previous folder's entries, so
    // every check reads the entry for the current folder.
    for (const char* folder : folders) {
        const std::string target = MakeScript(std::string(folder) + "/QXLauncher.exe");
        ASSERT_TRUE(CreateDesktopShortcut(target.c_str(), target.c_str())) << folder;
        ASSERT_TRUE(CreateStartMenuShortcut(target.c_str(), target.c_str())) << folder;
        for (const fs::path& file : {Desktop(), Menu()}) {
            const ParsedEntry entry = ParseEntry(ReadFileBytes(file));
            EXPECT_EQ(entry.group, "[Desktop Entry]");
            EXPECT_EQ(entry.keys.at("Type"), "Application");
            EXPECT_EQ(entry.keys.at("Name"), "Talvermoor");
            EXPECT_EQ(entry.keys.at("Path"), fs::path(target).parent_path().string());
            EXPECT_EQ(entry.keys.at("Icon"), target);
            const std::vector<std::string> argv = SplitExec(entry.keys.at("Exec"));
            // The expected argv is /bin/sh plus the script's full path, unchanged by any of the
            // special characters in the folder name.
            EXPECT_EQ(argv, (std::vector<std::string>{"/bin/sh", target})) << folder;
            EXPECT_EQ(ModeOf(file), 0755u);

            // The previous run's marker is removed first, so the second entry cannot pass on the
            // strength of the first entry's run.
            fs::remove(fs::path(target).parent_path() / "ran");
            EXPECT_EQ(RunCommand(argv, entry.keys.at("Path")), 0);
            EXPECT_EQ(ReadFileBytes(fs::path(target).parent_path() / "ran"), target);
        }
    }
}

TEST_F(ShortcutTest, WindowsProgramRunsThroughWineAndNativeOneGetsExecuteBit) {
    // A wine script that only exits 0, made executable in the sandbox bin that PATH searches
    // first.
    m_box.Write("bin/wine", "#!/bin/sh\nexit 0\n");
    fs::permissions(m_box.Path() / "bin/wine", fs::perms::owner_all);
    const std::string exe = m_box.Write("game/QXLauncher.exe", "MZ\x90").string();
    ASSERT_TRUE(CreateDesktopShortcut(exe.c_str(), nullptr));
    ParsedEntry entry = ParseEntry(ReadFileBytes(Desktop()));
    // The .exe must be run through the full path of the wine found on PATH. Because the icon
    // argument is null, no Icon key is written.
    EXPECT_EQ(SplitExec(entry.keys.at("Exec")),
              (std::vector<std::string>{(m_box.Path() / "bin/wine").string(), exe}));
    EXPECT_EQ(entry.keys.count("Icon"), 0u);

    const std::string native = (m_box.Path() / "game/native").string();
    // A copy of /bin/true with its execute bits removed. The writer must run it directly and set
    // its owner execute bit, and the entry must then start it.
    fs::copy_file("/bin/true", native);
    fs::permissions(native, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(CreateStartMenuShortcut(native.c_str(), nullptr));
    entry = ParseEntry(ReadFileBytes(Menu()));
    EXPECT_EQ(SplitExec(entry.keys.at("Exec")), (std::vector<std::string>{native}));
    EXPECT_EQ(ModeOf(native) & 0100, 0100u);
    EXPECT_EQ(RunCommand({native}, entry.keys.at("Path")), 0);
}

TEST_F(ShortcutTest, SecondRunOverwritesAndLeavesNoTemporaryFiles) {
    const std::string first = MakeScript("one/QXLauncher.exe");
    const std::string second = MakeScript("two/QXLauncher.exe");
    ASSERT_TRUE(CreateDesktopShortcut(first.c_str(), first.c_str()));
    ASSERT_TRUE(CreateStartMenuShortcut(first.c_str(), first.c_str()));
    fs::permissions(Desktop(), fs::perms::owner_read);  // an older, read-only entry
    // The second call must still replace the read-only entry left by the first.
    ASSERT_TRUE(CreateDesktopShortcut(second.c_str(), nullptr));
    ASSERT_TRUE(CreateStartMenuShortcut(second.c_str(), nullptr));

    for (const fs::path& file : {Desktop(), Menu()}) {
        const ParsedEntry entry = ParseEntry(ReadFileBytes(file));
        EXPECT_EQ(entry.keys.at("Path"), fs::path(second).parent_path().string());
        // The second calls pass a null icon, so no Icon key may survive from the first entry.
        EXPECT_EQ(entry.keys.count("Icon"), 0u);
        EXPECT_EQ(ModeOf(file), 0755u);
        // Exactly one regular file per folder shows that no temporary file was left beside the
        // entry.
        size_t files = 0;
        for (const auto& item : fs::directory_iterator(file.parent_path())) {
            files += item.is_regular_file() ? 1 : 0;
        }
        EXPECT_EQ(files, 1u) << file.parent_path();
    }
}

TEST_F(ShortcutTest, MenuFolderIsMadeOrReused) {
    const std::string target = MakeScript("game/QXLauncher.exe");
    // A fresh account: not even the applications folder exists.
    ASSERT_FALSE(fs::exists(m_home / ".local"));
    // The whole chain of folders under .local is made on the first call and reused on the second.
    EXPECT_TRUE(CreateStartMenuShortcut(target.c_str(), nullptr));
    EXPECT_TRUE(fs::is_regular_file(Menu()));
    fs::remove(Menu());
    EXPECT_TRUE(CreateStartMenuShortcut(target.c_str(), nullptr));  // folder already there
    EXPECT_TRUE(fs::is_regular_file(Menu()));

    // With XDG_DATA_HOME set, the menu folder goes under it. A regular file where that folder
    // belongs makes the call fail.
    m_env.Set("XDG_DATA_HOME", (m_box.Path() / "data").string());
    m_box.Write("data/applications/Talvermoor", "a file where the folder belongs");
    EXPECT_FALSE(CreateStartMenuShortcut(target.c_str(), nullptr));
}

// Like a shell link, an entry is written whatever its target is, with a warning when the target
// cannot be started now; only an empty target or the bare root leaves nothing behind.
TEST_F(ShortcutTest, EntriesAreWrittenForTargetsThatCannotStartYet) {
    const std::string missing = (m_box.Path() / "game/QXLauncher.exe").string();
    const std::string text = m_box.Write("game/readme.txt", "not a program").string();
    const std::string windows = m_box.Write("win/QXLauncher.exe", "MZ\x90").string();
    struct Case {
        std::string target;
        std::vector<std::string> exec;
        std::string warning;
    };
    // A missing target and a text file go into Exec as they are, while the .exe is run through
    // wine, named bare.
    const Case cases[] = {
        {missing,
         {missing},
         "shortcut target may not start - (2) No such file or directory: " + missing},
        {text, {text}, "shortcut target may not start - (8) Exec format error: " + text},
        // wine comes later: the entry already runs the program through it.
        {windows,
         {"wine", windows},
         "shortcut target may not start - (2) No such file or directory: " + windows},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // A fresh log file for each case means only this case's lines are counted: one warning
        // from each of the two calls.
        LogCapture log(m_box.Path() / ("log" + std::to_string(n++)));
        EXPECT_TRUE(CreateStartMenuShortcut(c.target.c_str(), nullptr));
        EXPECT_TRUE(CreateDesktopShortcut(c.target.c_str(), nullptr));
        for (const fs::path& file : {Desktop(), Menu()}) {
            const ParsedEntry entry = ParseEntry(ReadFileBytes(file));
            EXPECT_EQ(SplitExec(entry.keys.at("Exec")), c.exec);
            EXPECT_EQ(entry.keys.at("Path"), fs::path(c.target).parent_path().string());
        }
        EXPECT_EQ(log.Lines(), (std::vector<std::string>{c.warning, c.warning}));
    }
    // Nothing was made executable that is not a program.
    EXPECT_EQ(ModeOf(text) & 0100, 0u);

    // Both entries are removed first, so the checks below show that the failing calls leave
    // nothing behind.
    fs::remove(Desktop());
    fs::remove_all(m_home / ".local/share/applications/Talvermoor");
    // An empty path, the root alone and a null pointer must each fail for both kinds of entry.
    for (const char* target : {"", "/", static_cast<const char*>(nullptr)}) {
        EXPECT_FALSE(CreateStartMenuShortcut(target, nullptr)) << (target ? target : "null");
        EXPECT_FALSE(CreateDesktopShortcut(target, nullptr)) << (target ? target : "null");
    }
    EXPECT_FALSE(fs::exists(Desktop()));
    EXPECT_FALSE(fs::exists(m_home / ".local/share/applications/Talvermoor"));
}

TEST_F(ShortcutTest, MissingDesktopOrHomeFails) {
    const std::string target = MakeScript("game/QXLauncher.exe");
    fs::remove(m_home / "Desktop");
    // Without the Desktop folder, the desktop entry fails rather than making that folder.
    EXPECT_FALSE(CreateDesktopShortcut(target.c_str(), nullptr));
    m_env.Unset("HOME");
    // With HOME unset, the menu entry fails too.
    EXPECT_FALSE(CreateStartMenuShortcut(target.c_str(), nullptr));
}

}  // namespace
