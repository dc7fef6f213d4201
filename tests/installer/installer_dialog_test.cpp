// The main window on the offscreen platform as a view of the installer core: session start
// against real servers, the run's commands and button states, the progress the core computes
// from made-up records, completion and the launcher start.
#include "installer/installer_dialog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/install_folder.h"
#include "download/worker/download_thread.h"
#include "installer/message_box_prompt.h"
#include "platform/prerequisite.h"
#include "platform/string_table.h"
#include "platform/text_format.h"
#include "support/button_states.h"
#include "support/env_guard.h"
#include "support/fault_server.h"
#include "support/log_capture.h"
#include "support/nginx_server.h"
#include "support/qt/qt_application.h"
#include "support/sandbox.h"
#include "support/test_data.h"
#include "support/test_signer.h"
#include "ui/skin_layout.h"

namespace {

namespace fs = std::filesystem;

// Processes events until done() holds or timeoutMs passed; returns done().
bool WaitUntil(const std::function<bool()>& done, int timeoutMs) {
    // The condition is checked before the clock, so one that already holds returns true at once
    // even with a zero timeout. Each pass that fails runs pending Qt events and then sleeps 5 ms,
    // so a 10000 ms wait polls at most about two thousand times before giving up.
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) {
            return false;
        }
        // Records that the worker's thread posts to the dialog arrive only while events are
        // processed, so without this call the polled state could never change.
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Answers questions from a script and records every box it was asked to show.
class ScriptedPrompt : public IUserPrompt {
public:
    // Text and type are kept exactly as the dialog passed them. The defaulted equality lets
    // EXPECT_EQ compare whole vectors of boxes in order.
    struct Box {
        std::string text;
        unsigned type;
        bool operator==(const Box&) const = default;
    };

    // Every call is recorded first, question or not. Only yes/no questions use up a scripted
    // answer, and any other box is answered IDOK.
    int MessageBox(const std::string& text, unsigned type) override {
        boxes.push_back({text, type});
        // Only the low four bits are compared, so a question typed MB_YESNO | MB_DEFBUTTON2, like
        // the stop question, still counts as yes/no and takes an answer.
        if ((type & 0xF) != MB_YESNO) {
            return IDOK;
        }
        // A question the test did not script fails the test without ending it and is answered
        // IDNO.
        if (answers.empty()) {
            ADD_FAILURE() << "unexpected question: " << text;
            return IDNO;
        }
        // Answers are used front first, one per question. A test that expects two questions queues
        // two answers in the order they will be asked.
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }

    // Set by a test just before the click that should ask. Left empty when no question is
    // expected, so any question fails the test.
    std::deque<int> answers;
    // Shared by every dialog made in one test. Tests that make several dialogs clear it between
    // cases.
    std::vector<Box> boxes;
};

// Lets gtest print a Box as its text and numeric type in failure messages. It is found through the
// anonymous namespace that also holds ScriptedPrompt.
std::ostream& operator<<(std::ostream& out, const ScriptedPrompt::Box& box) {
    return out << "{\"" << box.text << "\", " << box.type << "}";
}

// Records the two missing flags of each warning instead of showing a modal window. The warning
// text is ignored.
class RecordingWarning : public IPrerequisiteWarningDialog {
public:
    // The pair keeps the argument order, so {false, true} means only the second flag was raised.
    void DoModal(const std::string&, bool bRedistMissing, bool bDirectXMissing) override {
        shown.push_back({bRedistMissing, bDirectXMissing});
    }
    std::vector<std::pair<bool, bool>> shown;
};

// The dialog with its clock and the free space under the test's control.
class TestDialog : public CQuellbridgerDlg {
public:
    // When set, TimeNow returns this value instead of the base class clock. The progress tests
    // step it in milliseconds, for example 10000 then 12000 for two seconds.
    std::optional<uint32_t> now;
    // When set, it replaces the real free-space query for any path. It is read again at each
    // Start, so changing it after session start still affects the space check.
    std::optional<uint64_t> freeBytes;

    // GetDlgItem's widget is cast to a button, giving null for an item that is not one. Click
    // therefore needs an id whose item is a button.
    QAbstractButton* Button(int id) const { return qobject_cast<QAbstractButton*>(GetDlgItem(id)); }
    void Click(int id) const { Button(id)->click(); }

    // Builds the record the worker would post and hands it straight to OnDownloadProgress on the
    // test's thread. No queue or worker is involved, so the labels change before this returns.
    void Progress(int32_t index, uint32_t startTime, uint64_t total, uint64_t done,
                  bool skipped = false) {
        auto record = std::make_unique<DownloadProgress>();
        record->nFileIndex = index;
        record->bSkipped = skipped ? 1 : 0;
        record->dwStartTime = startTime;
        record->nFileTotal = total;
        record->nFileDone = done;
        OnDownloadProgress(std::move(record));
    }
    // Same direct path for a retry record, which the dialog shows in the file name label as the
    // wait and its reason.
    void Retry(int32_t index, uint32_t seconds, const std::string& reason) {
        auto record = std::make_unique<DownloadRetry>();
        record->nFileIndex = index;
        record->nWaitSeconds = seconds;
        record->szReason = reason;
        OnDownloadRetry(std::move(record));
    }
    // Feeds an end record directly. The completion tests use it to reach the finished state
    // without any transfer.
    void Finished(bool succeeded, const std::string& text = "") {
        auto record = std::make_unique<DownloadResult>();
        record->bSucceeded = succeeded ? 1 : 0;
        record->szMessage = text;
        OnDownloadFinished(std::move(record));
    }

protected:
    // Falls back to the base clock when the test has not pinned the time.
    uint32_t TimeNow() const override { return now ? *now : CQuellbridgerDlg::TimeNow(); }
    uint64_t QueryDiskFreeSize(const std::string& path) const override {
        return freeBytes ? *freeBytes : CQuellbridgerDlg::QueryDiskFreeSize(path);
    }
};

// The bytes are what the fault server serves and what the list's checksum is computed from. The
// size lets a list claim a length that nothing will ever fetch.
struct FileSpec {
    std::string name;
    std::string bytes;
    uint64_t size = 0;  // used instead of bytes.size() when bytes is empty and size is set
};

// {"a.bin", "", 10000} gives 10000. {"a.bin", "abc", 10000} gives 3, because non-empty bytes
// always win.
uint64_t SizeOf(const FileSpec& file) {
    return file.bytes.empty() ? file.size : file.bytes.size();
}

// Builds the list text by plain concatenation with no escaping, so names must not hold quotes or
// backslashes. The checksum is always Md5Hex of the bytes, which for a size-only entry is that of
// empty bytes. Example: {"a.bin","abc"} and {"b.bin","",5} give TotalCount 2 and TotalSize 8.
std::string ListJson(const std::string& version, const std::string& url,
                     const std::vector<FileSpec>& files) {
    uint64_t total = 0;
    std::string entries;
    for (const FileSpec& file : files) {
        total += SizeOf(file);
        // A separator goes only between entries, so the last entry has no trailing comma and an
        // empty list gives an empty array.
        if (!entries.empty()) {
            entries += ",\n";
        }
        entries += "  {\"Name\": \"" + file.name + "\", \"Size\": " + std::to_string(SizeOf(file)) +
                   ", \"CheckSum\": \"" + Md5Hex(file.bytes) + "\"}";
    }
    // Version and URL are inserted as given. The version string must match the program's exactly,
    // which the session start tests rely on to refuse "2023.8.14.1".
    return "{\"Version\": \"" + version + "\", \"URL\": \"" + url +
           "\", \"TotalCount\": " + std::to_string(files.size()) +
           ", \"TotalSize\": " + std::to_string(total) + ", \"FileList\": [\n" + entries + "]}\n";
}

// The program's daily log below home, decoded, one entry per line.
std::vector<std::string> DailyLog(const fs::path& home) {
    std::vector<std::string> lines;
    // Derived from the home the fixture points at the sandbox, so each test reads only its own
    // log. A missing folder gives an empty result.
    const fs::path folder = home / ".local/state/Quellbridger";
    if (!fs::is_directory(folder)) {
        return lines;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files.push_back(entry.path());
    }
    // Directory iteration order is unspecified, so paths are sorted to concatenate several files'
    // lines in a fixed order.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        const std::vector<std::string> fileLines = ReadLogLines(file);
        lines.insert(lines.end(), fileLines.begin(), fileLines.end());
    }
    return lines;
}

