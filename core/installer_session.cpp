/*
 * Runs one install from the front end's thread, talking to the window only through IInstallerView
 * and to the system only through InstallerServices. Open fetches the list, checks its signature
 * when a trusted key is named, parses it, loads an optional piece map and records a newer signed
 * timestamp. CreateWorker then builds the download thread, and Start checks space and folder
 * before starting it. Worker records come back through Take and update the labels, and a finished
 * run leads to completion and the launcher watch on a timer. m_state decides which controls are
 * enabled and how a late end record is read.
 */
#include "core/installer_session.h"

#include <cinttypes>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "core/control_ids.h"
#include "core/user_prompt.h"
#include "download/list/file_url.h"
#include "download/net/list_fetch.h"
#include "download/signature/list_signature.h"
#include "download/worker/download_thread.h"
#include "download/worker/mirror_set.h"
#include "platform/log.h"
#include "platform/message_id.h"
#include "platform/prerequisite.h"
#include "platform/text_format.h"

namespace {

constexpr unsigned kElapsedPeriodMs = 1000;
// With two Waiting checks needed, a launcher that is ready at once ends the view after about 100
// ms.
constexpr unsigned kLauncherCheckMs = 50;

}  // namespace

// Questions the folder rules ask, put through the view.
class CInstallerSession::Prompt : public IUserPrompt {
public:
    explicit Prompt(IInstallerView& view) : m_view(view) {}
    // A free-text question goes to the view with message id 0.
    int MessageBox(const std::string& text, unsigned type) override {
        return m_view.ShowMessage(0, text, type);
    }
    int ShowMessage(int messageId, const std::string& text, unsigned type) override {
        return m_view.ShowMessage(messageId, text, type);
    }

private:
    IInstallerView& m_view;
};

// The folder choice's view of the session: labels through the view, the worker's folder here.
class CInstallerSession::FolderHost : public IInstallFolderHost {
public:
    explicit FolderHost(CInstallerSession& session) : m_session(session) {}
    int MessageBox(const std::string& text, unsigned type) override {
        return m_session.m_view.ShowMessage(0, text, type);
    }
    int ShowMessage(int messageId, const std::string& text, unsigned type) override {
        return m_session.m_view.ShowMessage(messageId, text, type);
    }
    // Reads the same label InstallFolder reads, so the folder dialog and the session never
    // disagree.
    std::string GetInstallFolderText() override {
        return m_session.m_view.GetItemText(IDC_INSTALL_PATH);
    }
    void SetInstallFolderText(const std::string& path) override {
        m_session.m_view.SetItemText(IDC_INSTALL_PATH, path);
    }
    void SetFreeSpaceText(const std::string& text) override {
        m_session.m_view.SetItemText(IDC_AVAILABLE_SPACE, text);
    }
    // Routed through the session so a stopping worker is waited for before its folder changes.
    void SetWorkerInstallFolder(const std::string& path) override {
        m_session.SetWorkerInstallFolder(path);
    }
    BrowseResult BrowseForFolder(const std::string& initialFolder, const std::string& totalSizeText,
                                 std::string& path) override {
        return m_session.m_view.BrowseForFolder(initialFolder, totalSizeText, path);
    }

private:
    CInstallerSession& m_session;
};

CInstallerSession::CInstallerSession(IInstallerView& view, IDownloadNotify* sink,
                                     InstallerServices services)
    : m_view(view), m_pSink(sink), m_services(std::move(services)) {}

CInstallerSession::~CInstallerSession() {
    // Shutdown guards itself, so an earlier explicit call makes this a no-op.
    Shutdown();
}

int CInstallerSession::Show(int messageId, const std::string& text, unsigned type) {
    return m_view.ShowMessage(messageId, text, type);
}

std::string CInstallerSession::InstallFolder() const {
    return m_view.GetItemText(IDC_INSTALL_PATH);
}

void CInstallerSession::Enter(RunState state) {
    m_state = state;
    // Each run control is enabled or disabled from the state table, so entering a state fully sets
    // every control.
    for (const int control : RUN_CONTROLS) {
        m_view.EnableItem(control, IsControlEnabled(state, control));
    }
}

// ---- Session start ----

