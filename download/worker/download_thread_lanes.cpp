// The lanes: each takes the next file in turn and runs its steps on its own connection; the
// records and log lines go out in list order (CLaneRecords). One file at a time is one lane,
// run on the worker's own thread. Thread: the worker's thread starts and joins the lanes;
// each lane runs on its own; Pool only under its lock.
#define QB_DOWNLOAD_WORKER_UNIT
#include "download/worker/download_thread_parts.h"

using namespace worker_detail;

bool CDownloadThread::Going(const RunContext& run) const {
    return IsRunning() && run.shared.pool.go.load();
}

const std::atomic<bool>* CDownloadThread::StopFlag(const RunContext& run) const {
    return run.shared.pool.stop;
}

bool CDownloadThread::PostFile(RunContext& run, const FileTask& file, bool skipped, uint64_t total,
                               uint64_t done) {
    DownloadProgress record;
    record.nFileIndex = file.index;
    record.bSkipped = skipped ? 1 : 0;
    record.dwStartTime = file.startTime;
    record.nFileTotal = total;
    record.nFileDone = done;
    record.bRepair = file.repairing ? 1 : 0;
    record.nFileKept = file.repairing ? file.kept : 0;
    Pool& pool = run.shared.pool;
    std::lock_guard<std::mutex> lock(pool.lock);
    DownloadProgress due;
    return !pool.records.Offer(record, m_system.Now(), due) || PostShown(due);
}

bool CDownloadThread::PostShown(const DownloadProgress& record) {
    // A file resumed after a stop keeps the clock its owner moved back for the time it had
    // already run.
    const uint64_t rebased = m_nRebasedStart.load();
    const bool moved = rebased >> 32 == static_cast<uint64_t>(record.nFileIndex) + 1;
    m_dwFileStartTime.store(moved ? static_cast<uint32_t>(rebased) : record.dwStartTime);
    return PostProgress(record);
}

bool CDownloadThread::DownloadLanes(RunShared& shared, int32_t first) {
    const int32_t count = m_FileList.TotalCount;
    Pool& pool = shared.pool;
    pool.records.Begin(first);
    // Half the lanes on the largest files, so none of them starts last and runs on alone at
    // one connection's speed, and the rest on the smallest, whose round trips then overlap the
    // large files' transfer; in blocks of half the look-ahead, so every file taken stays
    // within it of the first one not done. One lane takes the files in list order.
    const int32_t jobs = std::min<int32_t>(m_nJobs, count - first);
    std::vector<uint64_t> sizes;
    sizes.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        sizes.push_back(m_FileList.FileList[static_cast<size_t>(i)].Size);
    }
    pool.order.emplace(std::move(sizes), first,
                       jobs > 1 ? std::max<int32_t>(m_nLookahead / 2, 1) : 1,
                       std::max(jobs / 2, 1));
    bool https = false;
    for (size_t i = 0; i < shared.mirrors->Count(); ++i) {
        https = https || SchemeOf(shared.mirrors->Base(i)) == UrlScheme::Https;
    }
    if (jobs > 1 && https && CTransferHub::CanMultiplex()) {
        try {
            shared.hub = std::make_unique<CTransferHub>();
        } catch (const std::exception&) {
            // Without a hub each lane has its own connection, as over http.
        }
    }
    // With a hub, as many lanes again take only small files as streams of its connection: more
    // requests in flight, and no more connections.
    const int32_t streamLanes = shared.hub ? std::min<int32_t>(m_nJobs, count - first - jobs) : 0;
    if (jobs > 1 && !shared.hub) {
        shared.ramp = std::make_unique<CConnectionRamp>(jobs);
    }
    pool.laneCount = jobs + streamLanes;
    pool.lanes = pool.laneCount;
    if (pool.laneCount == 1) {
        pool.stop = &RunningFlag();
        Lane(shared, false);
    } else {
        RunLanes(shared, jobs);
    }
    shared.hub.reset();
    shared.ramp.reset();
    for (const HeldLogLine& line : pool.records.Rest()) {
        g_Log.PrintHeld(line);
    }
    // The next run goes on from the first file not done.
    const int32_t shown = pool.records.Shown();
    m_nCurrentIndex = shown < count ? shown : count - 1;
    return !pool.failed && shown >= count && IsRunning();
}

