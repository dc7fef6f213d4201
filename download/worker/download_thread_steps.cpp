// One file's steps: begin, decide, open, transfer, verify, and the waits before another
// attempt. Thread: the worker's thread, or a lane's with several transfers at once.
#define QB_DOWNLOAD_WORKER_UNIT
#include "download/worker/download_thread_parts.h"

using namespace worker_detail;

CDownloadThread::Next CDownloadThread::ProcessFile(RunContext& run, FileTask& file) {
    Next next = BeginFile(run, file);
    if (next == Next::Step) {
        next = Decide(run, file);
    }
    if (next == Next::Step && file.repairing) {
        // Step: the server does not answer ranges, and the file comes whole instead.
        next = Repair(run, file);
    }
    bool transferred = false;
    if (next == Next::Step && RangesFromStart(run, file)) {
        // Nothing here: the server does not answer ranges, and the file comes over one
        // connection.
        if (const std::optional<Next> ranged =
                TransferRanges(run, file, std::min(m_nJobs, kRangeConnections))) {
            next = *ranged;
            transferred = true;
        }
    }
    if (next == Next::Step && !transferred) {
        next = Open(run, file);
    }
    if (next == Next::Step && !transferred && UsesRanges(run, file)) {
        // A far server: the answer brings the file's first range while the rest comes in
        // ranges over connections of their own. An answer that announces less than the rest
        // is dropped, and the ranges take the file from where it stands.
        const uint64_t from = file.resume ? file.localSize : 0;
        uint64_t head = 0;
        if (file.contentLength <= UINT64_MAX - from &&
            from + file.contentLength >= file.entry.Size) {
            BeginBody(run, file);
            head = std::min(kRangeSize, file.entry.Size - from);
        } else {
            file.target.Close();
            run.client.CloseRequest();
        }
        if (const std::optional<Next> ranged =
                TransferRanges(run, file, std::min(m_nJobs, kRangeConnections), head)) {
            next = *ranged;
            transferred = true;
        } else {
            next = Open(run, file);
        }
    }
    if (next == Next::Step && !transferred) {
        next = Transfer(run, file);
    }
    if (next == Next::Step) {
        next = Verify(run, file);
    }
    return next;
}

CDownloadThread::Next CDownloadThread::BeginFile(RunContext& run, FileTask& file) {
    if (!Going(run)) {
        return Next::End;
    }
    const uint64_t written = run.shared.written.load();
    const uint64_t needed = run.shared.missing > written ? run.shared.missing - written : 0;
    if (needed > 0 && m_system.FreeSpace(m_strInstallFolder) <= needed) {
        g_Log.Print(LOG_ERROR, "insufficient free space in disk");
        return EndWith(run, IDS_INSUFFICIENT_SPACE);
    }
    g_Log.Print(LOG_INFO, "download file : (%d) %s", file.index, file.entry.Name.c_str());
    Mark(file, IPhaseTrace::Phase::Begin, file.entry.Size);
    file.startTime = m_system.Now();
    if (run.retryIndex != file.index) {
        run.retryIndex = file.index;
        run.retries = 0;
        run.progressAt = file.startTime;
    }
    if (const int error = run.folder.MakeFolders(file.entry.Name); error != 0) {
        const std::string detail =
            m_strInstallFolder + "/" + file.entry.Name + ": " + std::strerror(error);
        g_Log.Print(LOG_ERROR, "failed to create(open) file - (%ld): %s", static_cast<long>(error),
                    detail.c_str());
        return EndWithDetail(run, detail, IDS_FILE_CREATE_FAILED, error);
    }
    return Next::Step;
}

CDownloadThread::Check CDownloadThread::DecideLocalFile(RunContext& run, FileTask& file,
                                                        uint64_t& localSize) {
    const FileEntry& entry = file.entry;
    struct stat st {};
    if (run.folder.StatBeneath(entry.Name, st) != 0) {
        return Check::Fetch;
    }
    g_Log.Print(LOG_INFO, "file is exist");
    // A link, pipe or device has no size of its own; the open for writing refuses it.
    if (!S_ISREG(st.st_mode)) {
        g_Log.Print(LOG_ERROR, "failed to get file size so re-download");
        return Check::Replace;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (HasPieces(file)) {
        return DecideByPieces(run, file, size, localSize);
    }
    if (size > entry.Size) {
        g_Log.Print(LOG_WARNING, "local file is bigger so re-download");
        return Check::Replace;
    }
    if (size < entry.Size) {
        g_Log.Print(LOG_INFO, "file download relay mode");
        localSize = size;
        return Check::Resume;
    }
    std::string checksum;
    const TransferError error = ChecksumBeneath(run.folder, entry.Name, checksum, StopFlag(run));
    if (error.Is(TransferError::Domain::Stopped)) {
        return Check::Stopped;
    }
    if (error.Failed()) {
        g_Log.Print(LOG_ERROR, "failed to get file checksum so re-download - (%ld)", error.code);
        return Check::Replace;
    }
    if (checksum != entry.CheckSum) {
        g_Log.Print(LOG_WARNING, "invalid file checksum so re-download");
        return Check::Replace;
    }
    g_Log.Print(LOG_INFO, "file checksum is valid so download skip");
    localSize = size;
    return Check::Skip;
}

CDownloadThread::Next CDownloadThread::Decide(RunContext& run, FileTask& file) {
    uint64_t localSize = 0;
    switch (DecideLocalFile(run, file, localSize)) {
        case Check::Skip:
            m_nTotalDone += localSize;
            file.finished = true;
            if (!PostFile(run, file, true, localSize, localSize)) {
                return EndWith(run, IDS_NO_MEMORY_MESSAGE);
            }
            return Next::File;
        case Check::Resume:
            file.resume = true;
            file.localSize = localSize;
            return Next::Step;
        case Check::Repair:
            file.repairing = true;
            return Next::Step;
        case Check::Fetch:
        case Check::Replace:
        case Check::Stopped:
            // A stop inside the checksum ends the run at the next step's check.
            break;
    }
    return Next::Step;
}

CDownloadThread::Next CDownloadThread::Open(RunContext& run, FileTask& file) {
    if (!Going(run)) {
        return Next::End;
    }
    CHttpClient& client = run.client;
    CMirrorSet& mirrors = *run.shared.mirrors;
    file.mirror = mirrors.Pick().mirror;
    const std::string& base = mirrors.Base(file.mirror);
    if (mirrors.Count() > 1) {
        g_Log.Print(LOG_INFO, "download from mirror : %s", mirrors.Name(file.mirror).c_str());
        if (SchemeOf(base) != UrlScheme::Https) {
            // Streams of one connection are for https servers only.
            client.SetHub(nullptr);
        }
    }
    const std::string url = MakeFileUrl(base, file.entry.Name);
    std::string range;
    if (file.resume) {
        range = "Range:bytes=" + std::to_string(static_cast<int64_t>(file.localSize)) + "-";
    }
    CConnectionRamp* ramp = run.slot ? run.shared.ramp.get() : nullptr;
    bool again = false;
    auto ask = [&] {
        const long limit = ramp != nullptr ? ramp->ConnectLimit(m_timeouts.connectMs) : 0;
        client.SetConnectLimit(limit);
        const uint32_t asked = m_system.Now();
        const bool opened = client.OpenUrl(url, range.c_str(), &file.contentLength, kUserAgent);
        file.answerMs = m_system.Now() - asked;
        // With several mirrors a refusal moves the file to another mirror instead; the ramp
        // paces the connections to one server.
        if (ramp != nullptr && !opened && Going(run) && mirrors.Count() == 1) {
            again = ramp->Failed(CConnectionRamp::Describe(
                        client.LastError(), client.ConnectMicros() > 0,
                        limit < m_timeouts.connectMs)) == CConnectionRamp::Verdict::Retry;
        }
        return opened;
    };
    bool opened = ask();
    if (!opened && !again && file.resume && client.LastError() == TransferError::Http(416) &&
        Going(run)) {
        // The server's file is no longer than the local part: take it whole instead.
        g_Log.Print(LOG_WARNING, "requested range is not satisfiable so re-download");
        file.resume = false;
        file.localSize = 0;
        range.clear();
        opened = ask();
    }
    if (!opened) {
        if (!Going(run)) {
            return Next::End;
        }
        if (again) {
            // Other connections are up: this file waits for one of them to be free.
            run.slot = false;
            g_Log.Print(LOG_WARNING, "server is slow to take more connections - (%ld): %s",
                        client.LastError().code, client.ErrorDetail().c_str());
            return Next::Again;
        }
        return EndTransfer(run, file, Failure::Request, client.LastError(), client.ErrorDetail(),
                           client.RetryAfterSeconds(), client.LastOsError());
    }
    Mark(file, IPhaseTrace::Phase::Answer, file.answerMs);
    if (file.resume && client.StatusCode() == 200) {
        // The server ignored the range: the body is the whole file, from its first byte.
        g_Log.Print(LOG_WARNING, "range request is answered with the whole file");
        run.shared.mirrors->IgnoresRanges(file.mirror);
        file.resume = false;
        file.localSize = 0;
    }
    return OpenTarget(run, file);
}

// Opened only once the answer is here, through the held folder: a link planted meanwhile at
// any level is refused (ELOOP), never written through. O_NONBLOCK: a FIFO in the file's place
// must not block the open beyond any stop.
CDownloadThread::Next CDownloadThread::OpenTarget(RunContext& run, FileTask& file) {
    if (!file.resume) {
        // What a journal said of the file's old bytes says nothing of the new ones.
        DropJournal(run, file);
    }
    if (const int error = file.target.Open(run.folder, file.entry.Name, file.resume); error != 0) {
        const std::string detail =
            m_strInstallFolder + "/" + file.entry.Name + ": " + file.target.ErrorText();
        g_Log.Print(LOG_ERROR, "failed to create(open) file - (%ld): %s", static_cast<long>(error),
                    detail.c_str());
        return EndWithDetail(run, detail, IDS_FILE_CREATE_FAILED, error);
    }
    return Next::Step;
}

bool CDownloadThread::BeginBody(RunContext& run, FileTask& file) {
    const FileEntry& entry = file.entry;
    file.done = file.localSize;
    file.total = file.contentLength;
    if (file.resume) {
        m_nTotalDone += file.localSize;
        file.overflow = file.contentLength > UINT64_MAX - file.localSize;
        file.total = file.contentLength + file.localSize;
    }
    const bool announcedMore = file.total > entry.Size;
    if (announcedMore) {
        file.total = entry.Size;
    }
    BeginHashing(run, file);
    file.writebackFrom = file.done;
    file.rateSince = m_system.Now();
    file.rateFrom = file.done;
    file.sampleAt = file.rateSince;
    file.sampleFrom = file.done;
    return announcedMore;
}

// The file never grows past its listed size: a response that announces more is read only
// that far, and the checksum decides. One that ends there is read to its end, which leaves its
// connection free for the next request.
CDownloadThread::Next CDownloadThread::Transfer(RunContext& run, FileTask& file) {
    CHttpClient& client = run.client;
    const bool announcedMore = BeginBody(run, file);
    while (!file.overflow) {
        if (!Going(run)) {
            run.stopped = true;
            break;
        }
        const uint64_t room = file.total - file.done;
        if (room == 0 && announcedMore && file.done > 0) {
            file.complete = true;
            break;
        }
        uint32_t got = 0;
        if (const std::optional<Next> ended = PassOn(run, file, room, got)) {
            return *ended;
        }
        if (run.stopped) {
            break;
        }
        if (got == 0) {
            if (file.done >= file.total) {
                file.complete = true;
                break;
            }
            file.target.Close();
            return EndTransfer(run, file, Failure::CutShort, STOPPED_BY_REQUEST);
        }
        if (file.done >= file.nextHelpCheck && HelpWanted(file)) {
            if (const int connections = HelpConnections(run, file); connections > 0) {
                // The answer so far stays on disk; the connection that brought it is dropped.
                client.CloseRequest();
                const std::optional<Next> ranged = TransferRanges(run, file, connections);
                return ranged ? *ranged : PlainAgain(run, file);
            }
        }
    }
    if (file.complete) {
        Mark(file, IPhaseTrace::Phase::LastByte);
        if (const int error = WriteOut(file.target.Fd(), file); error != 0) {
            file.target.Close();
            return EndFlush(run, error);
        }
    }
    file.target.Close();
    client.CloseRequest();
    if (file.complete && file.percent != 100) {
        // A body that ended without a byte (an empty file, or an empty answer to a range
        // request) is verified like any other: only the checksum may call it complete.
        file.percent = 100;
        if (!PostFile(run, file, false, file.total, file.done)) {
            return EndWith(run, IDS_NO_MEMORY_MESSAGE);
        }
    }
    return Next::Step;
}

std::optional<CDownloadThread::Next> CDownloadThread::FailOver(RunContext& run, FileTask& file,
                                                               Failure failure,
                                                               const TransferError& error,
                                                               int osError) {
    CMirrorSet& mirrors = *run.shared.mirrors;
    if (mirrors.Count() < 2 || !Going(run)) {
        return std::nullopt;
    }
    const bool serverError = error.Is(TransferError::Domain::Http) && error.code >= 400;
    mirrors.Failed(file.mirror, failure != Failure::Request ? CMirrorSet::Failure::Stalled
                                : serverError               ? CMirrorSet::Failure::ServerError
                                : CRetryPolicy::TimedOut(error, osError)
                                    ? CMirrorSet::Failure::TimedOut
                                    : CMirrorSet::Failure::Refused);
    if (mirrors.Pick().allLeft) {
        return std::nullopt;
    }
    g_Log.Print(LOG_WARNING, "download goes on from another mirror - %s: %s (%ld)",
                file.entry.Name.c_str(), mirrors.Name(file.mirror).c_str(), error.code);
    run.client.CloseRequest();
    // The next attempt counts what is on disk again.
    m_nTotalDone -= file.done;
    return Next::Again;
}

CDownloadThread::Next CDownloadThread::EndTransfer(RunContext& run, FileTask& file, Failure failure,
                                                   const TransferError& error,
                                                   const std::string& detail,
                                                   int64_t retryAfterSeconds, int osError) {
    if (failure != Failure::Write) {
        const std::string reason = failure == Failure::CutShort
                                       ? CRetryPolicy::CUT_SHORT
                                       : CRetryPolicy::TransientReason(error, osError);
        if (const std::optional<Next> moved = FailOver(run, file, failure, error, osError)) {
            return *moved;
        }
        if (const std::optional<Next> again =
                RetryLater(run, file, error, reason, retryAfterSeconds)) {
            run.client.CloseRequest();
            // The next attempt counts what is on disk again.
            m_nTotalDone -= file.done;
            return *again;
        }
    }
    switch (failure) {
        case Failure::Request:
            g_Log.Print(LOG_ERROR, "failed to connect server - (%ld): %s", error.code,
                        detail.c_str());
            return EndWithDetail(run, detail, IDS_SERVER_UNREACHABLE,
                                 static_cast<uint32_t>(error.code));
        case Failure::Read:
            g_Log.Print(LOG_ERROR, "failed to download file - (%ld): %s", error.code,
                        detail.c_str());
            return EndWithDetail(run, detail, IDS_NETWORK_UNSTABLE, error.code);
        case Failure::CutShort:
            g_Log.Print(LOG_ERROR,
                        "failed to download file - %s (contentSize:%" PRIu64 ", totalRead:%" PRIu64
                        ")",
                        file.entry.Name.c_str(), file.total, file.done);
            return EndWith(run, IDS_NETWORK_UNSTABLE, STOPPED_BY_REQUEST.code);
        case Failure::Write:
            break;
    }
    g_Log.Print(LOG_ERROR, "failed to download file - (%ld)", error.code);
    const bool diskFull =
        error.Is(TransferError::Domain::System) && IsDiskFull(static_cast<int>(error.code));
    return diskFull ? EndWith(run, IDS_INSUFFICIENT_SPACE)
                    : EndWith(run, IDS_NETWORK_UNSTABLE, error.code);
}

void CDownloadThread::Mark(const FileTask& file, IPhaseTrace::Phase phase, uint64_t value) const {
    if (m_pTrace != nullptr) {
        m_pTrace->Mark(file.index, phase, file.done, value);
    }
}

uint64_t CDownloadThread::TraceClock() const {
    if (m_pTrace == nullptr) {
        return 0;
    }
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

std::optional<CDownloadThread::Next> CDownloadThread::PassOn(RunContext& run, FileTask& file,
                                                             uint64_t room, uint32_t& got) {
    CHttpClient& client = run.client;
    const unsigned char* data = nullptr;
    got = 0;
    const uint32_t want = static_cast<uint32_t>(
        std::min<uint64_t>(CHttpClient::TRANSFER_BUFFER_SIZE, room > 0 ? room : 1));
    if (!client.Read(want, data, got)) {
        if (!Going(run)) {
            got = 0;
            run.stopped = true;
            return std::nullopt;
        }
        file.target.Close();
        return EndTransfer(run, file, Failure::Read, client.LastError(), client.ReadErrorText());
    }
    if (got > room) {
        got = static_cast<uint32_t>(room);
    }
    if (const int error = WriteAll(file.target.Fd(), data, got); error != 0) {
        file.target.Close();
        return EndTransfer(run, file, Failure::Write, TransferError::System(error));
    }
    if (got > 0) {
        if (!CountWritten(run, file, got)) {
            file.target.Close();
            return EndWith(run, IDS_NO_MEMORY_MESSAGE);
        }
        // A stop during the wait is seen by the caller's next check.
        m_rateLimit.Take(got, m_system, *StopFlag(run));
    }
    return std::nullopt;
}

int CDownloadThread::WriteOut(int fd, FileTask& file) {
    if (m_nJobs > 1 && file.total >= kFlushOnItsOwnSize) {
        file.writebackFrom = file.done;
        const uint64_t from = TraceClock();
        const int error = m_system.FlushFile(fd);
        Mark(file, IPhaseTrace::Phase::Flushed, TraceClock() - from);
        return error;
    }
    if (file.done > file.writebackFrom) {
        // Start writing the rest out now; the flush before success then waits for less.
        m_system.StartWriteback(fd, file.writebackFrom, 0);
        file.writebackFrom = file.done;
    }
    return 0;
}

bool CDownloadThread::CountWritten(RunContext& run, FileTask& file, uint32_t got) {
    m_nTotalDone += got;
    run.shared.written += got;
    file.done += got;
    if (!file.firstByteMarked) {
        file.firstByteMarked = true;
        Mark(file, IPhaseTrace::Phase::FirstByte);
    }
    if (file.pipelined) {
        file.hasher.Advance(file.done);
    }
    if (file.verifier) {
        file.pieceHasher.Advance(file.done);
    }
    if (file.done - file.writebackFrom >= kWritebackStep) {
        m_system.StartWriteback(file.target.Fd(), file.writebackFrom,
                                file.done - file.writebackFrom);
        file.writebackFrom = file.done;
    }
    file.percent =
        static_cast<int>(static_cast<double>(file.done) / static_cast<double>(file.total) * 100);
    const uint32_t now = m_system.Now();
    run.progressAt = now;
    run.retries = 0;
    if (now - file.sampleAt >= CLaneRecords::POST_INTERVAL_MS && run.shared.mirrors->Count() > 1) {
        run.shared.mirrors->Transferred(file.mirror, file.done - file.sampleFrom,
                                        now - file.sampleAt);
        file.sampleAt = now;
        file.sampleFrom = file.done;
    }
    bool post = false;
    if (!file.posted || now - file.lastPost >= CLaneRecords::POST_INTERVAL_MS) {
        file.lastPost = now;
        file.posted = true;
        post = true;
    } else if (file.percent == 100) {
        post = true;
    }
    return !post || PostFile(run, file, false, file.total, file.done);
}

// A file whose bytes all arrived is verified even when a stop came right after them.
CDownloadThread::Next CDownloadThread::Verify(RunContext& run, FileTask& file) {
    if (file.percent != 100) {
        return Next::File;
    }
    const FileEntry& entry = file.entry;
    struct stat st {};
    if (run.folder.StatBeneath(entry.Name, st) != 0 || !S_ISREG(st.st_mode)) {
        g_Log.Print(LOG_ERROR, "(100%%) failed to check file size");
        return EndWith(run, IDS_FILE_SIZE_FAILED);
    }
    std::string checksum;
    const uint64_t from = TraceClock();
    const TransferError error =
        file.piecesOnly  ? file.pieceHasher.Finish(checksum)
        : file.pipelined ? file.hasher.Finish(checksum)
                         : ChecksumBeneath(run.folder, entry.Name, checksum, StopFlag(run));
    // Fetched from its start, the file is judged by its MD5; its pieces only fed the journal.
    if (!file.piecesOnly) {
        file.pieceHasher.Abandon();
    }
    Mark(file, IPhaseTrace::Phase::Hashed, TraceClock() - from);
    if (error.Failed()) {
        if (!error.Is(TransferError::Domain::Stopped)) {
            g_Log.Print(LOG_ERROR, "(100%%) failed to get file checksum - (%ld)", error.code);
        }
        return EndWith(run, IDS_CHECKSUM_FAILED);
    }
    const bool matches = file.piecesOnly ? file.verifier->AllMatch() : checksum == entry.CheckSum;
    if (file.piecesOnly) {
        for (const size_t piece : file.verifier->Bad()) {
            g_Log.Print(LOG_WARNING, "invalid piece checksum - %s (piece %zu)", entry.Name.c_str(),
                        piece);
        }
    }
    Mark(file, IPhaseTrace::Phase::Verified, matches ? 1 : 0);
    if (matches) {
        DropJournal(run, file);
        g_Log.Print(LOG_INFO, "(100%%) file download success");
        run.failures = 0;
        file.finished = true;
        return Next::File;
    }
    return Mismatch(run, file, !file.resume);
}

CDownloadThread::Next CDownloadThread::Mismatch(RunContext& run, FileTask& file,
                                                bool fromOneMirror) {
    const FileEntry& entry = file.entry;
    if (run.failedIndex != file.index) {
        run.failedIndex = file.index;
        run.failures = 0;
    }
    // A file that never matches (changed on the server, or always answered wrongly) is not
    // fetched in a tight loop for ever.
    const bool last = ++run.failures >= MAX_CHECKSUM_FAILURES;
    // A file fetched whole came from one mirror: one that serves wrong bytes is dropped, and
    // the file comes again at once from another.
    const bool dropped = !last && fromOneMirror && run.shared.mirrors->Count() > 1 &&
                         run.shared.mirrors->BadBytes(file.mirror);
    std::chrono::milliseconds wait(0);
    if (!last && !dropped) {
        wait = m_checksumBackOff.Wait(run.failures - 1);
    }
    if (!PostMismatch(file.index, run.failures, wait)) {
        return EndWith(run, IDS_NO_MEMORY_MESSAGE);
    }
    if (last) {
        g_Log.Print(LOG_ERROR, "(100%%) file checksum keeps failing - %s (%d tries)",
                    entry.Name.c_str(), run.failures);
        return EndWithDetail(run,
                             entry.Name + ": the checksum did not match the list in " +
                                 std::to_string(run.failures) + " tries",
                             IDS_CHECKSUM_FAILED);
    }
    if (dropped) {
        g_Log.Print(LOG_WARNING,
                    "(100%%) invalid file checksum so re-download from another mirror");
        return Next::Again;
    }
    g_Log.Print(LOG_WARNING, "(100%%) invalid file checksum so re-download");
    if (!m_checksumBackOff.Empty() && !m_system.Wait(wait, *StopFlag(run))) {
        return Next::End;
    }
    return Next::Again;
}

std::optional<CDownloadThread::Next> CDownloadThread::RetryLater(RunContext& run,
                                                                 const FileTask& file,
                                                                 const TransferError& error,
                                                                 const std::string& reason,
                                                                 int64_t serverSeconds) {
    if (!m_bAutoRetry || reason.empty()) {
        return std::nullopt;
    }
    const std::chrono::milliseconds idle(m_system.Now() - run.progressAt);
    if (idle >= m_noProgressLimit) {
        return std::nullopt;
    }
    // The last attempt comes when the limit is reached, not a back-off later.
    const std::chrono::milliseconds wait = std::min<std::chrono::milliseconds>(
        CRetryPolicy::Delay(run.retries, serverSeconds), m_noProgressLimit - idle);
    ++run.retries;
    const uint32_t seconds = static_cast<uint32_t>((wait.count() + 999) / 1000);
    g_Log.Print(LOG_WARNING, "retrying in %u s - %s: %s (%ld)", seconds, file.entry.Name.c_str(),
                reason.c_str(), error.code);
    if (!PostRetry(run, file.index, seconds, reason)) {
        return EndWith(run, IDS_NO_MEMORY_MESSAGE);
    }
    if (!m_system.Wait(wait, *StopFlag(run))) {
        run.stopped = true;
        return Next::End;
    }
    return Next::Again;
}

bool CDownloadThread::PostMismatch(int32_t index, int tried, std::chrono::milliseconds wait) {
    return SendRetry(index, static_cast<uint32_t>((wait.count() + 999) / 1000), "checksum mismatch",
                     tried);
}

bool CDownloadThread::PostRetry(RunContext& run, int32_t index, uint32_t seconds,
                                const std::string& reason) {
    // The views show one file; the waits of the others are only logged.
    std::lock_guard<std::mutex> lock(run.shared.pool.lock);
    if (index != run.shared.pool.records.Shown()) {
        return true;
    }
    return SendRetry(index, seconds, reason, 0);
}

bool CDownloadThread::SendRetry(int32_t index, uint32_t seconds, const std::string& reason,
                                int mismatchTry) {
    IDownloadNotify* sink = m_hNotifyWnd.load();
    if (sink == nullptr) {
        return true;
    }
    std::unique_ptr<DownloadRetry> record(new (std::nothrow) DownloadRetry);
    if (!record) {
        return false;
    }
    record->nFileIndex = index;
    record->nWaitSeconds = seconds;
    record->szReason = reason;
    record->nMismatchTry = mismatchTry;
    record->nMismatchTries = mismatchTry != 0 ? MAX_CHECKSUM_FAILURES : 0;
    sink->PostRetry(std::move(record));
    return true;
}