SessionStart CInstallerSession::Open(const std::string& url, const std::atomic<bool>* running) {
    std::string text;
    m_strFailureDetail.clear();
    // A key that is named but cannot be had refuses every list: nothing is fetched.
    std::optional<MinisignPublicKey> key;
    // An unset service or an empty name leaves key empty, and the list is then taken without a
    // signature.
    if (const std::string keyFile = m_services.trustedKeyFile ? m_services.trustedKeyFile() : "";
        !keyFile.empty()) {
        std::string problem;
        key.emplace();
        // A named key that cannot be read fails the start before any network access, with the
        // reason kept in the failure detail.
        if (!ReadTrustedKeyFile(keyFile, *key, problem)) {
            g_Log.Print(LOG_ERROR, "trusted key is unusable - %s: %s", keyFile.c_str(),
                        problem.c_str());
            m_strFailureDetail = "trusted key " + keyFile + ": " + problem;
            Show(IDS_LIST_NOT_VERIFIED, FormatMessageText(IDS_LIST_NOT_VERIFIED), MB_ICONERROR);
            return SessionStart::Failed;
        }
    }
    if (const uint32_t code = m_services.fetchList(url, text, m_timeouts, m_strFailureDetail);
        code != 0) {
        // When the caller has cleared its running flag, a failed fetch counts as an interruption
        // and no message is shown.
        if (running != nullptr && !running->load()) {
            return SessionStart::Interrupted;
        }
        Show(IDS_SERVER_UNREACHABLE,
             FormatMessageText(IDS_SERVER_UNREACHABLE, static_cast<long>(code)), MB_ICONERROR);
        return SessionStart::Failed;
    }
    // The URL and answer time are handed to the worker later as its list server.
    m_strListUrl = url;
    m_nListAnswerMs = m_services.listAnswerMs ? m_services.listAnswerMs() : 0;
    // The signature is checked before a byte of the list is parsed.
    int64_t signedAt = 0;
    bool newer = false;
    if (key) {
        switch (VerifyListSignature(url, text, *key, running, signedAt, newer)) {
            case SessionStart::Ready:
                break;
            case SessionStart::Interrupted:
                return SessionStart::Interrupted;
            case SessionStart::Failed:
                Show(IDS_LIST_NOT_VERIFIED, FormatMessageText(IDS_LIST_NOT_VERIFIED), MB_ICONERROR);
                return SessionStart::Failed;
        }
    }
    // Parse errors land in the failure detail; the user sees only the generic invalid-list
    // message.
    if (!ReadFileListText(text, m_FileList, &m_strFailureDetail)) {
        Show(IDS_INVALID_FILE_LIST, FormatMessageText(IDS_INVALID_FILE_LIST), MB_ICONERROR);
        return SessionStart::Failed;
    }
    if (!IsInstallerVersion(m_FileList)) {
        Show(IDS_NEW_VERSION, FormatMessageText(IDS_NEW_VERSION), MB_OK);
        return SessionStart::Failed;
    }
    // A piece map that cannot be had never fails the start: LoadPieceMap returns Ready in every
    // case but interruption.
    if (LoadPieceMap(running) == SessionStart::Interrupted) {
        return SessionStart::Interrupted;
    }
    // Only a list that is taken raises the bar for the next one; the same list again leaves
    // the record (and its flush) alone.
    if (newer && m_services.recordListTime) {
        // A record that cannot be written is only logged; the verified list is still used.
        if (const int error =
                m_services.recordListTime(url, MinisignKeyIdText(key->keyId), signedAt);
            error != 0) {
            g_Log.Print(LOG_WARNING, "signed list timestamp is not recorded - (%d)", error);
        }
    }
    m_progress.Reset();
    return SessionStart::Ready;
}

std::vector<std::string> CInstallerSession::FileBases() const {
    // The list's URL, its own mirrors and the extra mirrors combined, in the order CombineBases
    // gives.
    return CMirrorSet::CombineBases(
        m_FileList.URL, m_FileList.Mirrors,
        m_services.extraMirrors ? m_services.extraMirrors() : std::vector<std::string>{});
}

