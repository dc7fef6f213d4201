// The installer session on a fake view, clock, disk and shell: session start with each of its
// messages, the Start checks, Stop and Close, the end of a run, completion and the launcher.
// The worker is real; its files come from a loopback port that refuses connections.
#include "core/installer_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/control_ids.h"
#include "core/user_prompt.h"
#include "core_fakes.h"
#include "download/list/piece_map.h"
#include "download/net/list_fetch.h"
#include "download/signature/minisign.h"
#include "download/worker/download_queue.h"
#include "download/worker/download_thread.h"
#include "platform/message_id.h"
#include "platform/string_table.h"
#include "support/button_states.h"
#include "support/closed_port.h"
#include "support/log_capture.h"
#include "support/sandbox.h"
#include "support/test_data.h"
#include "support/test_list.h"
#include "support/test_signer.h"

namespace {

// A typed empty vector, so that EXPECT_EQ can compare it with m_view.messages.
const std::vector<ShownMessage> kNone;

// Member order matters: m_queue, m_view and m_system are declared before m_session, so the
// session, which holds the queue's address and services that capture m_system, is destroyed first.
// m_box precedes m_log because m_log uses its path.
class SessionTest : public ::testing::Test {
protected:
    // Hooks the view's TakeQueuedRecords to Drain, so whenever the session asks the view for
    // queued records they are handed back at once. The proposed folder gets 1 TiB (1 << 40) free,
    // so space checks pass unless a case lowers it.
    SessionTest() {
        m_view.takeQueued = [this] { Drain(); };
        m_folder = (m_box.Path() / "game").string();
        m_system.proposedFolder = m_folder;
        m_system.freeBytes[m_folder] = uint64_t{1} << 40;
    }

    CInstallerSession& Make() {
        // A session of an earlier case may have left its worker's records behind.
        m_session.reset();
        CDownloadQueue::Record stale;
        // A zero wait makes Take return as soon as the queue is empty, discarding stale records.
        while (m_queue.Take(stale, std::chrono::milliseconds(0))) {
        }
        m_session = std::make_unique<CInstallerSession>(m_view, &m_queue, m_system.Services());
        m_session->SetHttpTimeouts(HttpTimeouts{2000, 5});
        return *m_session;
    }

    // A session past its start with the list of files, whose files are never reachable.
    CInstallerSession& Ready(const std::vector<TestFile>& files) {
        // The list's files point at a port that refuses connections, so any transfer the worker
        // tries fails. The list URL only feeds the fake fetch, which records it and returns
        // listText.
        m_system.listText = ListDocument(MakeList(m_closed.BaseUrl(), files));
        CInstallerSession& session = Make();
        // Open, ProposeInstallFolder and CreateWorker run in this order; a failure in any step
        // shows as an unexpected message.
        EXPECT_EQ(session.Open("http://127.0.0.1:1/filelist.json"), SessionStart::Ready);
        session.ProposeInstallFolder();
        EXPECT_TRUE(session.CreateWorker());
        EXPECT_EQ(m_view.messages, kNone);
        return session;
    }

    // Hands the session every record the worker queued, as a view does.
    void Drain() {
        CDownloadQueue::Record record;
        while (m_queue.Take(record, std::chrono::milliseconds(0))) {
            m_session->Take(std::move(record));
        }
    }