// A decorated line "[hh:mm:ss,mmm] [LEVEL] text ".
bool IsLogLine(const std::string& line, const std::string& level, const std::string& text) {
    // Only the opening '[' and the tail are checked, not the time stamp in between.
    // "[12:00:00,000] [INFO] log initialize success " matches level INFO and that text, but a line
    // without the trailing space does not.
    const std::string tail = "] [" + level + "] " + text + " ";
    return line.size() > tail.size() && line.front() == '[' &&
           line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

// Reads and decodes the whole log on each call, so it sees lines written since the last check.
bool HasLogLine(const fs::path& home, const std::string& level, const std::string& text) {
    for (const std::string& line : DailyLog(home)) {
        if (IsLogLine(line, level, text)) {
            return true;
        }
    }
    return false;
}

// Fails the test, without stopping it, whenever a close button is disabled. It returns Start,
// Stop, Change Path and Run in that order, to compare with the kReady-style constants.
Buttons ButtonsOf(const CQuellbridgerDlg& dlg) {
    // Both close buttons stay usable in every state.
    EXPECT_TRUE(dlg.IsItemEnabled(IDC_CLOSE));
    EXPECT_TRUE(dlg.IsItemEnabled(IDC_CLOSE_BOX));
    return {dlg.IsItemEnabled(IDC_START), dlg.IsItemEnabled(IDC_STOP),
            dlg.IsItemEnabled(IDC_CHANGE_PATH), dlg.IsItemEnabled(IDC_RUN)};
}

// An empty box list to compare against when no box may have been shown.
const std::vector<ScriptedPrompt::Box> kNoBoxes;

// Loads the string with no format arguments. Cases whose text takes a number build the Box inline
// with LoadFormatString(id, value).
ScriptedPrompt::Box Box(int id, unsigned type) {
    return {LoadFormatString(id), type};
}

class InstallerDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The application object must exist before any widget is made.
        EnsureQtApplication();
        // The home folder moves into the sandbox, so the settings store, the daily log and the
        // shortcuts all land there and vanish with it.
        m_home = m_env.UseHome(m_box.Path());
        // Both runtime packages present: completion shows no warning unless a test removes one.
        m_env.Set("WINEPREFIX", (m_box.Path() / "prefix").string());
        m_box.Write("prefix/drive_c/windows/system32/vcomp140.dll", "dll");
        m_box.Write("prefix/drive_c/windows/system32/d3dx9_31.dll", "dll");
        // Gives desktop shortcuts a folder to go into. The refused-shortcut test replaces it with
        // a file.
        fs::create_directories(m_home / "Desktop");
    }

    // The prompt and warning recorder are fixture members, so they outlive every dialog a test
    // makes and collect what all of them show.
    std::unique_ptr<TestDialog> MakeDialog() {
        auto dlg = std::make_unique<TestDialog>();
        dlg->SetPrompt(&m_prompt);
        dlg->SetPrerequisiteDialog(&m_warning);
        dlg->SetHttpTimeouts(HttpTimeouts{3000, 20});
        return dlg;
    }

    // A dialog past its session start, with the list served by the fault server and the
    // files expected below filesUrl.
    std::unique_ptr<TestDialog> ReadyDialog(const std::vector<FileSpec>& files,
                                            const std::string& filesUrl) {
        // The list route is set and the environment pointed at it before OnInitDialog, which
        // fetches the list during session start.
        FaultRoute list;
        list.body = ListJson("2023.08.14.01", filesUrl, files);
        m_server.SetRoute("/filelist.json", list);
        m_env.Set("QUELLBRIDGER_FILE_LIST_URL", m_server.Url("filelist.json"));
        auto dlg = MakeDialog();
        // 2^40 bytes, about 1.1 TB, so the space check passes unless a test lowers it. It is set
        // before OnInitDialog because the available-space label is filled there.
        dlg->freeBytes = uint64_t{1} << 40;
        EXPECT_TRUE(dlg->OnInitDialog());
        EXPECT_EQ(m_prompt.boxes, kNoBoxes);
        return dlg;
    }

    // Files served by the fault server below /files/.
    void Serve(const std::vector<FileSpec>& files) {
        // Names may hold subfolders, such as "sub/b.bin", which become nested route paths. An
        // existing route for the same name is replaced.
        for (const FileSpec& file : files) {
            FaultRoute route;
            route.body = file.bytes;
            m_server.SetRoute("/files/" + file.name, route);
        }
    }

    // The settings folder where the run's install folder is remembered. Tests check its
    // InstallPath file to see whether a run was recorded.
    fs::path KeyFolder() const { return m_home / ".config/HOLLOWMERE WORKS/Quellbridger"; }
    std::string DefaultFolder() const {
        return (m_home / "Games/HOLLOWMERE WORKS/Talvermoor").string();
    }

    // Waits until the worker's thread has ended, then hands the dialog what it posted.
    static void DrainWorker(TestDialog& dlg) {
        // ASSERT in a void helper returns only from the helper. WaitUntil handles events while
        // polling, and sendPostedEvents then delivers whatever the worker posted to the dialog
        // just before its thread ended, such as its end record.
        ASSERT_NE(dlg.Worker(), nullptr);
        EXPECT_TRUE(WaitUntil([&] { return dlg.Worker()->HasEnded(); }, 10000));
        QCoreApplication::sendPostedEvents(&dlg);
    }

    // Declared first, so it is built before m_logRestore, whose initializer uses its path, and
    // destroyed after every member that may hold files in it.
    Sandbox m_box;
    EnvGuard m_env;
    // Puts the global log back as it was once the dialog has pointed it at the daily file.
    LogCapture m_logRestore{m_box.Path() / "capture"};
    fs::path m_home;
    ScriptedPrompt m_prompt;
    RecordingWarning m_warning;
    FaultServer m_server;
};

// ---- Session start ----