SessionStart CInstallerSession::LoadPieceMap(const std::atomic<bool>* running) {
    m_pieceMap.reset();
    // Without a piece size or a fetcher the session runs with no map.
    if (m_FileList.PieceSize == 0 || !m_services.fetchPieceMap) {
        return SessionStart::Ready;
    }
    // Every address that serves the files serves the map beside them: the first that gives
    // the list's map is taken.
    for (const std::string& base : FileBases()) {
        const std::string url = MakeFileUrl(base, m_FileList.PieceMap);
        std::string bytes;
        std::string detail;
        // ExpectedBytes bounds the fetch to the size a map for this list must have.
        if (const uint32_t code = m_services.fetchPieceMap(
                url, CPieceMap::ExpectedBytes(m_FileList), bytes, m_timeouts, detail);
            code != 0) {
            if (running != nullptr && !running->load()) {
                return SessionStart::Interrupted;
            }
            g_Log.Print(LOG_WARNING, "piece map is not used - %s (%u): %s", url.c_str(), code,
                        detail.c_str());
            // A failed fetch or an unreadable map moves on to the next base; if all fail,
            // m_pieceMap stays null.
            continue;
        }
        auto map = std::make_shared<CPieceMap>();
        std::string problem;
        if (!map->Read(bytes, m_FileList, problem)) {
            g_Log.Print(LOG_WARNING, "piece map is not used - %s: %s", url.c_str(),
                        problem.c_str());
            continue;
        }
        g_Log.Print(LOG_INFO, "piece map read - %zu files, pieces of %" PRIu64 " bytes",
                    map->Files(), map->PieceSize());
        m_pieceMap = std::move(map);
        break;
    }
    return SessionStart::Ready;
}

SessionStart CInstallerSession::VerifyListSignature(const std::string& url, const std::string& list,
                                                    const MinisignPublicKey& key,
                                                    const std::atomic<bool>* running,
                                                    int64_t& signedAt, bool& newer) {
    const std::string signatureUrl = ListSignatureUrl(url);
    std::string signature;
    std::string detail;
    // A missing fetcher is treated as a 404, so a key without a way to fetch signatures refuses
    // every list.
    const uint32_t code =
        m_services.fetchSignature
            ? m_services.fetchSignature(signatureUrl, signature, m_timeouts, detail)
            : static_cast<uint32_t>(404);
    if (code != 0 && running != nullptr && !running->load()) {
        return SessionStart::Interrupted;
    }
    ListSignatureCheck check;
    std::optional<int64_t> newest;
    if (code != 0) {
        // A missing or empty signature is refused as Malformed without calling CheckListSignature
        // or reading the record.
        check.refusal = ListRefusal::Malformed;
        check.reason = "no signature at " + signatureUrl + " (" + std::to_string(code) + ")";
        if (!detail.empty()) {
            check.reason += ": " + detail;
        }
    } else if (signature.empty()) {
        check.refusal = ListRefusal::Malformed;
        check.reason = "the signature at " + signatureUrl + " is empty";
    } else {
        const std::string keyId = MinisignKeyIdText(key.keyId);
        newest =
            m_services.acceptedListTime ? m_services.acceptedListTime(url, keyId) : std::nullopt;
        check = CheckListSignature(list, signature, key,
                                   m_services.wallClock ? m_services.wallClock() : 0, newest);
    }
    if (check.refusal != ListRefusal::None) {
        g_Log.Print(LOG_ERROR, "file list signature is refused - %s", check.reason.c_str());
        m_strFailureDetail = "file list refused: " + check.reason;
        return SessionStart::Failed;
    }
    g_Log.Print(LOG_INFO, "file list signature verified - key %s, timestamp %lld",
                MinisignKeyIdText(key.keyId).c_str(), static_cast<long long>(check.timestamp));
    signedAt = check.timestamp;
    // Newer when nothing was recorded or the stamp is strictly later: with 1000 recorded, a stamp
    // of 1000 is not newer and is not written, while 1001 is.
    newer = !newest || check.timestamp > *newest;
    return SessionStart::Ready;
}

void CInstallerSession::ProposeInstallFolder() {
    Prompt prompt(m_view);
    // proposeFolder may ask the user through the view before the label is set.
    m_view.SetItemText(IDC_INSTALL_PATH, m_services.proposeFolder(prompt));
}