    // Waits for the worker's thread to end, then hands over what it posted.
    void EndOfRun() {
        ASSERT_NE(m_session->Worker(), nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!m_session->Worker()->HasEnded() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(m_session->Worker()->HasEnded());
        Drain();
    }

    // Returns the Start, Stop, Change path and Run states, in that order, for comparison with the
    // kReady-style sets.
    Buttons ButtonsShown() const {
        // Close is never switched off.
        EXPECT_TRUE(m_view.IsEnabled(IDC_CLOSE));
        EXPECT_TRUE(m_view.IsEnabled(IDC_CLOSE_BOX));
        return {m_view.IsEnabled(IDC_START), m_view.IsEnabled(IDC_STOP),
                m_view.IsEnabled(IDC_CHANGE_PATH), m_view.IsEnabled(IDC_RUN)};
    }

    // Matches whole lines only.
    bool Logged(const std::string& line) const {
        for (const std::string& l : m_log.Lines()) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }

    Sandbox m_box;
    LogCapture m_log{m_box.Path() / "log"};
    ClosedPort m_closed;
    FakeView m_view;
    FakeSystem m_system;
    std::string m_folder;
    CDownloadQueue m_queue;
    std::unique_ptr<CInstallerSession> m_session;
};

// ---- Session start ----

TEST_F(SessionTest, SessionStartShowsOneMessagePerFailure) {
    const std::vector<TestFile> one = {{"a.bin", "abc"}};
    CFileList oldVersion = MakeList("http://127.0.0.1:1/", one);
    oldVersion.Version = "2023.8.14.1";
    // The entry "../outside.bin" would land outside the install folder.
    const std::string unsafe =
        ListDocument(MakeList("http://127.0.0.1:1/", {{"a.bin", "abc"}, {"../outside.bin", "x"}}));
    CFileList stale = MakeList("http://127.0.0.1:1/", one);
    // TotalSize is set to 1, below the 3 bytes the files add up to.
    stale.TotalSize = 1;
    const std::string staleTotal = ListDocument(stale);
    struct Case {
        const char* label;
        uint32_t code;
        std::string text;
        bool interrupted;
        SessionStart result;
        std::vector<ShownMessage> messages;
    };
    // A non-zero fetch code shows 104 with that code, unless the running flag is already false, in
    // which case the start ends as Interrupted with no message. Bad JSON and the unsafe entry show
    // 105; an empty object and the old version show 122.
    const Case cases[] = {
        {"not found",
         404,
         "",
         false,
         SessionStart::Failed,
         {{104, LoadFormatString(104, 404L), MB_ICONERROR}}},
        {"body cut short",
         18,
         "",
         false,
         SessionStart::Failed,
         {{104, LoadFormatString(104, 18L), MB_ICONERROR}}},
        {"fetch stopped from outside", 42, "", true, SessionStart::Interrupted, {}},
        {"not JSON",
         0,
         "{\"Version\": ",
         false,
         SessionStart::Failed,
         {Message(105, MB_ICONERROR)}},
        {"entry leaving the folder",
         0,
         unsafe,
         false,
         SessionStart::Failed,
         {Message(105, MB_ICONERROR)}},
        {"empty object", 0, "{}", false, SessionStart::Failed, {Message(122, MB_OK)}},
        {"version without leading zeros",
         0,
         ListDocument(oldVersion),
         false,
         SessionStart::Failed,
         {Message(122, MB_OK)}},
        {"a good list",
         0,
         ListDocument(MakeList("http://127.0.0.1:1/", one)),
         false,
         SessionStart::Ready,
         {}},
        {"a stale TotalSize below the sum", 0, staleTotal, false, SessionStart::Ready, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_view.messages.clear();
        m_system.fetchedUrls.clear();
        m_system.fetchCode = c.code;
        m_system.listText = c.text;
        // The flag is false only for the interrupted case and is handed to Open.
        const std::atomic<bool> running{!c.interrupted};
        CInstallerSession& session = Make();
        EXPECT_EQ(session.Open("http://127.0.0.1:1/list.json", &running), c.result);
        EXPECT_EQ(m_view.messages, c.messages);
        // The list URL is fetched exactly once in every case, including every failure.
        EXPECT_EQ(m_system.fetchedUrls, std::vector<std::string>{"http://127.0.0.1:1/list.json"});
        EXPECT_EQ(session.Worker(), nullptr);
        // Start has nothing to start before the worker exists.
        EXPECT_EQ(session.Start(), StartOutcome::NoWorker);
        if (c.result == SessionStart::Ready) {
            // The labels go by the sum of the sizes, whatever TotalSize says.
            EXPECT_EQ(session.Progress().Texts().totalSize, "3 Bytes");
            EXPECT_EQ(session.Progress().Texts().requiredSize, "3 Bytes");
        }
    }
}

// With a trusted key the signature is fetched and checked before the list is read: each
// refusal shows 134, says why in the log and the failure detail, and records nothing; a key
// that cannot be read refuses before anything is fetched.
// A list that names a piece map gets it fetched from beside its files and handed to the
// worker; a map that cannot be had or is not the list's is logged and left out, and the files
// are then checked by MD5 alone.
TEST_F(SessionTest, PieceMapIsFetchedWithTheListAndLeftOutWhenItIsNotTheLists) {
    // The log reports pieces of 65536 bytes, so the 70000-byte file spans two pieces.
    const std::string bytes = MakeBytes(70000, 3);
    CFileList list = MakeList("http://127.0.0.1:1/game/", {{"a.bin", bytes}});
    const std::string plain = ListDocument(list);
    // AddPieceMap makes the list name a map and returns the map's text, so plain is captured
    // before it and withPieces after.
    const std::string map = AddPieceMap(list, {{"a.bin", bytes}}, MIN_PIECE_SIZE);
    const std::string withPieces = ListDocument(list);
    list.Mirrors = {"http://127.0.0.1:2/cdn/"};
    const std::string withMirror = ListDocument(list);
    // The map is expected beside the files, at the same base as a.bin, and at the same path under
    // the mirror's base.
    const std::string mapUrl = "http://127.0.0.1:1/game/filelist.pieces";
    const std::string mirrorMapUrl = "http://127.0.0.1:2/cdn/filelist.pieces";
    using Answers = std::map<std::string, std::pair<uint32_t, std::string>>;
    struct Case {
        const char* label;
        std::string list;
        Answers answers;
        bool used;
        std::vector<std::string> logged;
    };
    // "another map" appends one byte and is caught by its size: 105 bytes, not 104. In the mirror
    // case the list's server answers 503, and the map is then taken from the mirror.
    const Case cases[] = {
        {"no map named", plain, {{mapUrl, {0, map}}}, false, {}},
        {"the list's map",
         withPieces,
         {{mapUrl, {0, map}}},
         true,
         {"piece map read - 1 files, pieces of 65536 bytes"}},
        {"not found",
         withPieces,
         {{mapUrl, {404, ""}}},
         false,
         {"piece map is not used - " + mapUrl + " (404): "}},
        {"another map",
         withPieces,
         {{mapUrl, {0, map + "x"}}},
         false,
         {"piece map is not used - " + mapUrl + ": piece map is 105 bytes, not 104"}},
        {"from a mirror when the list's server has none",
         withMirror,
         {{mapUrl, {503, ""}}, {mirrorMapUrl, {0, map}}},
         true,
         {"piece map is not used - " + mapUrl + " (503): ",
          "piece map read - 1 files, pieces of 65536 bytes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_system.fetchedUrls.clear();
        m_system.listText = c.list;
        // URLs without an entry fall back to pieceMapCode's 404.
        m_system.pieceMapAt = c.answers;
        CInstallerSession& session = Make();
        ASSERT_EQ(session.Open("http://127.0.0.1:1/filelist.json"), SessionStart::Ready);
        EXPECT_EQ(session.PieceMap() != nullptr, c.used);
        EXPECT_EQ(m_view.messages, kNone);
        // One fetch for the list, plus one per answered URL when the list names a map. "no map
        // named" fetches the list alone, even though an answer is scripted.
        EXPECT_EQ(m_system.fetchedUrls.size(), 1 + (c.list == plain ? 0 : c.answers.size()));
        for (const std::string& line : c.logged) {
            EXPECT_TRUE(Logged(line)) << line << "\n" << ::testing::PrintToString(m_log.Lines());
        }
    }
}

TEST_F(SessionTest, SignedListIsCheckedBeforeItIsRead) {
    const std::string url = "http://127.0.0.1:1/filelist.json";
    const std::string signatureUrl = url + ".minisig";
    // A fixed wall clock. The signature's timestamp is 100 seconds before it, in the "timestamp:"
    // form given to the signer.
    const int64_t now = 1'750'000'000;
    const TestSigner signer;
    const TestSigner other;
    const std::string keyId = MinisignKeyIdText(signer.KeyId());
    const std::string keyFile = m_box.Write("trusted.pub", signer.PublicKeyFile()).string();
    const std::string list = ListDocument(MakeList("http://127.0.0.1:1/", {{"a.bin", "abc"}}));
    CFileList newer = MakeList("http://127.0.0.1:1/", {{"a.bin", "abc"}});
    newer.Version = "2024.01.01.01";
    const std::string stamp = "timestamp:" + std::to_string(now - 100);
    struct Case {
        const char* label;
        std::string keyFile;
        std::string list;
        uint32_t signatureCode;
        std::string signature;
        std::optional<int64_t> accepted;  // the newest taken before
        SessionStart result;
        int message;      // 0 for none
        std::string why;  // in the failure detail and the log; empty when taken
        std::vector<std::string> fetched;
    };
    const std::vector<std::string> both = {url, signatureUrl};
    // The timestamp rules, traced: accepted now-100 equals the signed time and is taken; accepted
    // now-99 is newer and refuses. "expires" at now-1 has already passed. An unreadable key file
    // refuses before anything is fetched. A signed list can still be refused for its version (122)
    // or for not being a list (105), with no failure detail.
    const Case cases[] = {
        {"signed", keyFile, list, 0, signer.Sign(list, stamp), std::nullopt, SessionStart::Ready, 0,
         "", both},
        {"the same list again", keyFile, list, 0, signer.Sign(list, stamp), now - 100,
         SessionStart::Ready, 0, "", both},
        {"no signature", keyFile, list, 404, "", std::nullopt, SessionStart::Failed, 134,
         "no signature at " + signatureUrl + " (404)", both},
        {"empty signature", keyFile, list, 0, "", std::nullopt, SessionStart::Failed, 134,
         "is empty", both},
        {"changed after signing", keyFile, list + " ", 0, signer.Sign(list, stamp), std::nullopt,
         SessionStart::Failed, 134, "not the one signed", both},
        {"another key", keyFile, list, 0, other.Sign(list, stamp), std::nullopt,
         SessionStart::Failed, 134, "signed by key " + MinisignKeyIdText(other.KeyId()), both},
        {"expired", keyFile, list, 0,
         signer.Sign(list, stamp + " expires:" + std::to_string(now - 1)), std::nullopt,
         SessionStart::Failed, 134, "expired", both},
        {"older than the last taken", keyFile, list, 0, signer.Sign(list, stamp), now - 99,
         SessionStart::Failed, 134, "before the one accepted", both},
        {"key file missing",
         keyFile + ".gone",
         list,
         0,
         "",
         std::nullopt,
         SessionStart::Failed,
         134,
         "No such file",
         {}},
        {"key file not a key",
         m_box.Write("list.json", list).string(),
         list,
         0,
         "",
         std::nullopt,
         SessionStart::Failed,
         134,
         "a public key has 2 lines",
         {}},
        // Signed, but not taken: the bar stays where it was.
        {"signed list for another version", keyFile, ListDocument(newer), 0,
         signer.Sign(ListDocument(newer), stamp), std::nullopt, SessionStart::Failed, 122, "",
         both},
        {"signed text that is no list", keyFile, "{\"Version\": ", 0,
         signer.Sign("{\"Version\": ", stamp), std::nullopt, SessionStart::Failed, 105, "", both},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_view.messages.clear();
        m_system.fetchedUrls.clear();
        m_system.recordedTimes.clear();
        m_system.acceptedTimes.clear();
        m_system.trustedKeyFile = c.keyFile;
        m_system.listText = c.list;
        m_system.signatureCode = c.signatureCode;
        m_system.signatureText = c.signature;
        m_system.wallClock = now;
        if (c.accepted) {
            // Keyed "KEYID URL", matching the fake's lookup.
            m_system.acceptedTimes[keyId + " " + url] = *c.accepted;
        }
        // The line count is saved so the last log line can be tied to this case.
        const size_t logged = m_log.Lines().size();
        CInstallerSession& session = Make();
        EXPECT_EQ(session.Open(url), c.result);
        EXPECT_EQ(m_system.fetchedUrls, c.fetched);
        if (c.message == 0) {
            EXPECT_EQ(m_view.messages, kNone);
            // The same list again leaves the record as it is.
            const std::vector<std::string> record = {keyId + " " + std::to_string(now - 100) + " " +
                                                     url};
            EXPECT_EQ(m_system.recordedTimes, c.accepted ? std::vector<std::string>{} : record);
            EXPECT_TRUE(Logged("file list signature verified - key " + keyId + ", timestamp " +
                               std::to_string(now - 100)));
            continue;
        }
        // 122 is shown with MB_OK; every other refusal uses MB_ICONERROR.
        EXPECT_EQ(m_view.messages, std::vector<ShownMessage>{Message(
                                       c.message, c.message == 122 ? MB_OK : MB_ICONERROR)});
        EXPECT_TRUE(m_system.recordedTimes.empty());
        EXPECT_EQ(session.Worker(), nullptr);
        // The reason must appear both in FailureDetail and in the last log line.
        if (!c.why.empty()) {
            EXPECT_NE(session.FailureDetail().find(c.why), std::string::npos)
                << session.FailureDetail();
            const std::vector<std::string> lines = m_log.Lines();
            ASSERT_GT(lines.size(), logged);
            EXPECT_NE(lines.back().find(c.why), std::string::npos) << lines.back();
        }
    }
    EXPECT_EQ(LoadFormatString(134), "Failed to verify the file list.\nPlease try again later.");
}

// A stop while the signature is on its way ends the start quietly, as one during the list's.
TEST_F(SessionTest, AStopDuringTheSignatureFetchEndsWithoutAMessage) {
    const TestSigner signer;
    m_system.trustedKeyFile = m_box.Write("trusted.pub", signer.PublicKeyFile()).string();
    m_system.listText = ListDocument(MakeList("http://127.0.0.1:1/", {{"a.bin", "abc"}}));
    // Code 42 alone would fail with 134. With running false, the start ends as Interrupted with no
    // message and no record.
    m_system.signatureCode = 42;
    const std::atomic<bool> running{false};
    EXPECT_EQ(Make().Open("http://127.0.0.1:1/filelist.json", &running), SessionStart::Interrupted);
    EXPECT_EQ(m_view.messages, kNone);
    EXPECT_TRUE(m_system.recordedTimes.empty());
}

TEST_F(SessionTest, SessionStartFillsTheLabelsAndEntersReady) {
    // 1536 bytes show as "1.50 KB"; 1536 + 512 = 2048 show as "2.00 KB"; 5 << 20 free bytes show
    // as "5.00 MB". The first file's name and size fill the file labels.
    std::vector<TestFile> files = {{"data/region0.map", MakeBytes(1536, 7)},
                                   {"b.bin", MakeBytes(512, 8)}};
    m_system.freeBytes[m_folder] = 5u << 20;
    CInstallerSession& session = Ready(files);
    const std::pair<int, std::string> labels[] = {
        {IDC_FILE_NAME, "data/region0.map"}, {IDC_FILE_SIZE, "1.50 KB"},
        {IDC_SPEED, "0 Bytes/sec"},          {IDC_FILE_DONE, "0 Bytes"},
        {IDC_FILE_SIZE_RIGHT, "1.50 KB"},    {IDC_TIME_ELAPSED, "00:00:00"},
        {IDC_TIME_LEFT, "00:00:00"},         {IDC_TOTAL_DONE, "0 Bytes"},
        {IDC_TOTAL_SIZE, "2.00 KB"},         {IDC_REQUIRED_SPACE, "2.00 KB"},
        {IDC_AVAILABLE_SPACE, "5.00 MB"},    {IDC_INSTALL_PATH, m_folder},
    };
    for (const auto& [id, text] : labels) {
        EXPECT_EQ(m_view.GetItemText(id), text) << "label " << id;
    }
    EXPECT_EQ(ButtonsShown(), kReady);
    EXPECT_EQ(session.State(), RunState::Ready);
    ASSERT_NE(session.Worker(), nullptr);
    EXPECT_EQ(session.Worker()->InstallFolder(), m_folder);
    EXPECT_FALSE(session.Worker()->IsRunning());
    EXPECT_TRUE(Logged("download thread create success"));
    // No timer runs before Start.
    EXPECT_TRUE(m_view.timers.empty());
}

// ---- Start ----

// A command-line run killed after making a file's folders but before opening any file leaves
// only the list's folders: the next run takes the folder; one more entry, or the window, does
// not.
TEST_F(SessionTest, CommandLineTakesAFolderHoldingOnlyTheListsFolders) {
    const std::vector<TestFile> files = {{"data/maps/a.map", MakeBytes(3000, 1)},
                                         {"data/b.pak", MakeBytes(1000, 2)},
                                         {"c.bin", MakeBytes(10, 3)}};
    // Command-line checks accept a folder holding listed files and keep the folder out of the
    // store.
    StartChecks cli;
    cli.acceptListedFiles = true;
    cli.rememberFolder = false;
    struct Case {
        const char* label;
        long entries;
        StartChecks checks;
        StartOutcome outcome;
    };
    // With entries 1 and the only existing path being data, which every nested file lives under,
    // the command line takes the folder. Two entries, or the window's default checks, refuse it.
    for (const Case& c : {Case{"only the list's folder", 1, cli, StartOutcome::Started},
                          Case{"and something else", 2, cli, StartOutcome::FolderRefused},
                          Case{"in the window", 1, StartChecks{}, StartOutcome::FolderRefused}}) {
        SCOPED_TRACE(c.label);
        // Assigning a fresh FakeView drops takeQueued, so the hook is set again.
        m_view = FakeView();
        m_view.takeQueued = [this] { Drain(); };
        m_system.freeBytes[m_folder] = 1 << 20;
        m_system.folderEntries[m_folder] = c.entries;
        m_system.savedFolder.reset();
        m_system.files = {m_folder + "/data"};
        EXPECT_EQ(Ready(files).Start(c.checks), c.outcome);
    }
}

TEST_F(SessionTest, StartChecksSpaceThenTheFolder) {
    const std::vector<TestFile> files = {{"a.bin", MakeBytes(3000, 1)},
                                         {"b.bin", MakeBytes(1000, 2)}};
    struct Case {
        const char* label;
        uint64_t freeBytes;
        long entries;  // of the folder; -1 when it cannot be listed
        bool saved;    // the folder is the remembered one
        bool listedFile;
        StartChecks checks;
        StartOutcome outcome;
        uint64_t present = 0;  // bytes of the listed files already there
    };
    StartChecks cli;
    cli.acceptListedFiles = true;
    cli.rememberFolder = false;
    StartChecks yes = cli;
    yes.acceptAnyFolder = true;
    // The files total 4000 bytes. Free space must exceed what is missing: 4000 refuses and 4001
    // starts. Space is checked before the folder. With 3000 bytes present, 1000 are missing, so
    // 1001 starts and 1000 refuses. With all 4000 present, even 0 free starts.
    const Case cases[] = {
        // With nothing there, the whole total is wanted: free space equal to it is not enough.
        {"free space equal to the total", 4000, 0, false, false, {}, StartOutcome::NoSpace},
        {"one byte short", 3999, 0, false, false, {}, StartOutcome::NoSpace},
        {"full and not empty: space first", 4000, 3, false, false, {}, StartOutcome::NoSpace},
        {"one byte more, empty folder", 4001, 0, false, false, {}, StartOutcome::Started},
        {"other files", 1 << 20, 1, false, false, {}, StartOutcome::FolderRefused},
        {"cannot be listed", 1 << 20, -1, false, false, {}, StartOutcome::FolderUnreadable},
        {"command line, cannot be listed", 1 << 20, -1, false, false, cli,
         StartOutcome::FolderUnreadable},
        {"the remembered folder with its partial files",
         1 << 20,
         5,
         true,
         false,
         {},
         StartOutcome::Started},
        // The window wants an empty folder even when it holds listed files.
        {"window, listed files", 1 << 20, 2, false, true, {}, StartOutcome::FolderRefused},
        {"command line, listed files", 1 << 20, 2, false, true, cli, StartOutcome::Started},
        {"command line, other files", 1 << 20, 2, false, false, cli, StartOutcome::FolderRefused},
        {"command line, --yes", 1 << 20, 2, false, false, yes, StartOutcome::Started},
        {"command line, --yes, full", 100, 2, false, false, yes, StartOutcome::NoSpace},
        // Only what is missing needs room: a resume or a repair on a fuller disk goes ahead.
        {"resume with room for the rest", 1001, 5, true, true, {}, StartOutcome::Started, 3000},
        {"resume without room for the rest", 1000, 5, true, true, {}, StartOutcome::NoSpace, 3000},
        {"command line, complete, disk full", 0, 2, false, true, cli, StartOutcome::Started, 4000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_view = FakeView();
        m_view.takeQueued = [this] { Drain(); };
        m_system.freeBytes[m_folder] = c.freeBytes;
        m_system.folderEntries[m_folder] = c.entries;
        m_system.savedFolder.reset();
        if (c.saved) {
            m_system.savedFolder = m_folder;
        }
        m_system.savedFolders.clear();
        m_system.files.clear();
        m_system.presentBytes = c.present;
        // b.bin is a listed file, so the folder's entries then include listed ones.
        if (c.listedFile) {
            m_system.files.insert(m_folder + "/b.bin");
        }
        CInstallerSession& session = Ready(files);

        EXPECT_EQ(session.Start(c.checks), c.outcome);
        // A start shows nothing, switches the buttons, sets the elapsed timer and saves the folder
        // only when rememberFolder is set.
        switch (c.outcome) {
            case StartOutcome::Started:
                EXPECT_EQ(m_view.messages, kNone);
                EXPECT_EQ(ButtonsShown(), kDownloading);
                EXPECT_EQ(session.State(), RunState::Downloading);
                EXPECT_EQ(m_view.timers.count(ELAPSED_TIMER_ID), 1u);
                EXPECT_TRUE(Logged("file download start"));
                // Remembered for a later resume, unless the front end keeps out of the store.
                if (c.checks.rememberFolder) {
                    EXPECT_EQ(m_system.savedFolders, std::vector<std::string>{m_folder});
                } else {
                    EXPECT_TRUE(m_system.savedFolders.empty());
                }
                break;
            default:
                // Each refusal maps to one MB_OK message: 108 for space, 133 for an unreadable
                // folder, 124 for anything else.
                EXPECT_EQ(m_view.messages,
                          std::vector{Message(c.outcome == StartOutcome::NoSpace            ? 108
                                              : c.outcome == StartOutcome::FolderUnreadable ? 133
                                                                                            : 124,
                                              MB_OK)});
                EXPECT_EQ(ButtonsShown(), kReady);
                EXPECT_FALSE(session.Worker()->IsRunning());
                EXPECT_TRUE(m_system.savedFolders.empty());
                EXPECT_TRUE(m_view.timers.empty());
                break;
        }
        // Ending the session here also ends any started worker before the next case.
        m_session.reset();
    }
}

TEST_F(SessionTest, RunMovesThroughStopFailureAndTheLabelsFollowTheRecords) {
    CInstallerSession& session = Ready({{"a.bin", MakeBytes(3000, 1)}});
    ASSERT_EQ(session.Start(), StartOutcome::Started);
    // Each tick adds one second, so 61 ticks show 00:01:01.
    for (int i = 0; i < 61; ++i) {
        session.OnTimer(ELAPSED_TIMER_ID);
    }
    EXPECT_EQ(m_view.GetItemText(IDC_TIME_ELAPSED), "00:01:01");

    // What the model says is what the view shows.
    DownloadProgress record;
    record.nFileIndex = 0;
    record.dwStartTime = 1000;
    record.nFileTotal = 3000;
    record.nFileDone = 1500;
    m_system.now = 2000;
    session.OnProgress(record);
    const ProgressTexts& texts = session.Progress().Texts();
    EXPECT_EQ(m_view.GetItemText(IDC_FILE_DONE), texts.fileDone);
    EXPECT_EQ(m_view.GetItemText(IDC_SPEED), "1.46 KB/sec");
    EXPECT_EQ(m_view.GetItemText(IDC_TIME_LEFT), "00:00:01");
    EXPECT_EQ(m_view.GetItemText(IDC_TOTAL_DONE), "1.46 KB");
    EXPECT_EQ(m_view.bars[IDC_FILE_PROGRESS], 50);
    EXPECT_EQ(m_view.bars[IDC_TOTAL_PROGRESS], 50);

    // No keeps the run going; the question is 109 with No as the default button.
    m_view.answers = {IDNO};
    EXPECT_FALSE(session.OnStopCommand());
    EXPECT_EQ(m_view.messages, std::vector{Message(109, MB_YESNO | MB_DEFBUTTON2)});
    EXPECT_EQ(session.State(), RunState::Downloading);
    EXPECT_FALSE(Logged("file download stop"));

    // Yes stops the run and kills the timer but keeps the elapsed label.
    m_view.answers = {IDYES};
    EXPECT_TRUE(session.OnStopCommand());
    EXPECT_EQ(session.State(), RunState::Stopped);
    EXPECT_EQ(ButtonsShown(), kStopped);
    EXPECT_EQ(m_view.timers.count(ELAPSED_TIMER_ID), 0u);
    EXPECT_TRUE(Logged("file download stop"));
    EXPECT_EQ(m_view.GetItemText(IDC_TIME_ELAPSED), "00:01:01");
    // The stopped run's own end record shows nothing, whatever it says.
    EndOfRun();
    DownloadResult failed;
    failed.szMessage = "late";
    session.OnFinished(&failed);
    EXPECT_EQ(m_view.messages.size(), 2u);
    EXPECT_EQ(session.State(), RunState::Stopped);

    // The next run fails (the file server refuses): the worker's text, Start usable again.
    ASSERT_EQ(session.Start(), StartOutcome::Started);
    session.OnTimer(ELAPSED_TIMER_ID);
    EXPECT_EQ(m_view.GetItemText(IDC_TIME_ELAPSED), "00:00:01");
    EndOfRun();
    EXPECT_EQ(session.State(), RunState::Failed);
    EXPECT_EQ(ButtonsShown(), kFailed);
    ASSERT_EQ(m_view.messages.size(), 3u);
    // The refused transfer ends the run; the worker's text is string 104 formatted with code 7 and
    // shown with id 0.
    EXPECT_EQ(m_view.messages.back(), (ShownMessage{0, LoadFormatString(104, 7L), MB_OK}));
    EXPECT_EQ(m_view.timers.count(ELAPSED_TIMER_ID), 0u);

    // A start after a failure goes on counting.
    ASSERT_EQ(session.Start(), StartOutcome::Started);
    session.OnTimer(ELAPSED_TIMER_ID);
    EXPECT_EQ(m_view.GetItemText(IDC_TIME_ELAPSED), "00:00:02");
    // Stop asks nothing, so the message count stays at 3.
    session.Stop();
    EndOfRun();
    EXPECT_EQ(session.State(), RunState::Stopped);
    EXPECT_EQ(m_view.messages.size(), 3u);

    // A missing end record counts as a failure without a text.
    ASSERT_EQ(session.Start(), StartOutcome::Started);
    EndOfRun();
    // A null result is taken as a failure and shows an empty text.
    session.OnFinished(nullptr);
    EXPECT_EQ(session.State(), RunState::Failed);
    EXPECT_EQ(m_view.messages.back(), (ShownMessage{0, "", MB_OK}));
}

TEST_F(SessionTest, CloseAsksFirstAndEndsOnYes) {
    struct Case {
        const char* label;
        bool downloading;
        int answer;
    };
    // When ready, the question is 102 with plain Yes/No; while downloading it is 110 with No as
    // the default.
    const Case cases[] = {
        {"ready, No", false, IDNO},
        {"ready, Yes", false, IDYES},
        {"downloading, No", true, IDNO},
        {"downloading, Yes", true, IDYES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_view = FakeView();
        m_view.takeQueued = [this] { Drain(); };
        CInstallerSession& session = Ready({{"a.bin", "abc"}});
        if (c.downloading) {
            ASSERT_EQ(session.Start(), StartOutcome::Started);
        }
        m_view.answers = {c.answer};
        // Only Yes returns true and calls EndView, once.
        EXPECT_EQ(session.OnCloseCommand(), c.answer == IDYES);
        EXPECT_EQ(m_view.messages,
                  std::vector{Message(c.downloading ? 110 : 102,
                                      c.downloading ? MB_YESNO | MB_DEFBUTTON2 : MB_YESNO)});
        EXPECT_EQ(m_view.ended, c.answer == IDYES ? 1 : 0);
        m_session.reset();
    }
    EXPECT_TRUE(Logged("program close"));
}

// The run can end while Stop's or Close's question is open; a Yes given after that applies to
// nothing: the ended run keeps its state and the window stays.
TEST_F(SessionTest, AQuestionAnsweredAfterTheRunEndedDoesNothing) {
    struct Case {
        const char* label;
        bool close;     // 110, else 109
        bool succeeds;  // the file is already there, else the server refuses
    };
    const Case cases[] = {
        {"stop, success", false, true},
        {"stop, failure", false, false},
        {"close, success", true, true},
        {"close, failure", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_view = FakeView();
        m_view.takeQueued = [this] { Drain(); };
        // For the success cases the file is already in the folder, so the worker finds it
        // complete; otherwise the refused server fails the run.
        const std::string bytes = MakeBytes(3000, 5);
        std::filesystem::remove_all(m_folder);
        if (c.succeeds) {
            m_box.Write("game/a.bin", bytes);
        }
        CInstallerSession& session = Ready({{"a.bin", bytes}});
        ASSERT_EQ(session.Start(), StartOutcome::Started);
        // While the question is open, the hook waits for the worker to end and delivers its
        // records, so the run is over before Yes arrives.
        m_view.whileAsked = [this] { EndOfRun(); };
        m_view.answers = {IDYES};
        const size_t linesBefore = m_log.Lines().size();
        if (c.close) {
            // Yes returns false because there is no longer a run to stop or close.
            EXPECT_FALSE(session.OnCloseCommand());
        } else {
            EXPECT_FALSE(session.OnStopCommand());
        }
        ASSERT_FALSE(m_view.messages.empty());
        EXPECT_EQ(m_view.messages[0], Message(c.close ? 110 : 109, MB_YESNO | MB_DEFBUTTON2));
        EXPECT_EQ(session.State(), c.succeeds ? RunState::Completed : RunState::Failed);
        EXPECT_EQ(ButtonsShown(), c.succeeds ? kCompleted : kFailed);
        EXPECT_EQ(m_view.ended, 0);
        const std::vector<std::string> lines = m_log.Lines();
        // No stop or close line is logged after the question.
        for (size_t i = linesBefore; i < lines.size(); ++i) {
            EXPECT_NE(lines[i], "file download stop");
            EXPECT_NE(lines[i], "program close");
        }
        m_session.reset();
    }
}

// ---- Completion and the launcher ----

TEST_F(SessionTest, CompletionChecksPackagesForgetsTheFolderAndMakesShortcuts) {
    struct Case {
        const char* label;
        bool complete;
        bool shortcutsWork;
        bool directX;
        std::vector<ShownMessage> messages;
        std::vector<std::pair<bool, bool>> warnings;
    };
    const Case cases[] = {
        {"all well", true, true, true, {}, {}},
        {"shortcuts refused, a package missing",
         true,
         false,
         false,
         {Message(114, MB_OK), Message(115, MB_OK)},
         {{false, true}}},
        // The command line completes nothing beyond the files.
        {"without completion", false, false, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_view = FakeView();
        // A saved folder lets the test see whether completion forgets it.
        m_system.savedFolder = m_folder;
        m_system.forgotten = 0;
        m_system.shortcuts.clear();
        m_system.startMenuShortcut = m_system.desktopShortcut = c.shortcutsWork;
        m_system.directX = c.directX;
        CInstallerSession& session = Ready({{"QXLauncher.exe", "#!/bin/sh\n"}});
        // Without completion, no shortcuts, prerequisite checks or forgetting take place; only the
        // state and buttons change.
        session.SetCompletion(c.complete);
        DownloadResult done;
        done.bSucceeded = 1;
        // The success result is fed directly, with no worker run.
        session.OnFinished(&done);
        EXPECT_EQ(session.State(), RunState::Completed);
        EXPECT_EQ(ButtonsShown(), kCompleted);
        EXPECT_EQ(m_view.messages, c.messages);
        EXPECT_EQ(m_view.warnings, c.warnings);
        EXPECT_TRUE(Logged("total download is succeeded"));
        if (c.complete) {
            const std::string launcher = m_folder + "/QXLauncher.exe";
            // The Start menu shortcut is made before the desktop one, both pointing at the
            // launcher inside the install folder.
            EXPECT_EQ(m_system.shortcuts,
                      (std::vector<std::string>{"menu " + launcher, "desktop " + launcher}));
            EXPECT_EQ(m_system.forgotten, 1);
        } else {
            EXPECT_TRUE(m_system.shortcuts.empty());
            EXPECT_EQ(m_system.forgotten, 0);
        }
        m_session.reset();
    }
}

TEST_F(SessionTest, RunWaitsForTheLauncherOnTheViewsTimer) {
    struct Case {
        const char* label;
        int error;
        std::deque<ProcessRunState> states;
        bool ends;
        std::vector<ShownMessage> messages;
        std::string errorLine;
    };
    using S = ProcessRunState;
    // Error 2 shows 113. Busy followed by Ended shows 112. Only two Waiting states in a row count
    // as waiting for input; the Busy between them starts the count over, so four ticks are needed.
    const Case cases[] = {
        {"cannot start", 2, {}, false, {Message(113, MB_OK)}, "launcher execute is failed - (2)"},
        {"ends at once",
         0,
         {S::Busy, S::Ended},
         false,
         {Message(112, MB_OK)},
         "unconfirmed launcher execute"},
        // Asleep twice in a row: it waits for the user. A busy check in between starts over.
        {"waits for input", 0, {S::Waiting, S::Busy, S::Waiting, S::Waiting}, true, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_view = FakeView();
        m_system.launched.clear();
        m_system.launcherError = c.error;
        m_system.launcherStates = c.states;
        CInstallerSession& session = Ready({{"QXLauncher.exe", "#!/bin/sh\n"}});
        DownloadResult done;
        done.bSucceeded = 1;
        session.OnFinished(&done);

        session.OnRunLauncherCommand();
        EXPECT_TRUE(Logged("launcher execute"));
        EXPECT_EQ(m_system.launched,
                  std::vector<std::string>{m_folder + "/QXLauncher.exe in " + m_folder});
        if (c.error == 0) {
            // The view is not held while the launcher comes up.
            EXPECT_TRUE(session.IsWaitingForLauncher());
            EXPECT_EQ(ButtonsShown(), kLaunching);
            EXPECT_EQ(m_view.timers.count(LAUNCHER_TIMER_ID), 1u);
            // A second press while waiting starts nothing.
            session.OnRunLauncherCommand();
            EXPECT_EQ(m_system.launched.size(), 1u);
            // One tick per scripted state. The fake returns Busy once the queue is empty, so the
            // scripted length decides when the wait ends.
            for (size_t i = 0; i < c.states.size(); ++i) {
                EXPECT_EQ(m_view.ended, 0);
                session.OnTimer(LAUNCHER_TIMER_ID);
            }
            EXPECT_FALSE(session.IsWaitingForLauncher());
            EXPECT_EQ(m_view.timers.count(LAUNCHER_TIMER_ID), 0u);
        }
        EXPECT_EQ(m_view.messages, c.messages);
        // Only a launcher seen waiting for input ends the view; otherwise the window stays
        // completed.
        EXPECT_EQ(m_view.ended, c.ends ? 1 : 0);
        if (!c.ends) {
            EXPECT_EQ(ButtonsShown(), kCompleted);
            EXPECT_TRUE(Logged(c.errorLine));
        }
        m_session.reset();
    }
}

// ---- The install folder ----

TEST_F(SessionTest, ChangeFolderShowsTheChoiceWithItsFreeSpaceAndMovesTheWorker) {
    CInstallerSession& session = Ready({{"a.bin", "abc"}});
    const std::string chosen = (m_box.Path() / "elsewhere").string();
    // 3 << 20 bytes show as "3.00 MB".
    m_system.freeBytes[chosen] = 3u << 20;

    m_view.browseResult = BrowseResult::Cancelled;
    session.OnChangeFolderCommand();
    EXPECT_EQ(m_view.GetItemText(IDC_INSTALL_PATH), m_folder);

    // A choice with no filesystem path shows 111 and keeps the label.
    m_view.browseResult = BrowseResult::NoFileSystemPath;
    session.OnChangeFolderCommand();
    EXPECT_EQ(m_view.messages, std::vector{Message(111, MB_OK)});
    EXPECT_EQ(m_view.GetItemText(IDC_INSTALL_PATH), m_folder);

    m_view.browseResult = BrowseResult::Chosen;
    m_view.browseChoice = chosen;
    session.OnChangeFolderCommand();
    EXPECT_EQ(m_view.GetItemText(IDC_INSTALL_PATH), chosen);
    EXPECT_EQ(m_view.GetItemText(IDC_AVAILABLE_SPACE), "3.00 MB");
    // The worker is moved to the new folder along with the label.
    EXPECT_EQ(session.Worker()->InstallFolder(), chosen);
}

// With the services' retry on, a refused connection waits instead of ending the run; the wait
// shows in the file name label until the transfer goes on, and a stop ends the wait at once.
TEST_F(SessionTest, RetryWaitShowsInTheFileNameLabelUntilTheTransferGoesOn) {
    // With retry on, the refused connection turns into a wait instead of ending the run.
    m_system.autoRetry = true;
    CInstallerSession& session = Ready({{"a.bin", "abc"}, {"b.bin", "defg"}});
    ASSERT_TRUE(session.Worker()->AutoRetry());
    ASSERT_EQ(session.Start(), StartOutcome::Started);
    const std::string waiting = "Retrying in 1 s (connection refused)";
    // Polls for up to 10 s, delivering records as they arrive, until the wait text appears.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_view.GetItemText(IDC_FILE_NAME) != waiting &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Drain();
    }
    EXPECT_EQ(m_view.GetItemText(IDC_FILE_NAME), waiting);
    EXPECT_TRUE(session.IsDownloading());

    // The transfer goes on: the name is back.
    DownloadProgress progress;
    progress.nFileIndex = 0;
    progress.dwStartTime = 0;
    progress.nFileTotal = 3;
    progress.nFileDone = 1;
    m_system.now = 1000;
    // The first progress after the wait brings the file name back.
    session.OnProgress(progress);
    EXPECT_EQ(m_view.GetItemText(IDC_FILE_NAME), "a.bin");
    // A checksum mismatch is not a wait the window shows: the name stays.
    DownloadRetry mismatch;
    mismatch.nWaitSeconds = 1;
    mismatch.szReason = "checksum mismatch";
    mismatch.nMismatchTry = 1;
    mismatch.nMismatchTries = 5;
    session.OnRetry(mismatch);
    EXPECT_EQ(m_view.GetItemText(IDC_FILE_NAME), "a.bin");

    // A wait that ends the run shows no longer: the end shows the name.
    DownloadRetry retry;
    retry.nWaitSeconds = 30;
    retry.szReason = "HTTP 503";
    EXPECT_EQ(CInstallerSession::RetryText(retry), "Retrying in 30 s (HTTP 503)");
    session.OnRetry(retry);
    EXPECT_EQ(m_view.GetItemText(IDC_FILE_NAME), "Retrying in 30 s (HTTP 503)");
    // Other transfers post the waiting file's record as it was: still waiting.
    m_system.now = 2000;
    session.OnProgress(progress);
    EXPECT_EQ(m_view.GetItemText(IDC_FILE_NAME), "Retrying in 30 s (HTTP 503)");
    session.OnRetry(retry);
    const auto begin = std::chrono::steady_clock::now();
    // The stop must end the 30 s wait in under 5 s. The run ends as stopped with the name restored
    // and nothing shown.
    session.Stop();
    EndOfRun();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_TRUE(session.IsStopped());
    EXPECT_EQ(m_view.GetItemText(IDC_FILE_NAME), "a.bin");
    EXPECT_EQ(m_view.messages, kNone);
}

// Also where the list came from and how long its answer took, which tells the worker how far
// that server is before its first file.
TEST_F(SessionTest, TheWorkerTakesRetryAndTransfersAtOnceFromTheServices) {
    // Each Ready call replaces the session, so each line checks a fresh worker's defaults: no
    // retry, one job and 0 ms.
    EXPECT_FALSE(Ready({{"a.bin", "abc"}}).Worker()->AutoRetry());
    EXPECT_EQ(Ready({{"a.bin", "abc"}}).Worker()->Jobs(), 1);
    EXPECT_EQ(Ready({{"a.bin", "abc"}}).Worker()->ListAnswerMs(), 0u);
    m_system.autoRetry = true;
    m_system.transferJobs = 7;
    m_system.listAnswerMs = 63;
    // The pointer stays valid because m_session holds this last session until the test ends.
    CDownloadThread* worker = Ready({{"a.bin", "abc"}}).Worker();
    EXPECT_TRUE(worker->AutoRetry());
    EXPECT_EQ(worker->Jobs(), 7);
    EXPECT_EQ(worker->ListUrl(), "http://127.0.0.1:1/filelist.json");
    EXPECT_EQ(worker->ListAnswerMs(), 63u);
}

// The list's URL, its mirrors and the user's, each once, settled when the worker is made; a
// list without mirrors has its URL alone and says nothing of mirrors.
TEST_F(SessionTest, TheWorkerIsMadeWithTheListsAndTheUsersMirrors) {
    EXPECT_EQ(Ready({{"a.bin", "abc"}}).DownloadBases(),
              std::vector<std::string>{m_closed.BaseUrl()});
    for (const std::string& line : m_log.Lines()) {
        EXPECT_EQ(line.find("mirror"), std::string::npos) << line;
    }

    CFileList list = MakeList(m_closed.BaseUrl(), {{"a.bin", "abc"}});
    // The list's second mirror repeats its own base URL.
    list.Mirrors = {"http://m1.example/game/", m_closed.BaseUrl()};
    m_system.listText = ListDocument(list);
    // The first user mirror differs from a list mirror only in the case of its scheme and host,
    // and is dropped as a repeat. The second keeps its credentials and port in the base URL.
    m_system.extraMirrors = {"HTTP://M1.example/game/", "https://u:p@m2.example:8443/game/"};
    CInstallerSession& session = Make();
    ASSERT_EQ(session.Open("http://127.0.0.1:1/filelist.json"), SessionStart::Ready);
    session.ProposeInstallFolder();
    ASSERT_TRUE(session.CreateWorker());
    // Order: the list's base, then its mirrors, then the user's, each kept once.
    EXPECT_EQ(session.DownloadBases(),
              (std::vector<std::string>{m_closed.BaseUrl(), "http://m1.example/game/",
                                        "https://u:p@m2.example:8443/game/"}));
    // The worker's list keeps its Mirrors exactly as written, repeat included.
    EXPECT_EQ(session.Worker()->FileList().Mirrors, list.Mirrors);
    // The log names each base by host, with its port when one is given.
    EXPECT_TRUE(Logged("files served by 3 mirrors: 127.0.0.1:" + std::to_string(m_closed.Port()) +
                       ", m1.example, m2.example:8443"));
}

}  // namespace
