// A large file over several connections in ranges written in order, and when that helps.
// Thread: the thread running the file's steps.
#define QB_DOWNLOAD_WORKER_UNIT
#include "download/worker/download_thread_parts.h"

using namespace worker_detail;

bool CDownloadThread::SplitsAlone(const RunContext& run, const FileTask& file,
                                  uint32_t answerMs) const {
    const uint64_t from = file.resume ? file.localSize : 0;
    // Alone in its run, a lane splits a large file from a far server at once; a smaller one,
    // and a file among others, gets ranges once its pace shows the rest would take a while
    // and the others leave connections free (HelpConnections).
    return m_nJobs > 1 && run.shared.pool.laneCount == 1 && run.plainIndex != file.index &&
           answerMs >= m_rangeThresholds.answerMs && file.entry.Size > from &&
           file.entry.Size - from >= m_rangeThresholds.fileSize &&
           run.shared.mirrors->TakesRanges(file.mirror);
}

bool CDownloadThread::UsesRanges(const RunContext& run, const FileTask& file) const {
    return SplitsAlone(run, file, file.answerMs);
}

bool CDownloadThread::RangesFromStart(const RunContext& run, const FileTask& file) const {
    // With one address the file's server is known before the file is asked for. A resumed
    // file keeps its own answer, which tells what became of the server's copy (416, 200).
    const CMirrorSet& mirrors = *run.shared.mirrors;
    if (file.resume || file.repairing || mirrors.Count() != 1 || m_nListAnswerMs == 0) {
        return false;
    }
    return CMirrorSet::SameServer(mirrors.Base(0), m_strListUrl) &&
           SplitsAlone(run, file, m_nListAnswerMs);
}

bool CDownloadThread::HelpWanted(FileTask& file) {
    file.nextHelpCheck = file.done + kHelpCheckStep;
    const uint32_t now = m_system.Now();
    const uint32_t elapsed = now - file.rateSince;
    if (elapsed < kHelpRateWindowMs) {
        return false;
    }
    const uint64_t rate = (file.done - file.rateFrom) * 1000 / elapsed;
    file.rateSince = now;
    file.rateFrom = file.done;
    // Ranges cost new connections and the dropped part of this answer: worth it only when the
    // rest would take a while more at this connection's speed.
    return rate == 0 || file.total - file.done >= rate * kHelpMinRestMs / 1000;
}

int CDownloadThread::HelpConnections(const RunContext& run, const FileTask& file) const {
    const Pool& pool = run.shared.pool;
    if (m_nJobs <= 1 || run.plainIndex == file.index || file.overflow ||
        file.answerMs < m_rangeThresholds.answerMs || file.total != file.entry.Size ||
        file.total - file.done < m_rangeThresholds.helpRemaining ||
        !run.shared.mirrors->TakesRanges(file.mirror)) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(run.shared.pool.lock);
    const int lanes = std::max(pool.lanes, 1);
    if (!pool.order->Empty() || lanes > std::max(m_nJobs / 4, 1)) {
        return 0;
    }
    // The connections of the lanes that have ended, shared among those still at work; no more
    // than a server that stalled or refused connections took.
    int connections = std::clamp(m_nJobs / lanes, 2, kRangeConnections);
    if (run.shared.ramp && run.shared.ramp->Settled()) {
        connections = std::min(connections, run.shared.ramp->Allowance());
    }
    return connections >= 2 ? connections : 0;
}

CDownloadThread::Next CDownloadThread::PlainAgain(RunContext& run, FileTask& file) {
    file.target.Close();
    run.plainIndex = file.index;
    // The next attempt counts what is on disk again.
    m_nTotalDone -= file.done;
    return Next::Again;
}

CRangeFetcher::Settings CDownloadThread::RangeSettings(const RunContext& run, const FileTask& file,
                                                       int connections, bool helping) const {
    CRangeFetcher::Settings settings;
    settings.url = MakeFileUrl(run.shared.mirrors->Base(file.mirror), file.entry.Name);
    settings.userAgent = kUserAgent;
    settings.from = helping ? file.done : file.resume ? file.localSize : 0;
    settings.end = file.entry.Size;
    settings.connections = connections;
    settings.firstRangeSize = kFirstRangeSize;
    settings.rangeSize = kRangeSize;
    settings.timeouts = m_timeouts;
    return settings;
}

std::optional<CDownloadThread::Next> CDownloadThread::TransferRanges(RunContext& run,
                                                                     FileTask& file,
                                                                     int connections,
                                                                     uint64_t head) {
    // Open already: the file so far came over one connection (and head more bytes come over
    // it), and the rest comes in ranges.
    const bool helping = file.target.IsOpen();
    CRangeFetcher::Settings settings = RangeSettings(run, file, connections, helping);
    settings.from += head;
    CRangeFetcher fetcher(settings, &m_rateLimit, m_system);
    if (!fetcher.Start()) {
        if (head > 0) {
            run.client.CloseRequest();
        }
        return helping ? std::optional<Next>(PlainAgain(run, file)) : std::nullopt;
    }
    if (!helping) {
        file.done = settings.from;
        file.total = file.entry.Size;
        file.writebackFrom = file.done;
        file.sampleAt = m_system.Now();
        file.sampleFrom = file.done;
        m_nTotalDone += file.done;
    }
    Mark(file, IPhaseTrace::Phase::Ranges, static_cast<uint64_t>(connections));
    if (head > 0) {
        // Ended where the ranges take over: the bytes after that come from them.
        const std::optional<Next> ended = ReadHead(run, file, settings.from);
        run.client.CloseRequest();
        if (ended) {
            fetcher.Stop();
            return ended;
        }
    }
    std::vector<unsigned char> bytes;
    while (file.done < file.total) {
        if (!Going(run)) {
            run.stopped = true;
            break;
        }
        const uint64_t asked = TraceClock();
        const CRangeFetcher::Result result =
            fetcher.Next(bytes, std::chrono::milliseconds(kRangeWaitMs));
        file.orderWaitMs += static_cast<uint32_t>(TraceClock() - asked);
        if (result == CRangeFetcher::Result::Waiting) {
            continue;
        }
        if (result == CRangeFetcher::Result::Refused) {
            fetcher.Stop();
            return RangesRefused(run, file, helping && file.done == settings.from);
        }
        if (result == CRangeFetcher::Result::Failed) {
            fetcher.Stop();
            file.target.Close();
            // A server that cuts answers short would cut every range: further attempts at
            // this file keep what they get on one connection.
            run.plainIndex = file.index;
            if (!Going(run)) {
                run.stopped = true;
                break;
            }
            return RangesFailed(run, file, fetcher);
        }
        if (const std::optional<Next> ended = WriteRange(run, file, fetcher, bytes)) {
            return ended;
        }
    }
    fetcher.Stop();
    if (file.done == file.total && file.target.IsOpen()) {
        file.complete = true;
        Mark(file, IPhaseTrace::Phase::LastByte, file.orderWaitMs);
        if (const int error = WriteOut(file.target.Fd(), file); error != 0) {
            file.target.Close();
            return EndFlush(run, error);
        }
    }
    file.target.Close();
    return Next::Step;
}

std::optional<CDownloadThread::Next> CDownloadThread::ReadHead(RunContext& run, FileTask& file,
                                                               uint64_t upTo) {
    while (file.done < upTo && Going(run)) {
        uint32_t got = 0;
        if (const std::optional<Next> ended = PassOn(run, file, upTo - file.done, got)) {
            return ended;
        }
        if (got == 0 && !run.stopped) {
            file.target.Close();
            return EndTransfer(run, file, Failure::CutShort, STOPPED_BY_REQUEST);
        }
    }
    return std::nullopt;
}

// Not a server that answers ranges: the file goes on over one connection from what is on disk.
std::optional<CDownloadThread::Next> CDownloadThread::RangesRefused(RunContext& run, FileTask& file,
                                                                    bool helpedNothing) {
    // A server that answers a range with anything but that range is not asked for ranges
    // again: each of them would bring bytes only to be dropped.
    run.shared.mirrors->IgnoresRanges(file.mirror);
    if (helpedNothing) {
        g_Log.Print(LOG_WARNING, "range requests are not answered with ranges");
        return PlainAgain(run, file);
    }
    if (!file.target.IsOpen()) {
        g_Log.Print(LOG_WARNING, "range requests are not answered with ranges");
        m_nTotalDone -= file.done;
        file.done = 0;
        return std::nullopt;
    }
    // Ranges were answered before and no longer are: the file stays to resume.
    file.target.Close();
    g_Log.Print(LOG_ERROR,
                "failed to download file - range requests are no longer "
                "answered with ranges");
    return EndWith(run, IDS_NETWORK_UNSTABLE, STOPPED_BY_REQUEST.code);
}

CDownloadThread::Next CDownloadThread::RangesFailed(RunContext& run, FileTask& file,
                                                    const CRangeFetcher& fetcher) {
    if (fetcher.RequestFailed()) {
        return EndTransfer(run, file, Failure::Request, fetcher.Error(), fetcher.ErrorDetail(),
                           fetcher.RetryAfterSeconds(), fetcher.OsError());
    }
    if (!fetcher.Error().Failed()) {
        return EndTransfer(run, file, Failure::CutShort, STOPPED_BY_REQUEST);
    }
    return EndTransfer(run, file, Failure::Read, fetcher.Error(), fetcher.ErrorDetail());
}

std::optional<CDownloadThread::Next> CDownloadThread::WriteRange(
    RunContext& run, FileTask& file, CRangeFetcher& fetcher, std::vector<unsigned char>& bytes) {
    if (!file.target.IsOpen()) {
        // Opened only once the first range is here, as Open does.
        if (const Next opened = OpenTarget(run, file); opened != Next::Step) {
            return opened;
        }
        BeginHashing(run, file);
    }
    if (const int error = WriteAll(file.target.Fd(), bytes.data(), bytes.size()); error != 0) {
        file.target.Close();
        return EndTransfer(run, file, Failure::Write, TransferError::System(error));
    }
    const uint32_t written = static_cast<uint32_t>(bytes.size());
    fetcher.Recycle(std::move(bytes));
    bytes = std::vector<unsigned char>();
    if (!CountWritten(run, file, written)) {
        file.target.Close();
        return EndWith(run, IDS_NO_MEMORY_MESSAGE);
    }
    return std::nullopt;
}