void CInstallerSession::ShowProgressTexts() {
    const ProgressTexts& texts = m_progress.Texts();
    m_view.SetItemText(IDC_FILE_NAME, texts.fileName);
    m_view.SetItemText(IDC_FILE_SIZE, texts.fileSize);
    m_view.SetItemText(IDC_SPEED, texts.speed);
    m_view.SetItemText(IDC_FILE_DONE, texts.fileDone);
    m_view.SetItemText(IDC_FILE_SIZE_RIGHT, texts.fileSize);
    m_view.SetItemText(IDC_TIME_ELAPSED, texts.elapsed);
    m_view.SetItemText(IDC_TIME_LEFT, texts.timeLeft);
    m_view.SetItemText(IDC_TOTAL_DONE, texts.totalDone);
    m_view.SetItemText(IDC_TOTAL_SIZE, texts.totalSize);
    m_view.SetItemText(IDC_REQUIRED_SPACE, texts.requiredSize);
    // Free space is measured afresh for the folder in the label each time the texts are shown.
    m_view.SetItemText(IDC_AVAILABLE_SPACE, FormatSizeText(m_services.freeSpace(InstallFolder())));
}

bool CInstallerSession::CreateWorker() {
    ShowProgressTexts();
    // The controls enter Ready before the worker exists, and a failed build leaves them in that
    // state.
    Enter(RunState::Ready);
    try {
        m_downloadBases = FileBases();
        m_pDownloadThread = std::make_unique<CDownloadThread>(m_FileList, m_pSink, InstallFolder(),
                                                              m_timeouts, m_services.workerSystem);
        m_pDownloadThread->SetAutoRetry(m_services.autoRetry && m_services.autoRetry());
        // An unset service means one file at a time.
        m_pDownloadThread->SetJobs(m_services.transferJobs ? m_services.transferJobs() : 1);
        m_pDownloadThread->SetMirrors(m_downloadBases);
        m_pDownloadThread->SetListServer(m_strListUrl, m_nListAnswerMs);
        m_pDownloadThread->SetPieceMap(m_pieceMap);
    } catch (const std::bad_alloc&) {
        // Any allocation failure drops a half-built worker, so m_pDownloadThread is either
        // complete or null.
        m_pDownloadThread.reset();
        Show(IDS_NO_MEMORY_CLOSING, FormatMessageText(IDS_NO_MEMORY_CLOSING), MB_OK);
        return false;
    }
    g_Log.Print(LOG_INFO, "download thread create success");
    // Mirror names are logged only when more than one base serves the files.
    if (m_downloadBases.size() > 1) {
        std::string names;
        for (const std::string& name : CMirrorSet::Names(m_downloadBases)) {
            names += (names.empty() ? "" : ", ") + name;
        }
        g_Log.Print(LOG_INFO, "files served by %zu mirrors: %s", m_downloadBases.size(),
                    names.c_str());
    }
    return true;
}

// ---- Commands ----

bool CInstallerSession::IsFolderAccepted(const std::string& folder, long entries,
                                         const StartChecks& checks) const {
    std::string saved;
    const bool remembered = m_services.loadSavedFolder(saved);
    // The general folder rules come first, comparing against the remembered folder when there is
    // one.
    if (IsInstallFolderUsable(folder, entries, remembered ? &saved : nullptr)) {
        return true;
    }
    if (!checks.acceptListedFiles) {
        return false;
    }
    std::set<std::string> topNames;
    for (const FileEntry& entry : m_FileList.FileList) {
        // Any listed file already present accepts the folder at once.
        if (m_services.fileExists(folder + "/" + entry.Name)) {
            return true;
        }
        // Keeps the first path part: "data/maps/a.map" gives "data", and a name without '/' is
        // kept whole.
        topNames.insert(entry.Name.substr(0, entry.Name.find('/')));
    }
    // A run cut short before its first file was opened may have left only the list's own
    // folders: nothing there but what the list puts there.
    long present = 0;
    for (const std::string& name : topNames) {
        present += m_services.fileExists(folder + "/" + name) ? 1 : 0;
    }
    // With top names {bin, data} and a folder of two entries that are exactly those, it is
    // accepted; a third, foreign entry or none of them present refuses it, and a count of -1 never
    // matches.
    return present > 0 && present == entries;
}

StartOutcome CInstallerSession::Start(const StartChecks& checks) {
    if (!m_pDownloadThread) {
        return StartOutcome::NoWorker;
    }
    const std::string folder = InstallFolder();
    // Only what is not on disk yet needs room, as in the worker's own check: a complete or
    // half-done install on a fuller disk can still be repaired or resumed.
    const uint64_t missing = m_services.missingBytes(m_FileList, folder);
    // Nothing missing skips the check; otherwise free space must exceed the need, so 500 MB
    // missing with exactly 500 MB free is refused.
    if (missing > 0 && m_services.freeSpace(folder) <= missing) {
        Show(IDS_INSUFFICIENT_SPACE, FormatMessageText(IDS_INSUFFICIENT_SPACE), MB_OK);
        return StartOutcome::NoSpace;
    }
    if (!checks.acceptAnyFolder) {
        // countFolderEntries is negative when the folder cannot be listed, which picks the message
        // below.
        const long entries = m_services.countFolderEntries(folder);
        if (!IsFolderAccepted(folder, entries, checks)) {
            // A folder that cannot be listed is refused for what it is, not as a full one.
            if (entries < 0) {
                Show(IDS_FOLDER_UNREADABLE, FormatMessageText(IDS_FOLDER_UNREADABLE), MB_OK);
                return StartOutcome::FolderUnreadable;
            }
            Show(IDS_FOLDER_NOT_EMPTY, FormatMessageText(IDS_FOLDER_NOT_EMPTY), MB_OK);
            return StartOutcome::FolderRefused;
        }
    }
    if (checks.rememberFolder) {
        // The folder is remembered only after every check has passed.
        m_services.saveFolder(folder);
    }
    // A stopped run that outlasted Stop's wait posts its end record late; take it while it
    // still counts as stopped, so it cannot end the new run as a failure.
    m_pDownloadThread->WaitForEnd();
    m_view.TakeQueuedRecords();
    // The label is the one source of the folder.
    m_pDownloadThread->SetInstallFolder(folder);
    if (!m_pDownloadThread->Start()) {
        g_Log.Print(LOG_ERROR, "download thread start is failed");
        Show(IDS_START_FAILED, FormatMessageText(IDS_START_FAILED), MB_OK);
        return StartOutcome::NotStarted;
    }
    g_Log.Print(LOG_INFO, "file download start");
    // The elapsed timer, the Downloading state and the progress start come only after the worker
    // has started.
    m_view.SetTimer(ELAPSED_TIMER_ID, kElapsedPeriodMs);
    Enter(RunState::Downloading);
    m_progress.OnStart();
    return StartOutcome::Started;
}

bool CInstallerSession::OnStopCommand() {
    // No is the default: a key pressed twice must not stop a download. The run may end while
    // the question is open; its answer then no longer applies.
    if (Show(IDS_STOP_QUESTION, FormatMessageText(IDS_STOP_QUESTION), MB_YESNO | MB_DEFBUTTON2) ==
            IDNO ||
        !IsDownloading()) {
        return false;
    }
    g_Log.Print(LOG_INFO, "file download stop");
    Stop();
    return true;
}

void CInstallerSession::Stop() {
    // m_state is Stopped before the worker is told to stop, so an end record read meanwhile counts
    // as the user's stop in OnFinished.
    m_state = RunState::Stopped;
    if (m_pDownloadThread) {
        m_pDownloadThread->Stop();
    }
    // Progress freezes at the stop time from the services' clock.
    m_progress.OnStop(m_services.now());
    m_view.KillTimer(ELAPSED_TIMER_ID);
    Enter(RunState::Stopped);
}

bool CInstallerSession::OnCloseCommand() {
    const bool downloading = IsDownloading();
    // The question depends on whether a download is running: forcing it closed or closing the
    // program.
    const MessageId<> question = downloading ? IDS_FORCE_CLOSE_QUESTION : IDS_CLOSE_PROGRAM;
    // As for Stop: No is the default while a download runs, and the answer to closing a
    // download no longer applies once the run has ended beneath the question.
    if (Show(question, FormatMessageText(question),
             downloading ? MB_YESNO | MB_DEFBUTTON2 : MB_YESNO) == IDNO ||
        (downloading && !IsDownloading())) {
        return false;
    }
    g_Log.Print(LOG_INFO, "program close");
    // Ending the view closes the window; the session itself is torn down by its owner.
    m_view.EndView();
    return true;
}

void CInstallerSession::OnChangeFolderCommand() {
    FolderHost host(*this);
    // The change of folder re-checks space against what the run still needs.
    OnChangeFolder(host, m_progress.RequiredSize(), m_services.freeSpace);
}

void CInstallerSession::SetWorkerInstallFolder(const std::string& path) {
    if (m_pDownloadThread) {
        // A stopped run may still be on its way out; it reads the folder until it ends.
        m_pDownloadThread->WaitForEnd();
        m_pDownloadThread->SetInstallFolder(path);
    }
}

void CInstallerSession::OnTimer(int timerId) {
    if (timerId == ELAPSED_TIMER_ID) {
        m_view.SetItemText(IDC_TIME_ELAPSED, m_progress.Tick());
    } else if (timerId == LAUNCHER_TIMER_ID) {
        WatchLauncher();
    }
}

// ---- Records ----

TakenRecord CInstallerSession::Take(CDownloadQueue::Record&& record) {
    TakenRecord taken;
    // Each record kind is moved into TakenRecord so the caller owns it; a null progress or retry
    // is skipped.
    if (auto* progress = std::get_if<std::unique_ptr<DownloadProgress>>(&record)) {
        taken.progress = std::move(*progress);
        if (taken.progress) {
            OnProgress(*taken.progress);
        }
    } else if (auto* retry = std::get_if<std::unique_ptr<DownloadRetry>>(&record)) {
        taken.retry = std::move(*retry);
        if (taken.retry) {
            OnRetry(*taken.retry);
        }
    } else {
        taken.result = std::move(std::get<std::unique_ptr<DownloadResult>>(record));
        taken.finished = true;
        // A null result still counts as finished, and OnFinished reads it as a failure with an
        // empty message.
        OnFinished(taken.result.get());
    }
    return taken;
}

void CInstallerSession::OnProgress(const DownloadProgress& record) {
    const ProgressChange change = m_progress.Take(record, m_services.now());
    // Remembered so a later retry can tell whether its file has moved on.
    m_nLastIndex = record.nFileIndex;
    m_nLastDone = record.nFileDone;
    if (change.rebasedStartTime && m_pDownloadThread) {
        // The worker's file start time follows a rebase made by the progress tracker.
        m_pDownloadThread->SetFileStartTime(*change.rebasedStartTime);
    }
    const ProgressTexts& texts = m_progress.Texts();
    const bool goesOn =
        m_bRetryShown && (record.nFileIndex != m_nRetryIndex || record.nFileDone != m_nRetryDone);
    if (change.fileChanged || goesOn) {
        m_view.SetItemText(IDC_FILE_NAME, texts.fileName);
        m_bRetryShown = false;
    }
    if (change.speedChanged) {
        m_view.SetItemText(IDC_SPEED, texts.speed);
    }
    m_view.SetBarPos(IDC_FILE_PROGRESS, texts.filePercent);
    m_view.SetItemText(IDC_FILE_DONE, texts.fileDone);
    if (change.fileChanged) {
        m_view.SetItemText(IDC_FILE_SIZE, texts.fileSize);
        m_view.SetItemText(IDC_FILE_SIZE_RIGHT, texts.fileSize);
    }
    m_view.SetItemText(IDC_TIME_LEFT, texts.timeLeft);
    m_view.SetBarPos(IDC_TOTAL_PROGRESS, texts.totalPercent);
    m_view.SetItemText(IDC_TOTAL_DONE, texts.totalDone);
}

void CInstallerSession::OnRetry(const DownloadRetry& record) {
    // A checksum mismatch is the log's and the command line's to tell; the window goes on
    // showing the file.
    if (m_state != RunState::Downloading || record.nMismatchTry != 0) {
        return;
    }
    m_view.SetItemText(IDC_FILE_NAME, RetryText(record));
    m_bRetryShown = true;
    m_nRetryIndex = record.nFileIndex;
    // Any record of a file that had none yet means it goes on.
    m_nRetryDone = record.nFileIndex == m_nLastIndex ? m_nLastDone : UINT64_MAX;
}

std::string CInstallerSession::RetryText(const DownloadRetry& record) {
    return "Retrying in " + std::to_string(record.nWaitSeconds) + " s (" + record.szReason + ")";
}

void CInstallerSession::OnFinished(const DownloadResult* record) {
    // No record counts as a failure with no message text.
    const bool succeeded = record != nullptr && record->bSucceeded != 0;
    const std::string text = record != nullptr ? record->szMessage : std::string();
    m_view.KillTimer(ELAPSED_TIMER_ID);
    // A retry text still showing is replaced by the file name before the run's end is shown.
    if (m_bRetryShown) {
        m_view.SetItemText(IDC_FILE_NAME, m_progress.Texts().fileName);
        m_bRetryShown = false;
    }
    if (m_state == RunState::Stopped) {
        // Whatever the record says: the user ended this run.
        Enter(RunState::Stopped);
        return;
    }
    if (succeeded) {
        CompleteInstallation();
        return;
    }
    Enter(RunState::Failed);
    // The worker's message is shown as free text with message id 0.
    Show(0, text, MB_OK);
}

