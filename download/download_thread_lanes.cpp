// Several files at once: the lanes that take the next file, and the records and log lines
// kept in list order (shown, flushed, logs, posted). Thread: the worker's thread starts and
// joins the lanes; each lane runs on its own; Pool only under its lock.
#define QB_DOWNLOAD_WORKER_UNIT
#include "download/download_thread_parts.h"

using namespace worker_detail;

bool CDownloadThread::Going() const {
    return IsRunning() && (m_pPool == nullptr || m_bLanesGo.load());
}

const std::atomic<bool>* CDownloadThread::StopFlag() const {
    return m_pPool != nullptr ? &m_bLanesGo : &RunningFlag();
}

bool CDownloadThread::PostFile(const FileTask& file, bool skipped, uint64_t total, uint64_t done) {
    if (m_pPool == nullptr) {
        return PostProgress(file.index, skipped, total, done);
    }
    Pool& pool = *m_pPool;
    std::lock_guard<std::mutex> lock(pool.lock);
    DownloadProgress& record = pool.latest[static_cast<size_t>(file.index)];
    const bool first = !pool.has[static_cast<size_t>(file.index)];
    record.nFileIndex = file.index;
    record.bSkipped = skipped ? 1 : 0;
    record.dwStartTime = file.startTime;
    record.nFileTotal = total;
    record.nFileDone = done;
    pool.has[static_cast<size_t>(file.index)] = true;
    pool.posted[static_cast<size_t>(file.index)] = false;
    // About one record a second shows the file and counts every transfer's bytes; the first
    // and the last of the shown file go out at once.
    const uint32_t now = m_system.Now();
    const bool due = !pool.postedAny || now - pool.lastPost >= kPostIntervalMs;
    const bool shown = file.index == pool.shown;
    if (!(shown && (first || done >= total || due)) &&
        !(!shown && due && pool.has[static_cast<size_t>(pool.shown)])) {
        return true;
    }
    pool.lastPost = now;
    return PostShown(pool);
}

bool CDownloadThread::PostShown(Pool& pool) {
    const size_t shown = static_cast<size_t>(pool.shown);
    const DownloadProgress& r = pool.latest[shown];
    pool.posted[shown] = true;
    pool.postedAny = true;
    // A file resumed after a stop keeps the clock its owner moved back for the time it had
    // already run.
    const uint64_t rebased = m_nRebasedStart.load();
    const bool moved = rebased >> 32 == static_cast<uint64_t>(r.nFileIndex) + 1;
    m_dwFileStartTime.store(moved ? static_cast<uint32_t>(rebased) : r.dwStartTime);
    return PostProgress(r.nFileIndex, r.bSkipped != 0, r.nFileTotal, r.nFileDone, pool.OtherDone());
}

// Several lanes take files in list order; each runs a file's steps on its own connection
// with its log lines held back. The records and lines go out in list order: a file's once it
// is the lowest-numbered one not yet done, or the next in line.
bool CDownloadThread::DownloadConcurrently(RunShared& shared, int32_t first) {
    const int32_t count = m_FileList.TotalCount;
    Pool pool(first, count);
    // Half the lanes on the largest files, so none of them starts last and runs on alone at
    // one connection's speed, and the rest on the smallest, whose round trips then overlap the
    // large files' transfer; in blocks of half the look-ahead, so every file taken stays
    // within it of the first one not done.
    const int32_t jobs = std::min<int32_t>(m_nJobs, count - first);
    std::vector<uint64_t> sizes;
    sizes.reserve(static_cast<size_t>(count));
    for (const FileEntry& entry : m_FileList.FileList) {
        sizes.push_back(entry.Size);
    }
    pool.order.emplace(std::move(sizes), first, std::max<int32_t>(m_nLookahead / 2, 1),
                       std::max(jobs / 2, 1));
    if (SchemeOf(m_FileList.URL) == UrlScheme::Https && CTransferHub::CanMultiplex()) {
        try {
            shared.hub = std::make_unique<CTransferHub>();
        } catch (const std::exception&) {
            // Without a hub each lane has its own connection, as over http.
        }
    }
    // With a hub, as many lanes again take only small files as streams of its connection: more
    // requests in flight, and no more connections.
    const int32_t streamLanes = shared.hub ? std::min<int32_t>(m_nJobs, count - first - jobs) : 0;
    if (!shared.hub) {
        shared.ramp = std::make_unique<CConnectionRamp>(jobs);
    }
    m_bLanesGo.store(true);
    m_pPool = &pool;
    std::vector<std::thread> lanes;
    try {
        for (int32_t n = 0; n < jobs + streamLanes; ++n) {
            {
                std::lock_guard<std::mutex> lock(pool.lock);
                ++pool.lanes;
            }
            lanes.emplace_back(&CDownloadThread::Lane, this, std::ref(pool), std::ref(shared),
                               n >= jobs);
        }
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(pool.lock);
        --pool.lanes;
        m_bLanesGo.store(false);
    }
    // A stop reaches the lanes through their flag, within a poll.
    for (;;) {
        if (!IsRunning()) {
            m_bLanesGo.store(false);
        }
        {
            std::lock_guard<std::mutex> lock(pool.lock);
            if (pool.lanes == 0) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread& lane : lanes) {
        lane.join();
    }
    shared.hub.reset();
    shared.ramp.reset();
    m_pPool = nullptr;
    // Lines of files cut short by the end, in list order.
    for (int32_t i = pool.flushed; i < count; ++i) {
        for (const HeldLogLine& line : pool.logs[static_cast<size_t>(i)]) {
            g_Log.PrintHeld(line);
        }
    }
    // The next run goes on from the first file not done.
    m_nCurrentIndex = pool.shown < count ? pool.shown : count - 1;
    return !pool.failed && pool.shown >= count && IsRunning();
}

void CDownloadThread::Lane(Pool& pool, RunShared& shared, bool streamsOnly) {
    RunContext run(m_timeouts, shared);
    run.client.SetStopFlag(&m_bLanesGo);
    std::vector<HeldLogLine> lines;
    HoldLogLines(&lines);
    // Lanes of streams go over the hub's connection; the others each hold one of the ramp's.
    CConnectionRamp* ramp = streamsOnly ? nullptr : shared.ramp.get();
    run.client.SetConnectWatch(ramp, &run);
    auto admitted = [&](bool withFile) {
        if (ramp != nullptr && !run.slot) {
            run.slot = ramp->Admit(&run, m_bLanesGo, withFile);
            return run.slot;
        }
        return true;
    };
    for (;;) {
        if (!admitted(false)) {
            break;
        }
        CTakeOrder::Pick pick;
        uint64_t size = 0;
        {
            std::unique_lock<std::mutex> lock(pool.lock);
            for (;;) {
                if (pool.order->Empty() || !m_bLanesGo.load()) {
                    break;
                }
                pick = streamsOnly ? pool.order->PeekSmall() : pool.order->Peek();
                size = m_FileList.FileList[static_cast<size_t>(pick.index)].Size;
                // A lane of streams leaves large files to the lanes with connections of their
                // own, and waits for the next block's small files.
                if (pick.index - pool.shown < m_nLookahead &&
                    !(streamsOnly && size >= kOwnConnectionSize)) {
                    break;
                }
                // A lane that waits for the shown file gives its connection's place to the
                // lane of that file, which may be waiting for one; it asks again once it has
                // its next file.
                if (run.slot) {
                    ramp->Leave(&run);
                    run.slot = false;
                }
                // The wait is bounded: a stop clears the flag without the lock.
                pool.moved.wait_for(lock, std::chrono::milliseconds(50));
            }
            if (pool.order->Empty() || !m_bLanesGo.load()) {
                break;
            }
            pool.order->Take(pick);
            if (ramp != nullptr && pool.order->Empty()) {
                ramp->NothingLeft();
            }
        }
        const int32_t index = pick.index;
        // Round trips count for small files, which share the hub's connection; bytes count
        // for large ones, which get connections of their own.
        run.client.SetHub(size < kOwnConnectionSize ? shared.hub.get() : nullptr);
        // Each attempt begins afresh from the file on disk, as one at a time does.
        Next next = Next::Again;
        bool finished = false;
        while (next == Next::Again) {
            if (!admitted(true)) {
                next = Next::End;
                break;
            }
            FileTask file(index, m_FileList.FileList[static_cast<size_t>(index)]);
            next = ProcessFile(run, file);
            finished = file.finished;
        }
        std::lock_guard<std::mutex> lock(pool.lock);
        pool.order->Release(pick.large);
        pool.logs[static_cast<size_t>(index)] = std::move(lines);
        lines.clear();
        pool.logged[static_cast<size_t>(index)] = true;
        HoldLogLines(nullptr);
        while (pool.flushed < pool.end && pool.logged[static_cast<size_t>(pool.flushed)]) {
            for (const HeldLogLine& line : pool.logs[static_cast<size_t>(pool.flushed)]) {
                g_Log.PrintHeld(line);
            }
            pool.logs[static_cast<size_t>(pool.flushed)].clear();
            ++pool.flushed;
        }
        HoldLogLines(&lines);
        if (finished) {
            ++m_nFilesInPlace;
            pool.done[static_cast<size_t>(index)] = true;
            // The records move on to the next file not done, showing what it has so far.
            while (pool.shown < pool.end && pool.done[static_cast<size_t>(pool.shown)]) {
                if (!pool.posted[static_cast<size_t>(pool.shown)]) {
                    PostShown(pool);
                }
                ++pool.shown;
                pool.moved.notify_all();
            }
            if (pool.shown < pool.end && pool.has[static_cast<size_t>(pool.shown)] &&
                !pool.posted[static_cast<size_t>(pool.shown)]) {
                PostShown(pool);
                pool.lastPost = m_system.Now();
            }
        }
        if (run.slot && !ramp->Keep(&run)) {
            run.slot = false;
        }
        if (next == Next::End || !finished) {
            break;
        }
    }
    HoldLogLines(nullptr);
    if (run.slot) {
        ramp->Leave(&run);
    }
    std::lock_guard<std::mutex> lock(pool.lock);
    --pool.lanes;
}