TEST_F(InstallerDialogTest, SessionStartFailureEndsTheDialogBeforeItIsShown) {
    // An nginx with an empty document root answers 404 for the list, which gives the first case.
    Sandbox docRoot;
    NginxServer nginx(docRoot.Path());
    ASSERT_TRUE(nginx.Start());

    const std::vector<FileSpec> one = {{"a.bin", "abc"}};
    FaultRoute garbled;
    // Valid JSON cut off after the URL key, so reading the text fails rather than the download.
    garbled.body = "{\"Version\": \"2023.08.14.01\", \"URL\": ";
    FaultRoute empty;
    empty.body = "{}";
    FaultRoute oldVersion;
    // The same date without leading zeros counts as another version, which ends the session like
    // an empty object does.
    oldVersion.body = ListJson("2023.8.14.1", "http://127.0.0.1:1/", one);
    FaultRoute unsafe;
    // The second entry climbs out of the install folder. The expected log names it as entry 1, so
    // entries are counted from zero.
    unsafe.body = ListJson("2023.08.14.01", "http://127.0.0.1:1/",
                           {{"a.bin", "abc"}, {"../outside.bin", "xyz"}});
    FaultRoute cut;
    cut.body = ListJson("2023.08.14.01", "http://127.0.0.1:1/", one);
    // The fault server stops the body after 20 bytes, and the log reports the cut length.
    cut.cutAfter = 20;
    m_server.SetRoute("/garbled.json", garbled);
    m_server.SetRoute("/empty.json", empty);
    m_server.SetRoute("/old.json", oldVersion);
    m_server.SetRoute("/unsafe.json", unsafe);
    m_server.SetRoute("/cut.json", cut);

    struct Case {
        const char* label;
        std::string url;
        ScriptedPrompt::Box box;
        const char* level;
        std::string logLine;
    };
    // Each case gives the list URL, the one box expected, and a log line with its level.
    const Case cases[] = {
        {"not found",
         nginx.BaseUrl() + "filelist.json",
         {LoadFormatString(104, 404L), MB_ICONERROR},
         "ERROR",
         "file list download is failed - (404): HTTP/1.1 404 Not Found"},
        {"body cut short",
         m_server.Url("cut.json"),
         {LoadFormatString(104, 18L), MB_ICONERROR},
         "ERROR",
         "file list download is failed - (18): body ended after 20 bytes"},
        {"not JSON", m_server.Url("garbled.json"), Box(105, MB_ICONERROR), "ERROR",
         "file list deserialize is failed"},
        {"empty object", m_server.Url("empty.json"), Box(122, MB_OK), "ERROR",
         "version is not same so you need re-download on homepage"},
        {"version without leading zeros", m_server.Url("old.json"), Box(122, MB_OK), "ERROR",
         "version is not same so you need re-download on homepage"},
        {"entry leaving the folder", m_server.Url("unsafe.json"), Box(105, MB_ICONERROR), "ERROR",
         "invalid file list - entry 1 \"../outside.bin\": unsafe name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case gets its own home and environment, so logs and settings from earlier cases
        // cannot satisfy the checks.
        Sandbox box;
        EnvGuard env;
        const fs::path home = env.UseHome(box.Path());
        env.Set("QUELLBRIDGER_FILE_LIST_URL", c.url);
        // Each dialog here plays a fresh process: the log starts undecorated.
        LogCapture fresh(box.Path() / "capture");
        // The prompt is a fixture member and would otherwise still hold the previous case's box.
        m_prompt.boxes.clear();
        auto dlg = MakeDialog();

        // Failure ends the dialog inside OnInitDialog: it is rejected, never shown, and no worker
        // is made.
        EXPECT_FALSE(dlg->OnInitDialog());
        EXPECT_EQ(dlg->result(), QDialog::Rejected);
        EXPECT_FALSE(dlg->isVisible());
        EXPECT_EQ(dlg->Worker(), nullptr);
        EXPECT_EQ(m_prompt.boxes, std::vector<ScriptedPrompt::Box>{c.box});

        const std::vector<std::string> log = DailyLog(home);
        // At least the separator, the initialization line and the failure line must be present.
        ASSERT_GE(log.size(), 3u);
        // A bare line parts this run from earlier ones in the same file.
        EXPECT_EQ(log[0], "");
        EXPECT_TRUE(IsLogLine(log[1], "INFO", "log initialize success")) << log[1];
        EXPECT_TRUE(HasLogLine(home, c.level, c.logLine));
        // Confirms no worker thread was made, on top of the null Worker check.
        EXPECT_FALSE(HasLogLine(home, "INFO", "download thread create success"));
    }
}

// "TrustedKey" in the settings store names the key the list must be signed with: a list
// without its signature ends the window before it is shown, with 134 and the reason logged;
// the list with it is taken.
TEST_F(InstallerDialogTest, TrustedKeyFromTheSettingsStoreRefusesAnUnsignedList) {
    const TestSigner signer;
    // The settings value holds the path of this public key file, with a trailing newline.
    const std::string keyFile = m_box.Write("publisher.pub", signer.PublicKeyFile()).string();
    m_box.Write("home/.config/HOLLOWMERE WORKS/TrustedKey", keyFile + "\n");
    FaultRoute list;
    list.body = ListJson("2023.08.14.01", m_server.Url("files/"), {{"a.bin", "abc"}});
    m_server.SetRoute("/filelist.json", list);
    m_env.Set("QUELLBRIDGER_FILE_LIST_URL", m_server.Url("filelist.json"));

    // No .minisig route is set yet, so the fault server answers 404 for the signature, as the
    // expected log line shows.
    auto refused = MakeDialog();
    EXPECT_FALSE(refused->OnInitDialog());
    EXPECT_EQ(refused->result(), QDialog::Rejected);
    EXPECT_FALSE(refused->isVisible());
    EXPECT_EQ(refused->Worker(), nullptr);
    EXPECT_EQ(m_prompt.boxes, std::vector<ScriptedPrompt::Box>{Box(134, MB_ICONERROR)});
    EXPECT_TRUE(HasLogLine(m_home, "ERROR",
                           "file list signature is refused - no signature at " +
                               m_server.Url("filelist.json.minisig") +
                               " (404): HTTP/1.1 404 Not Found"));

    m_prompt.boxes.clear();
    FaultRoute signature;
    // A signature over the exact list text, with the current time in the trusted comment.
    signature.body =
        signer.Sign(list.body, TrustedComment(static_cast<int64_t>(std::time(nullptr))));
    m_server.SetRoute("/filelist.json.minisig", signature);
    auto taken = MakeDialog();
    // Space is raised only for the dialog that passes signature checking, since the refused one
    // never reaches the space label.
    taken->freeBytes = uint64_t{1} << 40;
    EXPECT_TRUE(taken->OnInitDialog());
    EXPECT_EQ(m_prompt.boxes, kNoBoxes);
    EXPECT_NE(taken->Worker(), nullptr);
}

TEST_F(InstallerDialogTest, SessionStartTakesALongListAndFillsTheLabels) {
    std::vector<FileSpec> files;
    for (int i = 0; i < 200; ++i) {
        // Entry i has 10 + i bytes, giving 200 distinct entries.
        files.push_back({"data/region" + std::to_string(i) + ".map", MakeBytes(10 + i, i)});
    }
    // 1536 bytes is exactly 1.5 × 1024, so the first entry's size reads "1.50 KB".
    files[0].bytes = MakeBytes(1536, 7);
    Sandbox docRoot;
    const std::string body = ListJson("2023.08.14.01", "http://127.0.0.1:1/client/", files);
    // Guards the premise that 200 entries make a long list, more than 8192 bytes of text.
    ASSERT_GT(body.size(), 8192u);
    docRoot.Write("filelist.json", body);
    NginxServer nginx(docRoot.Path());
    ASSERT_TRUE(nginx.Start());
    m_env.Set("QUELLBRIDGER_FILE_LIST_URL", nginx.BaseUrl() + "filelist.json");
    // Sizes come from the bytes here. 1536 + 199 × 10 + (1 + … + 199) = 1536 + 1990 + 19900 =
    // 23426 bytes, shown by FormatSizeText in both the total and the required labels.
    uint64_t total = 0;
    for (const FileSpec& file : files) {
        total += file.bytes.size();
    }

    auto dlg = MakeDialog();
    // 5 × 2^20 bytes, shown as "5.00 MB" in the available-space label.
    dlg->freeBytes = 5u << 20;
    ASSERT_TRUE(dlg->OnInitDialog());
    EXPECT_EQ(m_prompt.boxes, kNoBoxes);
    EXPECT_EQ(dlg->FileList().FileList.size(), 200u);
    EXPECT_EQ(dlg->windowTitle(), "Quellbridger for Talvermoor");

    // Before any record arrives, the labels show the first entry, zero progress, zero times and
    // the default install folder.
    const std::pair<int, std::string> labels[] = {
        {IDC_FILE_NAME, "data/region0.map"},
        {IDC_FILE_SIZE, "1.50 KB"},
        {IDC_SPEED, "0 Bytes/sec"},
        {IDC_FILE_DONE, "0 Bytes"},
        {IDC_FILE_SIZE_RIGHT, "1.50 KB"},
        {IDC_TIME_ELAPSED, "00:00:00"},
        {IDC_TIME_LEFT, "00:00:00"},
        {IDC_TOTAL_DONE, "0 Bytes"},
        {IDC_TOTAL_SIZE, FormatSizeText(total)},
        {IDC_REQUIRED_SPACE, FormatSizeText(total)},
        {IDC_AVAILABLE_SPACE, "5.00 MB"},
        {IDC_INSTALL_PATH, DefaultFolder()},
    };
    for (const auto& [id, text] : labels) {
        EXPECT_EQ(dlg->GetItemText(id), text) << "label " << id;
    }
    EXPECT_EQ(ButtonsOf(*dlg), kReady);
    ASSERT_NE(dlg->Worker(), nullptr);
    EXPECT_EQ(dlg->Worker()->InstallFolder(), DefaultFolder());
    EXPECT_EQ(dlg->Worker()->FileList().FileList.size(), 200u);
    // Session start makes the worker with the folder and the list, but it runs only after Start.
    EXPECT_FALSE(dlg->Worker()->IsRunning());
    for (const char* line : {"log initialize success", "file list download success",
                             "file list deserialize success", "download thread create success"}) {
        EXPECT_TRUE(HasLogLine(m_home, "INFO", line)) << line;
    }
}

TEST_F(InstallerDialogTest, ListWithoutEntriesStartsAndTakesRecords) {
    // Port 1 is never fetched, since no run is started.
    auto dlg = ReadyDialog({}, "http://127.0.0.1:1/");
    EXPECT_EQ(dlg->GetItemText(IDC_FILE_NAME), "");
    EXPECT_EQ(dlg->GetItemText(IDC_FILE_SIZE), "0 Bytes");
    EXPECT_EQ(dlg->GetItemText(IDC_TOTAL_SIZE), "0 Bytes");
    // Records naming entries that do not exist change the counters but nothing else.
    dlg->now = 2000;
    // Index 3 is past an empty list and -1 is below it. Each record adds its 5 bytes to the
    // counters, but no name is shown.
    dlg->Progress(3, 1000, 10, 5);
    dlg->Progress(-1, 1000, 10, 5);
    EXPECT_EQ(dlg->GetItemText(IDC_FILE_NAME), "");
    EXPECT_EQ(dlg->GetItemText(IDC_FILE_DONE), "5 Bytes");
}

// ---- Download control ----

TEST_F(InstallerDialogTest, ButtonsFollowTheRunThroughStopFailureAndSuccess) {
    const std::vector<FileSpec> files = {{"a.bin", MakeBytes(3000, 1)},
                                         {"sub/b.bin", MakeBytes(5000, 2)},
                                         {"QXLauncher.exe", "#!/bin/sh\n"}};
    // The fault server accepts the request and never answers, holding the run in the downloading
    // state until Stop.
    FaultRoute silent;
    silent.neverAnswer = true;
    m_server.SetRoute("/files/a.bin", silent);
    auto dlg = ReadyDialog(files, m_server.Url("files/"));
    // Read from the label, so later checks use the folder the dialog really shows.
    const std::string folder = dlg->GetItemText(IDC_INSTALL_PATH);
    EXPECT_EQ(ButtonsOf(*dlg), kReady);

    dlg->Click(IDC_START);
    EXPECT_EQ(ButtonsOf(*dlg), kDownloading);
    EXPECT_TRUE(dlg->IsDownloading());
    EXPECT_TRUE(HasLogLine(m_home, "INFO", "file download start"));
    // The folder is remembered for a later resume.
    EXPECT_EQ(ReadFileBytes(KeyFolder() / "InstallPath"), folder);
    // Waits until the server has seen two requests, the list's at session start and then a.bin's,
    // so the worker is already blocked.
    m_server.WaitForRequests(2);
    // The elapsed clock counts timer ticks.
    for (int i = 0; i < 61; ++i) {
        dlg->OnTimer(ELAPSED_TIMER_ID);
    }
    EXPECT_EQ(dlg->GetItemText(IDC_TIME_ELAPSED), "00:01:01");

    // A declined stop question leaves the run going, with no stop logged.
    m_prompt.answers = {IDNO};
    dlg->Click(IDC_STOP);
    EXPECT_EQ(m_prompt.boxes, std::vector{Box(109, MB_YESNO | MB_DEFBUTTON2)});
    EXPECT_EQ(ButtonsOf(*dlg), kDownloading);
    EXPECT_FALSE(HasLogLine(m_home, "INFO", "file download stop"));

    // The same question answered Yes stops the run. The elapsed time is frozen at the value it
    // had.
    m_prompt.answers = {IDYES};
    dlg->Click(IDC_STOP);
    EXPECT_EQ(ButtonsOf(*dlg), kStopped);
    EXPECT_TRUE(dlg->IsStopped());
    EXPECT_FALSE(dlg->IsDownloading());
    EXPECT_TRUE(HasLogLine(m_home, "INFO", "file download stop"));
    EXPECT_EQ(dlg->GetItemText(IDC_TIME_ELAPSED), "00:01:01");
    // The stopped run's own end record shows nothing.
    DrainWorker(*dlg);
    // Only the two stop questions. The stopped run's end record added no box.
    EXPECT_EQ(m_prompt.boxes.size(), 2u);
    EXPECT_EQ(ButtonsOf(*dlg), kStopped);

    // A failed run: the worker's text in a box, Start usable again.
    FaultRoute missing;
    // This replaces the silent route, so the next run's first file fails at once with 404.
    missing.status = 404;
    m_server.SetRoute("/files/a.bin", missing);
    dlg->Click(IDC_START);
    EXPECT_EQ(ButtonsOf(*dlg), kDownloading);
    EXPECT_FALSE(dlg->IsStopped());
    // Start after Stop counts from zero again.
    dlg->OnTimer(ELAPSED_TIMER_ID);
    EXPECT_EQ(dlg->GetItemText(IDC_TIME_ELAPSED), "00:00:01");
    ASSERT_TRUE(WaitUntil([&] { return !dlg->IsDownloading(); }, 10000));
    EXPECT_EQ(ButtonsOf(*dlg), kFailed);
    // The failed run's box has the same text as the session start 404 case, but with MB_OK instead
    // of an error icon.
    EXPECT_EQ(m_prompt.boxes.back(), (ScriptedPrompt::Box{LoadFormatString(104, 404L), MB_OK}));
    const std::string afterFailure = dlg->GetItemText(IDC_TIME_ELAPSED);

    // A successful run.
    Serve(files);
    m_prompt.boxes.clear();
    dlg->Click(IDC_START);
    EXPECT_EQ(ButtonsOf(*dlg), kDownloading);
    // Start after a failure goes on counting.
    dlg->OnTimer(ELAPSED_TIMER_ID);
    // The "hh:mm:ss" text is zero-padded and fixed width, so comparing strings compares times.
    EXPECT_GT(dlg->GetItemText(IDC_TIME_ELAPSED), afterFailure);
    ASSERT_TRUE(WaitUntil([&] { return !dlg->IsDownloading(); }, 10000));
    EXPECT_EQ(m_prompt.boxes, kNoBoxes);
    EXPECT_EQ(ButtonsOf(*dlg), kCompleted);
    // Each file, including the one in a subfolder, lands below the shown folder with the listed
    // bytes.
    for (const FileSpec& file : files) {
        EXPECT_EQ(Md5Hex(ReadFileBytes(fs::path(folder) / file.name)), Md5Hex(file.bytes));
    }
}

TEST_F(InstallerDialogTest, StartWantsMoreFreeSpaceThanTheTotalSize) {
    // The total is 3000 + 1000 = 4000 bytes. The cases show that exactly 4000 free is refused and
    // 4001 is enough.
    const std::vector<FileSpec> files = {{"a.bin", MakeBytes(3000, 1)},
                                         {"b.bin", MakeBytes(1000, 2)}};
    FaultRoute missing;
    missing.status = 404;
    // A run that does start fails on its first file at once, so each case ends quickly.
    m_server.SetRoute("/files/a.bin", missing);
    struct Case {
        uint64_t freeBytes;
        bool starts;
    };
    for (const Case c : {Case{4000, false}, Case{3999, false}, Case{4001, true}}) {
        SCOPED_TRACE(c.freeBytes);
        m_prompt.boxes.clear();
        auto dlg = ReadyDialog(files, m_server.Url("files/"));
        dlg->freeBytes = c.freeBytes;
        dlg->Click(IDC_START);
        if (c.starts) {
            EXPECT_EQ(ButtonsOf(*dlg), kDownloading);
            EXPECT_EQ(m_prompt.boxes, kNoBoxes);
            ASSERT_TRUE(WaitUntil([&] { return !dlg->IsDownloading(); }, 10000));
        } else {
            EXPECT_EQ(m_prompt.boxes, std::vector{Box(108, MB_OK)});
            EXPECT_EQ(ButtonsOf(*dlg), kReady);
            EXPECT_FALSE(dlg->Worker()->IsRunning());
            // A refused Start saves no install folder.
            EXPECT_FALSE(fs::exists(KeyFolder() / "InstallPath"));
        }
    }
}

// Files already in place need no room: a complete or half-done install can be checked and
// resumed on a disk with less free space than the whole list, while the label still shows
// the whole list's size.
TEST_F(InstallerDialogTest, StartWantsRoomOnlyForWhatIsMissing) {
    // With a.bin (3000 bytes) already in place only b.bin (1000) is missing. 1000 free is refused
    // and 1001 starts, while the required label still reads 4000.
    const std::vector<FileSpec> files = {{"a.bin", MakeBytes(3000, 1)},
                                         {"b.bin", MakeBytes(1000, 2)}};
    Serve(files);
    struct Case {
        uint64_t freeBytes;
        bool starts;
    };
    for (const Case c : {Case{1000, false}, Case{1001, true}}) {
        SCOPED_TRACE(c.freeBytes);
        m_prompt.boxes.clear();
        auto dlg = ReadyDialog(files, m_server.Url("files/"));
        const fs::path folder = dlg->GetItemText(IDC_INSTALL_PATH);
        // Clears files left by the previous case before a.bin is placed again.
        fs::remove_all(folder);
        fs::create_directories(folder);
        // The sandbox writes paths relative to its root, so the absolute folder is made relative
        // first.
        m_box.Write(fs::relative(folder / "a.bin", m_box.Path()).string(), files[0].bytes);
        // The folder of an earlier install, so its files are ours.
        SaveInstallFolder(folder.string());
        EXPECT_EQ(dlg->GetItemText(IDC_REQUIRED_SPACE), FormatSizeText(4000));
        dlg->freeBytes = c.freeBytes;
        dlg->Click(IDC_START);
        if (c.starts) {
            EXPECT_EQ(m_prompt.boxes, kNoBoxes);
            ASSERT_TRUE(WaitUntil([&] { return !dlg->IsDownloading(); }, 10000));
            EXPECT_EQ(Md5Hex(ReadFileBytes(folder / "b.bin")), Md5Hex(files[1].bytes));
        } else {
            EXPECT_EQ(m_prompt.boxes, std::vector{Box(108, MB_OK)});
            EXPECT_FALSE(dlg->Worker()->IsRunning());
        }
    }
}

TEST_F(InstallerDialogTest, StartRefusesAFolderWithOtherFilesInIt) {
    const std::vector<FileSpec> files = {{"a.bin", MakeBytes(3000, 1)},
                                         {"QXLauncher.exe", "#!/bin/sh\n"}};
    Serve(files);
    // The folder holding a file that no earlier install recorded.
    const fs::path folder = m_box.Write("games/full/other.txt", "not ours").parent_path();

    auto dlg = ReadyDialog(files, m_server.Url("files/"));
    // Choosing a folder here means setting the install path label.
    dlg->SetItemText(IDC_INSTALL_PATH, folder.string());
    dlg->Click(IDC_START);
    EXPECT_EQ(m_prompt.boxes, std::vector{Box(124, MB_OK)});
    EXPECT_EQ(ButtonsOf(*dlg), kReady);
    EXPECT_FALSE(dlg->Worker()->IsRunning());
    // The refused Start wrote nothing into the settings store, not even its folder.
    EXPECT_FALSE(fs::exists(KeyFolder()));

    // The folder of the unfinished download is taken again with its partial files.
    SaveInstallFolder(folder.string());
    // Both the saved folder and the worker's folder now name the same place.
    dlg->SetWorkerInstallFolder(folder.string());
    m_prompt.boxes.clear();
    dlg->Click(IDC_START);
    EXPECT_EQ(ButtonsOf(*dlg), kDownloading);
    ASSERT_TRUE(WaitUntil([&] { return !dlg->IsDownloading(); }, 10000));
    EXPECT_EQ(m_prompt.boxes, kNoBoxes);
    EXPECT_EQ(ReadFileBytes(folder / "a.bin"), files[0].bytes);
    // Taking the folder again leaves the unrelated file untouched.
    EXPECT_EQ(ReadFileBytes(folder / "other.txt"), "not ours");
}

// The arithmetic is the progress model's (tests/core); the window shows what it computes.
TEST_F(InstallerDialogTest, ProgressRecordsShowWhatTheCoreComputes) {
    // Sizes only matter to the arithmetic; nothing is fetched.
    const std::vector<FileSpec> files = {
        {"a.bin", "", 10000}, {"dir/b.bin", "", 90062000}, {"c.bin", "", 0}, {"d.bin", "", 2048}};
    auto dlg = ReadyDialog(files, "http://127.0.0.1:1/");
    const std::string totalSize = dlg->GetItemText(IDC_TOTAL_SIZE);

    struct Step {
        const char* what;
        uint32_t now;
        int32_t index;
        uint32_t start;
        uint64_t total;
        uint64_t done;
        bool skipped;
        const char* speed;  // as shown: a skipped file leaves it as it was
    };
    // The first start time is 1000 below the 32-bit limit with now at 0. The expected speed holds
    // only if elapsed time is taken modulo 2^32, which gives 1000 ms, so 1000 bytes read as 1000
    // Bytes/sec. The third step gives (3048 − 1000) bytes over 1000 ms, which is 2048, shown as
    // 2.00 KB/sec.
    const Step steps[] = {
        {"first file, first record", 0, 0, 0xFFFFFFFFu - 999, 10000, 1000, false, "1000 Bytes/sec"},
        {"same file, nothing new", 1000, 0, 0xFFFFFFFFu - 999, 10000, 1000, false, ""},
        {"same file grows", 2000, 0, 0xFFFFFFFFu - 999, 10000, 3048, false, "2.00 KB/sec"},
        {"skipped file keeps the speed", 2001, 3, 2000, 2048, 2048, true, "2.00 KB/sec"},
        {"new file, a day and more left", 5000, 1, 4000, 90062000, 1000, false, "0 Bytes/sec"},
        {"complete empty file", 6000, 2, 5500, 0, 0, false, "0 Bytes/sec"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        dlg->now = s.now;
        dlg->Progress(s.index, s.start, s.total, s.done, s.skipped);
        // The window's labels and bars are compared with the texts the session's progress model
        // computed for the same record.
        const ProgressTexts& texts = dlg->Session().Progress().Texts();
        EXPECT_EQ(dlg->GetItemText(IDC_FILE_NAME), texts.fileName);
        // The name label must also be the list's own name at that index.
        EXPECT_EQ(dlg->GetItemText(IDC_FILE_NAME), files[static_cast<size_t>(s.index)].name);
        EXPECT_EQ(dlg->GetItemText(IDC_FILE_SIZE), texts.fileSize);
        EXPECT_EQ(dlg->GetItemText(IDC_FILE_SIZE_RIGHT), texts.fileSize);
        EXPECT_EQ(dlg->GetItemText(IDC_SPEED), s.speed);
        EXPECT_EQ(dlg->GetItemText(IDC_FILE_DONE), texts.fileDone);
        EXPECT_EQ(dlg->GetItemText(IDC_TIME_LEFT), texts.timeLeft);
        EXPECT_EQ(dlg->GetItemText(IDC_TOTAL_DONE), texts.totalDone);
        EXPECT_EQ(dlg->GetBarPos(IDC_FILE_PROGRESS), texts.filePercent);
        EXPECT_EQ(dlg->GetBarPos(IDC_TOTAL_PROGRESS), texts.totalPercent);
        EXPECT_EQ(dlg->GetItemText(IDC_TOTAL_SIZE), totalSize);
    }
    EXPECT_EQ(dlg->GetItemText(IDC_TIME_LEFT), "00:00:00");
    // 3048 + 2048 + 1000 + 0 = 6096 bytes, 5.95 KB.
    EXPECT_EQ(dlg->GetItemText(IDC_TOTAL_DONE), "5.95 KB");

    // A record at its own start time names its file and moves the bars; the time left waits
    // for a rate.
    dlg->now = 9000;
    dlg->Progress(3, 9000, 2048, 1024);
    EXPECT_EQ(dlg->GetItemText(IDC_FILE_NAME), "d.bin");
    EXPECT_EQ(dlg->GetItemText(IDC_FILE_SIZE), "2.00 KB");
    // 1024 of 2048 bytes is 50 percent.
    EXPECT_EQ(dlg->GetBarPos(IDC_FILE_PROGRESS), 50);
    // 6096 + 1024 = 7120 bytes, 6.95 KB. The next record adds another 1024 for 7.95 KB.
    EXPECT_EQ(dlg->GetItemText(IDC_TOTAL_DONE), "6.95 KB");
    EXPECT_EQ(dlg->GetItemText(IDC_TIME_LEFT), "00:00:00");
    dlg->now = 10000;
    dlg->Progress(3, 9000, 2048, 2048);
    EXPECT_EQ(dlg->GetItemText(IDC_FILE_NAME), "d.bin");
    EXPECT_EQ(dlg->GetItemText(IDC_TOTAL_DONE), "7.95 KB");

    // Files counted again push the total past the list's size; the bar stays full.
    dlg->Progress(1, 9000, 90062000, 90062000);
    dlg->Progress(0, 9000, 10000, 10000);
    dlg->Progress(1, 9000, 90062000, 90062000);
    // 171.80 MB is far past the list's 90074048 bytes, about 85.90 MB, yet the total bar stops at
    // 100.
    EXPECT_EQ(dlg->GetItemText(IDC_TOTAL_DONE), "171.80 MB");
    EXPECT_EQ(dlg->GetBarPos(IDC_TOTAL_PROGRESS), 100);
    EXPECT_EQ(m_prompt.boxes, kNoBoxes);
}

// "AutoRetry" = "1" in the settings store: the run waits out a busy server and the file name
// label says so until the transfer goes on. Without the value the worker does not retry.
TEST_F(InstallerDialogTest, AutoRetryFromTheSettingsStoreShowsTheWaitInTheFileNameLabel) {
    const std::vector<FileSpec> files = {{"a.bin", MakeBytes(3000, 1)}};
    // 503 with Retry-After 30 is a busy server asking for a 30 second wait.
    FaultRoute busy;
    busy.status = 503;
    busy.body = "busy";
    busy.headers = {{"Retry-After", "30"}};
    m_server.SetRoute("/files/a.bin", busy);
    // Without the setting, the worker made at session start does not retry.
    EXPECT_FALSE(ReadyDialog(files, m_server.Url("files/"))->Session().Worker()->AutoRetry());

    // Written into the settings store before the next session start, which reads it.
    m_box.Write("home/.config/HOLLOWMERE WORKS/AutoRetry", "1");
    auto dlg = ReadyDialog(files, m_server.Url("files/"));
    ASSERT_TRUE(dlg->Session().Worker()->AutoRetry());
    dlg->Click(IDC_START);
    const std::string waiting = "Retrying in 30 s (HTTP 503)";
    // Polls with events handled in slices of up to 10 ms until the waiting text shows or 10 s
    // pass.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (dlg->GetItemText(IDC_FILE_NAME) != waiting &&
           std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(dlg->GetItemText(IDC_FILE_NAME), waiting);
    EXPECT_TRUE(dlg->IsDownloading());

    dlg->now = 5000;
    // A progress record for the file replaces the wait text with the file's name.
    dlg->Progress(0, 1000, 3000, 100);
    EXPECT_EQ(dlg->GetItemText(IDC_FILE_NAME), "a.bin");
    // A retry record shows its own wait and reason in place of the name.
    dlg->Retry(0, 2, "connection reset");
    EXPECT_EQ(dlg->GetItemText(IDC_FILE_NAME), "Retrying in 2 s (connection reset)");

    m_prompt.answers = {IDYES};
    dlg->Click(IDC_STOP);
    EXPECT_FALSE(dlg->IsDownloading());
    EXPECT_EQ(ButtonsOf(*dlg), kStopped);
}

TEST_F(InstallerDialogTest, StartAfterStopRebasesTheWorkersFileClock) {
    const std::vector<FileSpec> files = {{"a.bin", "", 100000}, {"b.bin", "", 100}};
    FaultRoute silent;
    silent.neverAnswer = true;
    m_server.SetRoute("/files/a.bin", silent);
    auto dlg = ReadyDialog(files, m_server.Url("files/"));

    // Pinned so the file times below are measured against a known now.
    dlg->now = 10000;
    dlg->Click(IDC_START);
    m_server.WaitForRequests(2);
    dlg->Progress(0, 7000, 100000, 5000);
    // 3000 ms after the start, 5000 bytes done. The remaining 95000 bytes at 5000 per 3000 ms take
    // 57000 ms, so 00:00:57.
    EXPECT_EQ(dlg->GetItemText(IDC_TIME_LEFT), "00:00:57");

    // Stopped 5000 ms after the file's start of 7000.
    dlg->now = 12000;
    m_prompt.answers = {IDYES};
    dlg->Click(IDC_STOP);
    DrainWorker(*dlg);

    // Forty seconds later the run goes on; the worker restarts the file and its clock.
    dlg->now = 52000;
    dlg->Click(IDC_START);
    ASSERT_EQ(ButtonsOf(*dlg), kDownloading);
    // The third request is the worker asking for a.bin again after the new start.
    m_server.WaitForRequests(3);
    // The first record after the new start puts the five seconds already spent (stop time
    // minus the file's start) behind now, plus a second for the new connection.
    dlg->Progress(0, dlg->Worker()->FileStartTime(), 100000, 5000);
    EXPECT_EQ(dlg->Worker()->FileStartTime(), 52000u - 5000 + 1000);
    EXPECT_EQ(dlg->GetItemText(IDC_TIME_LEFT), "00:01:35");

    // Later records use the re-based start the worker now carries.
    dlg->now = 54000;
    dlg->Progress(0, dlg->Worker()->FileStartTime(), 100000, 12000);
    // 54000 − 48000 is 6000 ms for 12000 bytes, 2 bytes per ms. The 88000 bytes left take 44000
    // ms, so 00:00:44.
    EXPECT_EQ(dlg->Worker()->FileStartTime(), 48000u);
    EXPECT_EQ(dlg->GetItemText(IDC_TIME_LEFT), "00:00:44");
    // Only the one stop question was shown across both runs.
    EXPECT_EQ(m_prompt.boxes, std::vector{Box(109, MB_YESNO | MB_DEFBUTTON2)});
}

TEST_F(InstallerDialogTest, EndRecordOfAStoppedRunNeverFailsTheNextRun) {
    // The worker may end only after the user has already pressed Start again; its end
    // record then arrives while the new run is under way.
    const std::vector<FileSpec> files = {{"a.bin", MakeBytes(3000, 1)}};
    FaultRoute silent;
    silent.neverAnswer = true;
    m_server.SetRoute("/files/a.bin", silent);
    auto dlg = ReadyDialog(files, m_server.Url("files/"));
    dlg->Click(IDC_START);
    m_server.WaitForRequests(2);
    m_prompt.answers = {IDYES};
    dlg->Click(IDC_STOP);
    // Waits without handling events, so its end record stays queued.
    for (int i = 0; i < 1000 && !dlg->Worker()->HasEnded(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(dlg->Worker()->HasEnded());

    // The old run's end record is still queued. Delivering it now must leave the new run
    // downloading and show no box.
    dlg->Click(IDC_START);
    QCoreApplication::sendPostedEvents(dlg.get());
    EXPECT_EQ(ButtonsOf(*dlg), kDownloading);
    EXPECT_TRUE(dlg->IsDownloading());
    EXPECT_EQ(m_prompt.boxes, std::vector{Box(109, MB_YESNO | MB_DEFBUTTON2)});
}

// Enter presses only the focused button (the window tests cover that); it never presses a default
// button, and Escape never ends the dialog.
TEST_F(InstallerDialogTest, EscapeAndEnterOnTheWindowDoNothing) {
    auto dlg = ReadyDialog({{"a.bin", "abc"}}, "http://127.0.0.1:1/");
    // Shown so key events go through a visible window and focus can be set.
    dlg->show();
    QAbstractButton* start = dlg->Button(IDC_START);
    start->setFocus();
    QCoreApplication::processEvents();
    for (QWidget* target : {static_cast<QWidget*>(dlg.get()), static_cast<QWidget*>(start),
                            dlg->GetDlgItem(IDC_CLOSE)}) {
        // Buttons get only Escape, since Enter on a focused button would press it.
        const bool button = target != dlg.get();
        for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            if (button && key != Qt::Key_Escape) {
                continue;
            }
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
            QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
            QApplication::sendEvent(target, &press);
            QApplication::sendEvent(target, &release);
        }
    }
    QCoreApplication::processEvents();
    EXPECT_TRUE(dlg->isVisible());
    // A result of 0 means the dialog was neither accepted nor rejected.
    EXPECT_EQ(dlg->result(), 0);
    EXPECT_EQ(m_prompt.boxes, kNoBoxes);
    EXPECT_EQ(ButtonsOf(*dlg), kReady);
    EXPECT_FALSE(dlg->Worker()->IsRunning());
}

// Enter on a question answers with its default button: Yes, unless the question says No, as
// the questions that would stop or close a running download do.
TEST(MessageBoxPromptTest, EnterAnswersWithTheDefaultButton) {
    EnsureQtApplication();
    // A plain yes/no question defaults to Yes, and one with MB_DEFBUTTON2 defaults to No.
    const struct {
        unsigned type;
        int answer;
    } cases[] = {{MB_YESNO, IDYES}, {MB_YESNO | MB_DEFBUTTON2, IDNO}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        CMessageBoxPrompt prompt;
        bool seen = false;
        // MessageBox blocks in the box's own event loop, so this timer, polling every 5 ms, is
        // what finds the box and presses Enter.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // seen makes sure Enter is sent to only one box.
            if (box == nullptr || !box->isVisible() || seen) {
                return;
            }
            seen = true;
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
            // The key goes to the focused widget when there is one, otherwise to the box itself.
            QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : box;
            QApplication::sendEvent(target, &press);
            QApplication::sendEvent(target, &release);
        });
        poll.start(5);
        EXPECT_EQ(prompt.MessageBox("Stop?", c.type), c.answer);
        EXPECT_TRUE(seen);
    }
}

TEST_F(InstallerDialogTest, CloseAsksFirstAndEndsOnYes) {
    const std::vector<FileSpec> files = {{"a.bin", MakeBytes(3000, 1)}};
    FaultRoute silent;
    silent.neverAnswer = true;
    m_server.SetRoute("/files/a.bin", silent);
    // The Close button, the caption's close button, and a close request as from the window
    // manager.
    enum class Way { Button, CaptionButton, WindowManager };
    struct Case {
        const char* label;
        bool downloading;
        Way way;
        int answer;
    };
    const Case cases[] = {
        {"ready, Close, No", false, Way::Button, IDNO},
        {"ready, caption close, Yes", false, Way::CaptionButton, IDYES},
        {"ready, window manager, Yes", false, Way::WindowManager, IDYES},
        {"downloading, window manager, No", true, Way::WindowManager, IDNO},
        {"downloading, Close, Yes", true, Way::Button, IDYES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh home per case keeps each case's "program close" log line apart.
        Sandbox logBox;
        EnvGuard env;
        const fs::path home = env.UseHome(logBox.Path());
        m_prompt.boxes.clear();
        auto dlg = ReadyDialog(files, m_server.Url("files/"));
        dlg->show();
        if (c.downloading) {
            // The silent route keeps the started run going while the close question is asked.
            dlg->Click(IDC_START);
        }
        m_prompt.answers = {c.answer};
        switch (c.way) {
            case Way::Button:
                dlg->Click(IDC_CLOSE);
                break;
            case Way::CaptionButton:
                dlg->Click(IDC_CLOSE_BOX);
                break;
            case Way::WindowManager:
                dlg->close();
                break;
        }
        // A running download is asked about with text 110 and default No. Otherwise the text is
        // 102 with default Yes.
        EXPECT_EQ(m_prompt.boxes,
                  std::vector{Box(c.downloading ? 110 : 102,
                                  c.downloading ? MB_YESNO | MB_DEFBUTTON2 : MB_YESNO)});
        if (c.answer == IDNO) {
            EXPECT_TRUE(dlg->isVisible());
            EXPECT_EQ(dlg->result(), 0);
            EXPECT_EQ(dlg->IsDownloading(), c.downloading);
            EXPECT_FALSE(HasLogLine(home, "INFO", "program close"));
        } else {
            EXPECT_FALSE(dlg->isVisible());
            EXPECT_EQ(dlg->result(), QDialog::Rejected);
            // The worker is stopped and gone with the window.
            EXPECT_EQ(dlg->Worker(), nullptr);
            EXPECT_TRUE(HasLogLine(home, "INFO", "program close"));
        }
    }
}

// ---- Completion and the launcher ----

class CompletionTest : public InstallerDialogTest {
protected:
    void SetUp() override {
        InstallerDialogTest::SetUp();
        // The folder the completion tests install into, made empty for each test.
        m_folder = m_box.Path() / "game";
        fs::create_directories(m_folder);
    }

    // A dialog after a successful run into m_folder, which holds a launcher with script.
    std::unique_ptr<TestDialog> CompletedDialog(const std::string& script = "#!/bin/sh\n") {
        // The launcher is written beforehand and a success record is fed in, so no transfer takes
        // place.
        m_box.Write("game/QXLauncher.exe", script);
        auto dlg = ReadyDialog({{"QXLauncher.exe", script}}, "http://127.0.0.1:1/");
        dlg->SetItemText(IDC_INSTALL_PATH, m_folder.string());
        // Saved as a started run would, so the tests can see completion remove it.
        SaveInstallFolder(m_folder.string());
        dlg->show();
        dlg->Finished(true);
        return dlg;
    }

    std::string Launcher() const { return (m_folder / "QXLauncher.exe").string(); }

    fs::path m_folder;
};

TEST_F(CompletionTest, CompletionForgetsTheFolderMakesShortcutsAndLeavesRun) {
    auto dlg = CompletedDialog();
    EXPECT_EQ(m_prompt.boxes, kNoBoxes);
    EXPECT_TRUE(m_warning.shown.empty());
    EXPECT_EQ(ButtonsOf(*dlg), kCompleted);
    EXPECT_TRUE(HasLogLine(m_home, "INFO", "total download is succeeded"));
    // The folder with InstallPath is removed, while its parent folder stays.
    EXPECT_FALSE(fs::exists(KeyFolder()));
    EXPECT_TRUE(fs::is_directory(KeyFolder().parent_path()));
    for (const fs::path& shortcut :
         {m_home / "Desktop/Talvermoor.desktop",
          m_home / ".local/share/applications/Talvermoor/Talvermoor.desktop"}) {
        SCOPED_TRACE(shortcut.string());
        const std::string entry = ReadFileBytes(shortcut);
        EXPECT_NE(entry.find("Exec="), std::string::npos);
        EXPECT_NE(entry.find(Launcher()), std::string::npos);
        // The shortcut starts the launcher from the install folder.
        EXPECT_NE(entry.find("\nPath=" + m_folder.string() + "\n"), std::string::npos);
    }
}

// A launcher that cannot be started yet (a Windows program with no wine, unknown bytes) still
// gets its shortcuts after a good install, without a message.
TEST_F(CompletionTest, ShortcutsAreMadeForALauncherThatCannotStartYet) {
    // PATH holds only an empty folder, so no program can be found on it.
    m_env.Set("PATH", m_box.Write("empty-bin/.keep", "").parent_path().string());
    for (const std::string& script : {std::string("MZ\x90\0", 4), std::string("data")}) {
        m_prompt.boxes.clear();
        // Removed so each launcher content has to make the desktop shortcut again.
        fs::remove(m_home / "Desktop/Talvermoor.desktop");
        auto dlg = CompletedDialog(script);
        EXPECT_EQ(m_prompt.boxes, kNoBoxes);
        EXPECT_EQ(ButtonsOf(*dlg), kCompleted);
        EXPECT_TRUE(fs::exists(m_home / "Desktop/Talvermoor.desktop"));
    }
}

TEST_F(CompletionTest, RefusedShortcutsAreReportedInOrderAndRunStaysUsable) {
    // Files where the two folders would have to be.
    fs::remove(m_home / "Desktop");
    // A file where the desktop folder should be.
    m_box.Write("home/Desktop", "a file");
    m_env.Set("XDG_DATA_HOME", m_box.Write("not-a-folder", "a file").string());
    // Only the second runtime package is missing, so one warning with the flags {false, true}.
    fs::remove(m_box.Path() / "prefix/drive_c/windows/system32/d3dx9_31.dll");

    auto dlg = CompletedDialog();
    // Both failures are reported, 114 before 115, and Run stays usable.
    EXPECT_EQ(m_prompt.boxes, (std::vector{Box(114, MB_OK), Box(115, MB_OK)}));
    EXPECT_EQ(m_warning.shown, (std::vector<std::pair<bool, bool>>{{false, true}}));
    EXPECT_EQ(ButtonsOf(*dlg), kCompleted);
    EXPECT_FALSE(fs::exists(KeyFolder()));
}

TEST_F(CompletionTest, RunStartsTheLauncherAndEndsOnlyWhenItWaitsForInput) {
    struct Case {
        const char* label;
        const char* script;  // null: the launcher is removed before Run
        bool ends;
        std::vector<ScriptedPrompt::Box> boxes;
        std::string errorLine;
    };
    // The launcher removed after completion, one that exits at once, and one that stays running.
    // Only the last ends the dialog.
    const Case cases[] = {
        {"gone since", nullptr, false, {Box(113, MB_OK)}, "launcher execute is failed - (2)"},
        {"ends at once",
         "#!/bin/sh\nexit 0\n",
         false,
         {Box(112, MB_OK)},
         "unconfirmed launcher execute"},
        {"waits for input",
         "#!/bin/sh\necho $$ \"$#\" > launcher.pid\nexec sleep 30\n",
         true,
         {},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the previous case's launcher and pid file.
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
        m_prompt.boxes.clear();
        // A null script still installs a launcher, which is then deleted before Run.
        auto dlg = CompletedDialog(c.script != nullptr ? c.script : "#!/bin/sh\n");
        ASSERT_EQ(m_prompt.boxes, kNoBoxes);
        if (c.script == nullptr) {
            fs::remove(Launcher());
        }

        dlg->Click(IDC_RUN);
        EXPECT_TRUE(HasLogLine(m_home, "INFO", "launcher execute"));
        if (c.script != nullptr) {
            // The window is not held while the launcher comes up.
            EXPECT_TRUE(dlg->IsWaitingForLauncher());
            EXPECT_FALSE(dlg->IsItemEnabled(IDC_RUN));
            // Waits up to 5 s for the dialog to decide whether the launcher came up.
            EXPECT_TRUE(WaitUntil([&] { return !dlg->IsWaitingForLauncher(); }, 5000));
        }
        EXPECT_EQ(m_prompt.boxes, c.boxes);
        if (c.ends) {
            EXPECT_FALSE(dlg->isVisible());
            EXPECT_EQ(dlg->result(), QDialog::Rejected);
            // Started in the install folder without arguments; it is ours to end.
            ASSERT_TRUE(WaitUntil([&] { return fs::exists(m_folder / "launcher.pid"); }, 5000));
            int pid = 0;
            int argc = -1;
            // The file holds the pid and then the argument count.
            std::istringstream(ReadFileBytes(m_folder / "launcher.pid")) >> pid >> argc;
            EXPECT_EQ(argc, 0);
            ASSERT_GT(pid, 1);
            // Ends the sleeping launcher so it does not outlive the test.
            EXPECT_EQ(::kill(pid, SIGKILL), 0);
            ::waitpid(pid, nullptr, 0);
        } else {
            EXPECT_TRUE(dlg->isVisible());
            EXPECT_EQ(ButtonsOf(*dlg), kCompleted);
            EXPECT_TRUE(HasLogLine(m_home, "ERROR", c.errorLine));
        }
    }
}

// ---- A whole run against nginx ----

TEST_F(InstallerDialogTest, RunDownloadsEverythingFromNginxAndHandsOverToTheLauncher) {
    // An empty file, a 3 MiB + 17 byte file and nested folders, all served by nginx.
    const std::vector<FileSpec> files = {
        {"QXLauncher.exe", "#!/bin/sh\necho $$ > launcher.pid\nexec sleep 30\n"},
        {"data/maps/region1.map", MakeBytes(300 * 1024, 1)},
        {"data/empty.cfg", ""},
        {"bin/big.pak", MakeBytes(3 * 1024 * 1024 + 17, 2)},
        {"README.txt", "Talvermoor\n"},
    };
    Sandbox docRoot;
    for (const FileSpec& file : files) {
        docRoot.Write("client/" + file.name, file.bytes);
    }
    NginxServer nginx(docRoot.Path());
    ASSERT_TRUE(nginx.Start());
    // Written after the server starts, since the file URL needs its base address.
    docRoot.Write("filelist.json", ListJson("2023.08.14.01", nginx.BaseUrl() + "client/", files));
    m_env.Set("QUELLBRIDGER_FILE_LIST_URL", nginx.BaseUrl() + "filelist.json");

    // No free space is pinned, so the real query of the sandbox's disk is used.
    auto dlg = MakeDialog();
    ASSERT_TRUE(dlg->OnInitDialog());
    dlg->show();
    const fs::path folder = dlg->GetItemText(IDC_INSTALL_PATH);
    dlg->Click(IDC_START);
    ASSERT_TRUE(WaitUntil([&] { return !dlg->IsDownloading(); }, 20000));
    EXPECT_EQ(m_prompt.boxes, kNoBoxes);
    EXPECT_EQ(ButtonsOf(*dlg), kCompleted);
    for (const FileSpec& file : files) {
        EXPECT_EQ(Md5Hex(ReadFileBytes(folder / file.name)), Md5Hex(file.bytes)) << file.name;
    }
    EXPECT_EQ(dlg->GetBarPos(IDC_TOTAL_PROGRESS), 100);
    // After a full run the total done and total size labels show the same text.
    EXPECT_EQ(dlg->GetItemText(IDC_TOTAL_DONE), dlg->GetItemText(IDC_TOTAL_SIZE));
    for (const char* line : {"file download start", "total download is succeeded"}) {
        EXPECT_TRUE(HasLogLine(m_home, "INFO", line)) << line;
    }
    EXPECT_FALSE(fs::exists(KeyFolder()));

    dlg->Click(IDC_RUN);
    ASSERT_TRUE(WaitUntil([&] { return !dlg->isVisible(); }, 5000));
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(folder / "launcher.pid"); }, 5000));
    // The sleeping launcher's pid, ended below like in the Run cases.
    const int pid = std::stoi(ReadFileBytes(folder / "launcher.pid"));
    ASSERT_GT(pid, 1);
    EXPECT_EQ(::kill(pid, SIGKILL), 0);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace
