// The worker's run: its public calls, the run from opening the folder to the flush before
// success, and the records it posts. Thread: the worker's thread (Post* also from lanes).
#define QB_DOWNLOAD_WORKER_UNIT
#include "download/worker/download_thread_parts.h"

using namespace worker_detail;

CDownloadThread::CDownloadThread(const CFileList& fileList, IDownloadNotify* notify,
                                 std::string installFolder, const HttpTimeouts& timeouts,
                                 IWorkerSystem* system)
    : m_hNotifyWnd(notify),
      m_FileList(fileList),
      m_strInstallFolder(std::move(installFolder)),
      m_timeouts(timeouts),
      m_system(system != nullptr ? *system : IWorkerSystem::Real()) {}

CDownloadThread::~CDownloadThread() {
    StopAndWait();
}

void CDownloadThread::Run() {
    PostEndOfRun(DownloadAll());
}

bool CDownloadThread::ParseJobs(const std::string& text, int& jobs) {
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || n < 1 || n > MAX_JOBS) {
        return false;
    }
    jobs = static_cast<int>(n);
    return true;
}

void CDownloadThread::SetFileStartTime(uint32_t time) {
    m_dwFileStartTime.store(time);
    const auto file = static_cast<uint32_t>(m_nPostedIndex.load() + 1);
    m_nRebasedStart.store(uint64_t{file} << 32 | time);
}

bool CDownloadThread::PostProgress(const DownloadProgress& shown) {
    std::unique_ptr<DownloadProgress> record(new (std::nothrow) DownloadProgress(shown));
    if (!record) {
        return false;
    }
    record->dwStartTime = m_dwFileStartTime.load();
    m_nPostedIndex.store(shown.nFileIndex);
    if (IDownloadNotify* sink = m_hNotifyWnd.load()) {
        sink->PostProgress(std::move(record));
    }
    return true;
}

bool CDownloadThread::PostEndOfRun(bool succeeded) {
    IDownloadNotify* sink = m_hNotifyWnd.load();
    if (sink == nullptr) {
        return true;
    }
    std::unique_ptr<DownloadResult> record(new (std::nothrow) DownloadResult);
    if (!record) {
        return false;
    }
    record->bSucceeded = succeeded ? 1 : 0;
    record->szMessage = CutCharacters(m_strResultText, DownloadResult::MAX_MESSAGE_CHARS);
    record->szDetail = succeeded ? std::string() : m_strResultDetail;
    sink->PostFinished(std::move(record));
    return true;
}

bool CDownloadThread::DownloadAll() {
    m_nResultId = 0;
    m_nRebasedStart.store(0);
    // Each run starts with the cap's full allowance.
    m_rateLimit.Set(m_rateLimit.Rate());
    // Sized by the entries: TotalCount is only trusted once the list has been checked.
    RunShared shared(static_cast<int32_t>(m_FileList.FileList.size()));
    shared.mirrors.emplace(m_bases.empty()
                               ? CMirrorSet::CombineBases(m_FileList.URL, m_FileList.Mirrors, {})
                               : m_bases,
                           [this] { return m_system.Now(); });
    RunContext run(m_timeouts, shared);
    run.client.SetStopFlag(&RunningFlag());
    if (!OpenRun(run)) {
        return false;
    }
    const int32_t index = FirstIndex(run);
    m_nFilesInPlace.store(index);
    const bool done =
        static_cast<uint32_t>(index) >= static_cast<uint32_t>(m_FileList.TotalCount) ||
        (DownloadLanes(shared, index) && Finish(run));
    m_bListDone = done;
    return done;
}

bool CDownloadThread::OpenRun(RunContext& run) {
    std::string problem;
    if (!ValidateFileList(m_FileList, &problem, &m_strInstallFolder)) {
        g_Log.Print(LOG_ERROR, "invalid file list - %s", problem.c_str());
        EndWith(run, IDS_INVALID_FILE_LIST);
        return false;
    }
    if (!CreateInstallFolder(m_strInstallFolder) || run.folder.Open(m_strInstallFolder) != 0) {
        g_Log.Print(LOG_ERROR, "download sub directory create is failed");
        EndWith(run, IDS_FOLDER_CREATE_FAILED);
        return false;
    }
    // One run per folder, whichever program runs it: two would write the same files.
    if (const int error = run.folder.Lock(); error == EWOULDBLOCK) {
        g_Log.Print(LOG_ERROR, "install folder is held by another run - %s",
                    m_strInstallFolder.c_str());
        EndWith(run, IDS_ALREADY_RUNNING);
        return false;
    } else if (error != 0) {
        g_Log.Print(LOG_WARNING, "failed to lock install folder - (%ld)", static_cast<long>(error));
    }
    // A journal never takes the name of a listed file.
    m_noJournal.clear();
    const std::string suffix = CPieceJournal::NameFor(std::string());
    for (const FileEntry& entry : m_FileList.FileList) {
        if (entry.Name.ends_with(suffix)) {
            m_noJournal.insert(entry.Name.substr(0, entry.Name.size() - suffix.size()));
        }
    }
    // Only what is not on disk yet needs room; re-fetched files replace bytes already counted.
    run.shared.missing = MissingBytes(m_FileList, m_strInstallFolder);
    return true;
}

int32_t CDownloadThread::FirstIndex(const RunContext& run) {
    struct stat st {};
    std::optional<std::pair<uint64_t, uint64_t>> folder;
    if (fstat(run.folder.Fd(), &st) == 0) {
        folder.emplace(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    }
    // The files before the index were checked in the folder of the last run only: another
    // folder, or a new pass after a whole one, checks every file again.
    if (m_bListDone || !folder || folder != m_doneFolder) {
        m_nCurrentIndex = 0;
    }
    m_doneFolder = folder;
    m_bListDone = false;
    m_nTotalDone = 0;
    return m_nCurrentIndex;
}

bool CDownloadThread::Finish(RunContext& run) {
    // Success is reported only once every byte written is on disk.
    const uint64_t from = TraceClock();
    const int error = m_system.Flush(run.folder.Fd());
    if (m_pTrace != nullptr) {
        m_pTrace->Mark(-1, IPhaseTrace::Phase::RunFlushed, m_nTotalDone.load(),
                       TraceClock() - from);
    }
    if (error != 0) {
        EndFlush(run, error);
        return false;
    }
    return true;
}

CDownloadThread::Next CDownloadThread::EndFlush(RunContext& run, int error) {
    g_Log.Print(LOG_ERROR, "failed to flush files to disk - (%ld)", static_cast<long>(error));
    return IsDiskFull(error) ? EndWith(run, IDS_INSUFFICIENT_SPACE)
                             : EndWith(run, IDS_FILE_CREATE_FAILED, error);
}