// ---- Completion and the launcher ----

void CInstallerSession::CompleteInstallation() {
    g_Log.Print(LOG_INFO, "total download is succeeded");
    m_progress.OnCompleted();
    // Prerequisite warnings, forgetting the folder and shortcuts happen only when m_bComplete is
    // set; either way the run ends Completed.
    if (m_bComplete) {
        const bool vc = m_services.vcRuntimeInstalled();
        const bool directX = m_services.directXRuntimeInstalled();
        // Without a dialog from the view the warning is skipped, though both runtimes are still
        // queried.
        if (IPrerequisiteWarningDialog* dialog = m_view.PrerequisiteDialog()) {
            ShowPrerequisiteWarning(vc, directX, *dialog);
        }
        m_services.forgetFolder();
        const std::string launcher = InstallFolder() + "/" + LAUNCHER_FILE_NAME;
        // Each shortcut failure is shown on its own and neither stops completion.
        if (!m_services.createStartMenuShortcut(launcher)) {
            Show(IDS_START_MENU_FAILED, FormatMessageText(IDS_START_MENU_FAILED), MB_OK);
        }
        if (!m_services.createDesktopShortcut(launcher)) {
            Show(IDS_DESKTOP_SHORTCUT_FAILED, FormatMessageText(IDS_DESKTOP_SHORTCUT_FAILED),
                 MB_OK);
        }
    }
    Enter(RunState::Completed);
}

void CInstallerSession::OnRunLauncherCommand() {
    if (m_launcherPid > 0) {
        return;  // still waiting for the last start
    }
    const std::string folder = InstallFolder();
    const std::string launcher = folder + "/" + LAUNCHER_FILE_NAME;
    g_Log.Print(LOG_INFO, "launcher execute");
    pid_t pid = 0;
    if (const int error = m_services.startLauncher(launcher, folder, pid); error != 0) {
        g_Log.Print(LOG_ERROR, "launcher execute is failed - (%ld)", static_cast<long>(error));
        Show(IDS_LAUNCHER_START_FAILED, FormatMessageText(IDS_LAUNCHER_START_FAILED), MB_OK);
        return;
    }
    // The wait for the launcher to be ready runs on the view's timer, so the window stays
    // alive meanwhile.
    m_launcherPid = pid;
    m_nLauncherIdleChecks = 0;
    Enter(RunState::Launching);
    m_view.SetTimer(LAUNCHER_TIMER_ID, kLauncherCheckMs);
}

void CInstallerSession::WatchLauncher() {
    if (m_launcherPid <= 0) {
        return;
    }
    // Two Waiting checks in a row mean ready; Busy resets the count, so Waiting, Busy, Waiting
    // leaves it at 1.
    switch (m_services.launcherState(m_launcherPid)) {
        case ProcessRunState::Waiting:
            // Asleep twice in a row: it waits for the user and is ready.
            if (++m_nLauncherIdleChecks < 2) {
                return;
            }
            m_view.KillTimer(LAUNCHER_TIMER_ID);
            m_launcherPid = 0;
            m_view.EndView();
            return;
        case ProcessRunState::Busy:
            m_nLauncherIdleChecks = 0;
            return;
        case ProcessRunState::Ended:
            m_view.KillTimer(LAUNCHER_TIMER_ID);
            // Clearing the pid lets the run-launcher command start it again.
            m_launcherPid = 0;
            Enter(RunState::Completed);
            g_Log.Print(LOG_ERROR, "unconfirmed launcher execute");
            Show(IDS_LAUNCHER_NOT_READY, FormatMessageText(IDS_LAUNCHER_NOT_READY), MB_OK);
            return;
    }
}

void CInstallerSession::Shutdown() {
    // Only the first call does anything.
    if (m_bShutDown) {
        return;
    }
    m_bShutDown = true;
    m_view.KillTimer(ELAPSED_TIMER_ID);
    m_view.KillTimer(LAUNCHER_TIMER_ID);
    if (m_pDownloadThread) {
        // The sink is detached before the worker is destroyed, so the worker has no sink to notify
        // while it ends.
        m_pDownloadThread->SetNotifySink(nullptr);
        m_pDownloadThread.reset();
    }
}