void CDownloadThread::RunLanes(RunShared& shared, int32_t jobs) {
    Pool& pool = shared.pool;
    std::vector<std::thread> lanes;
    try {
        for (int32_t n = 0; n < pool.laneCount; ++n) {
            lanes.emplace_back(&CDownloadThread::Lane, this, std::ref(shared), n >= jobs);
        }
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(pool.lock);
        pool.lanes -= pool.laneCount - static_cast<int>(lanes.size());
        pool.go.store(false);
    }
    // A stop reaches the lanes through their flag, within a poll.
    for (;;) {
        if (!IsRunning()) {
            pool.go.store(false);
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
}

void CDownloadThread::Lane(RunShared& shared, bool streamsOnly) {
    Pool& pool = shared.pool;
    RunContext run(m_timeouts, shared);
    run.client.SetStopFlag(pool.stop);
    // With several lanes a file's lines wait until it comes in list order; alone, a lane's
    // lines are always in order.
    const bool hold = pool.laneCount > 1;
    std::vector<HeldLogLine> lines;
    if (hold) {
        HoldLogLines(&lines);
    }
    // Lanes of streams go over the hub's connection; the others each hold one of the ramp's.
    CConnectionRamp* ramp = streamsOnly ? nullptr : shared.ramp.get();
    run.client.SetConnectWatch(ramp, &run);
    auto admitted = [&](bool withFile) {
        if (ramp != nullptr && !run.slot) {
            run.slot = ramp->Admit(&run, *pool.stop, withFile);
            return run.slot;
        }
        return true;
    };
    for (;;) {
        if (!admitted(false)) {
            break;
        }
        const std::optional<CTakeOrder::Pick> pick = TakeFile(run, streamsOnly, ramp);
        if (!pick) {
            break;
        }
        const int32_t index = pick->index;
        const uint64_t size = m_FileList.FileList[static_cast<size_t>(index)].Size;
        // Round trips count for small files, which share the hub's connection; bytes count
        // for large ones, which get connections of their own.
        run.client.SetHub(size < kOwnConnectionSize ? shared.hub.get() : nullptr);
        // Each attempt begins afresh from the file on disk.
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
        {
            std::lock_guard<std::mutex> lock(pool.lock);
            pool.order->Release(pick->large);
            if (hold) {
                HoldLogLines(nullptr);
            }
            for (const HeldLogLine& line : pool.records.Logged(index, std::move(lines))) {
                g_Log.PrintHeld(line);
            }
            lines.clear();
            if (hold) {
                HoldLogLines(&lines);
            }
            if (finished) {
                ++m_nFilesInPlace;
                const int32_t shown = pool.records.Shown();
                for (const DownloadProgress& record : pool.records.Done(index, m_system.Now())) {
                    PostShown(record);
                }
                if (pool.records.Shown() != shown) {
                    pool.moved.notify_all();
                }
            }
        }
        if (run.slot && !ramp->Keep(&run)) {
            run.slot = false;
        }
        if (next == Next::End || !finished) {
            break;
        }
    }
    if (hold) {
        HoldLogLines(nullptr);
    }
    if (run.slot) {
        ramp->Leave(&run);
    }
    std::lock_guard<std::mutex> lock(pool.lock);
    --pool.lanes;
}

std::optional<CTakeOrder::Pick> CDownloadThread::TakeFile(RunContext& run, bool streamsOnly,
                                                          CConnectionRamp* ramp) {
    Pool& pool = run.shared.pool;
    std::unique_lock<std::mutex> lock(pool.lock);
    for (;;) {
        if (pool.order->Empty() || !Going(run)) {
            return std::nullopt;
        }
        const CTakeOrder::Pick pick = streamsOnly ? pool.order->PeekSmall() : pool.order->Peek();
        const uint64_t size = m_FileList.FileList[static_cast<size_t>(pick.index)].Size;
        // A lane of streams leaves large files to the lanes with connections of their own,
        // and waits for the next block's small files.
        if (pick.index - pool.records.Shown() < m_nLookahead &&
            !(streamsOnly && size >= kOwnConnectionSize)) {
            pool.order->Take(pick);
            if (ramp != nullptr && pool.order->Empty()) {
                ramp->NothingLeft();
            }
            return pick;
        }
        // A lane that waits for the shown file gives its connection's place to the lane of
        // that file, which may be waiting for one; it asks again once it has its next file.
        if (run.slot) {
            ramp->Leave(&run);
            run.slot = false;
        }
        // The wait is bounded: a stop clears the flag without the lock.
        pool.moved.wait_for(lock, std::chrono::milliseconds(50));
    }
}
