// The download worker's runs against real nginx and the fault server: start and stop, where
// the next run goes on, the install folder it holds, the list it refuses and the flush before
// success.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/list/file_list_check.h"
#include "download/storage/install_dir.h"
#include "download/worker/download_queue.h"
#include "download/worker/download_thread.h"
#include "download_thread_fixtures.h"
#include "platform/log.h"
#include "platform/string_table.h"
#include "support/fake_worker_system.h"
#include "support/fault_server.h"
#include "support/log_capture.h"
#include "support/nginx_server.h"
#include "support/sandbox.h"
#include "support/test_data.h"
#include "support/test_list.h"

namespace {

using namespace worker_test;

// A run that ignores the running flag until released, like a worker held in a slow call.
class HeldThread : public CThread {
public:
    // Release comes before StopAndWait so that a Run still held in its wait can return; Run never
    // looks at the running flag, so releasing it is the only way it ends.
    ~HeldThread() override {
        Release();
        StopAndWait();
    }
    // The flag is set under the lock and the notify comes after. A Run that has checked the flag
    // but not yet gone to sleep therefore cannot miss the wake.
    void Release() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_released = true;
        }
        m_wake.notify_all();
    }
    // m_runs counts every entry into Run. m_active counts the Runs inside it right now.
    // m_mostActive keeps the highest m_active seen, so any overlap of two runs would leave it at
    // 2.
    std::atomic<int> m_runs{0};
    std::atomic<int> m_active{0};
    std::atomic<int> m_mostActive{0};

protected:
    void Run() override {
        const int active = ++m_active;
        // Records the peak of concurrent runs. Each run raises m_active to 1 while running alone,
        // so the peak stays 1 unless a second Run enters before the first has left.
        m_mostActive.store(std::max(m_mostActive.load(), active));
        ++m_runs;
        std::unique_lock<std::mutex> lock(m_lock);
        // The predicate form returns at once if Release came before the wait, and it goes back to
        // sleep on a spurious wake. Once released, later Runs pass straight through because
        // m_released is never reset.
        m_wake.wait(lock, [this] { return m_released; });
        --m_active;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_released = false;
};

// Stop gives up after its wait; a Start after it waits for the old thread, so two never run.
TEST(DownloadThread, StartAfterAnUnfinishedStopWaitsForTheOldThread) {
    HeldThread thread;
    ASSERT_TRUE(thread.Start());
    // Waits until Run has really been entered, so that Stop meets a live thread that will not end
    // by itself.
    ASSERT_TRUE(WaitUntil([&] { return thread.m_runs == 1; }, 2000ms));
    const auto begin = Clock::now();
    // Stop is timed: it should give up after its own wait, because the held Run never sees the
    // flag.
    thread.Stop();
    const long took = Ms(Clock::now() - begin);
    EXPECT_GE(took, CThread::STOP_WAIT_MS - 50);
    EXPECT_LT(took, 2500);
    // After a Stop that gave up, the thread counts as neither ended nor running.
    EXPECT_FALSE(thread.HasEnded());
    EXPECT_FALSE(thread.IsRunning());

    std::atomic<bool> started{false};
    // Start runs on another thread because it is expected to block while the old thread is still
    // alive; calling it here would hang the test.
    std::thread starter([&] { started = thread.Start(); });
    // 300 ms gives a Start that wrongly skipped the wait time to return and to enter Run a second
    // time.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(started);
    EXPECT_EQ(thread.m_runs, 1);
    // Releasing ends the first Run, which lets the blocked Start go on. The second Run passes its
    // wait at once because m_released stays true.
    thread.Release();
    starter.join();
    EXPECT_TRUE(started);
    ASSERT_TRUE(WaitUntil([&] { return thread.HasEnded(); }, 2000ms));
    EXPECT_EQ(thread.m_runs, 2);
    // A peak of 1 shows the old and new Runs never overlapped.
    EXPECT_EQ(thread.m_mostActive, 1);
}

// Success is reported only after a flush of the install folder's file system, whichever
// file the run ends on; a flush that fails ends the run with its own message.
TEST(DownloadThread, FlushesBeforeReportingSuccess) {
    const std::string a = MakeBytes(3000, 56);
    const std::string b = MakeBytes(4000, 57);
    FaultServer server;
    ServeBodies(server, {{"/a.bin", a}, {"/b.bin", b}});
    struct Case {
        const char* label;
        bool haveA;
        bool haveB;
    };
    // The three cases vary which file the run ends on. In the first, a is on disk and b is fetched
    // last. In the second, b is already there. In the third, both are fetched. In every case
    // exactly one flush must happen.
    for (const Case& c :
         {Case{"last file fetched", true, false}, Case{"last file already there", false, true},
          Case{"both fetched", false, false}}) {
        SCOPED_TRACE(c.label);
        Sandbox box;
        if (c.haveA) {
            box.Write("install/a.bin", a);
        }
        if (c.haveB) {
            box.Write("install/b.bin", b);
        }
        // The fake system stands behind the worker's flush, counting calls and, when flushError is
        // set, failing with that errno.
        FakeWorkerSystem system;
        CDownloadQueue queue;
        CDownloadThread worker(MakeList(server.BaseUrl(), {{"a.bin", a}, {"b.bin", b}}), &queue,
                               (box.Path() / "install").string(), kQuick, &system);
        const RunOutcome run = RunToEnd(worker, queue);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
        // One flush per run, whether or not the last file needed a transfer.
        EXPECT_EQ(system.flushes.load(), 1);
    }

    struct Failure {
        int error;
        std::string message;
    };
    // ENOSPC gets its own fixed message. Any other errno, here EIO, gets format string 118 filled
    // with the error number.
    for (const Failure& f : {Failure{ENOSPC, "Insufficient free space in storage."},
                             Failure{EIO, LoadFormatString(118, static_cast<long>(EIO))}}) {
        SCOPED_TRACE(f.error);
        Sandbox box;
        LevelLog log(box.Path() / "log");
        FakeWorkerSystem system;
        // Makes the single flush fail with this errno, after both files have been written.
        system.flushError = f.error;
        CDownloadQueue queue;
        CDownloadThread worker(MakeList(server.BaseUrl(), {{"a.bin", a}, {"b.bin", b}}), &queue,
                               (box.Path() / "install").string(), kQuick, &system);
        const RunOutcome run = RunToEnd(worker, queue);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->bSucceeded, 0);
        EXPECT_EQ(run.result->szMessage, f.message);
        const std::vector<std::string> lines = log.Lines();
        ASSERT_FALSE(lines.empty());
        // The flush failure must be the last log line, with the raw errno in parentheses.
        EXPECT_EQ(lines.back(),
                  "ERROR failed to flush files to disk - (" + std::to_string(f.error) + ")");
        // The files themselves are whole: the next run only checks them.
        EXPECT_TRUE(box.Read("install/b.bin") == b);
    }
}

// However a transfer is held up, a stop (or the worker's destruction) ends the run within
// about a second, reported as not succeeded without a message.
TEST(DownloadThread, StopEndsABlockedTransferWithinASecond) {
    const std::string right = MakeBytes(200000, 61);
    struct Case {
        const char* label;
        FaultRoute route;
        // The bool fields choose when to stop (after bytes reached disk, or once the request is
        // in) and how (Stop or destruction).
        bool afterFirstBytes;  // stop once bytes are on disk, else once the request is in
        bool destroy;          // end by destroying the worker instead of Stop
    };
    // Every fault route would hold the transfer far past the 2500 ms bound. Trickling 200000 bytes
    // at 4000 B/s takes 50 s, and each stall lasts 30 s, so only the stop can end the run in time.
    FaultRoute trickle;
    trickle.body = right;
    trickle.trickleBytesPerSecond = 4000;
    FaultRoute stallMidBody;
    stallMidBody.body = right;
    stallMidBody.stallAfterBytes = 10000;
    stallMidBody.stallMs = 30000;
    FaultRoute stallBeforeHeaders;
    stallBeforeHeaders.body = right;
    stallBeforeHeaders.stallBeforeHeadersMs = 30000;
    FaultRoute stallBeforeBody;
    stallBeforeBody.body = right;
    stallBeforeBody.stallBeforeBodyMs = 30000;
    const Case cases[] = {
        {"trickle", trickle, true, false},
        {"stall mid-body", stallMidBody, true, false},
        {"stall before headers", stallBeforeHeaders, false, false},
        {"stall before body", stallBeforeBody, false, false},
        {"destroyed while stalled", stallMidBody, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FaultServer server;
        server.SetRoute("/f.bin", c.route);
        Sandbox box;
        LevelLog log(box.Path() / "log");
        CDownloadQueue queue;
        // The worker is heap-held so that the destroy case can end it with reset and then check
        // the queue afterwards.
        auto worker = std::make_unique<CDownloadThread>(
            MakeList(server.BaseUrl(), {{"f.bin", right}}), &queue,
            (box.Path() / "install").string(), HttpTimeouts{2000, 20});
        ASSERT_TRUE(worker->Start());
        std::deque<std::unique_ptr<DownloadProgress>> progress;
        // In one branch the test waits for progress on file 0, which guarantees bytes are on disk.
        // In the other it waits until the server has the request, then sleeps 200 ms so the worker
        // sits in its blocked read.
        if (c.afterFirstBytes) {
            ASSERT_TRUE(WaitForProgress(queue, 0, progress));
        } else {
            ASSERT_EQ(server.WaitForRequests(1).size(), 1u);
            std::this_thread::sleep_for(200ms);
        }

        const auto begin = Clock::now();
        if (c.destroy) {
            // Destruction alone must end the run within the same bound as Stop.
            worker.reset();
        } else {
            worker->Stop();
            // Unlike HeldThread, the download worker must have really ended when Stop returns.
            EXPECT_TRUE(worker->HasEnded());
        }
        const auto took = Clock::now() - begin;
        EXPECT_LT(Ms(took), 2500);

        // The progress deque is passed in so that progress still queued before the result is
        // collected rather than left behind.
        std::unique_ptr<DownloadResult> result = queue.WaitFinished(2000ms, &progress);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->bSucceeded, 0);
        // An empty message with bSucceeded 0 is how a stop is told apart from a failure.
        EXPECT_EQ(result->szMessage, "");
        // A stop is no failure: not a line of the log says otherwise.
        for (const std::string& line : log.Lines()) {
            // rfind with position 0 returns 0 only when the line starts with "ERROR".
            EXPECT_NE(line.rfind("ERROR", 0), 0u) << line;
        }
        if (c.afterFirstBytes) {
            // The partial file is kept, strictly between 0 and 200000 bytes, so that a later run
            // can resume it.
            const uint64_t partial = FileSize(box.Path() / "install/f.bin");
            EXPECT_GT(partial, 0u);
            EXPECT_LT(partial, right.size());
        }
        // Only the Stop cases still have a worker. Its index stays at file 0, where the run was
        // stopped.
        if (worker) {
            EXPECT_FALSE(worker->IsRunning());
            EXPECT_EQ(worker->CurrentIndex(), 0);
        }
    }
}

// A run stopped at the last file starts again from the first: the files already there are
// checked and skipped, and the stopped one is resumed.
// A run ended by a stop or a failure goes on where it ended only in the folder it ended in,
// and reports success only when every file is right in the folder it was given.
TEST(DownloadThread, NextRunGoesOnWhereTheLastEndedOnlyInTheSameFolder) {
    // c.bin is the large file at 100000 bytes. Only the file at c.at misbehaves in the first run.
    const std::vector<Item> files = {{"a.bin", MakeBytes(4000, 71)},
                                     {"b.bin", MakeBytes(5000, 72)},
                                     {"c.bin", MakeBytes(100000, 73)}};
    enum class End { Stopped, Failed };
    struct Case {
        End end;
        int32_t at;  // the file the first run ends at
        bool changeFolder;
        int jobs;
    };
    std::vector<Case> cases;
    // Sixteen cases: 2 endings × 2 files × 2 folder choices × 2 job counts.
    for (End end : {End::Stopped, End::Failed}) {
        for (int32_t at : {1, 2}) {
            for (bool changeFolder : {false, true}) {
                for (int jobs : {1, 3}) {
                    cases.push_back({end, at, changeFolder, jobs});
                }
            }
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.end == End::Stopped ? "stopped" : "failed") + " at " +
                     std::to_string(c.at) + (c.changeFolder ? ", folder changed" : "") + ", jobs " +
                     std::to_string(c.jobs));
        FaultServer server;
        for (size_t i = 0; i < files.size(); ++i) {
            FaultRoute route;
            route.body = files[i].bytes;
            // To stop mid-file, the file is trickled at 20000 B/s. At index 1 that is 5000 bytes
            // in about 0.25 s; at index 2 it is 100000 bytes in about 5 s. To fail, the file gets
            // a 404.
            if (static_cast<int32_t>(i) == c.at) {
                if (c.end == End::Stopped) {
                    route.trickleBytesPerSecond = 20000;
                } else {
                    route.status = 404;
                }
            }
            server.SetRoute("/" + files[i].name, route);
        }
        Sandbox box;
        LevelLog log(box.Path() / "log");
        CDownloadQueue queue;
        CDownloadThread worker(MakeList(server.BaseUrl(), files), &queue,
                               (box.Path() / "first").string(), kQuick);
        // SetJobs is called before Start, so that the first run uses c.jobs.
        worker.SetJobs(c.jobs);
        if (c.end == End::Stopped) {
            ASSERT_TRUE(worker.Start());
            std::deque<std::unique_ptr<DownloadProgress>> progress;
            // Waits for progress on file c.at, so the stop lands during that file's transfer.
            ASSERT_TRUE(WaitForProgress(queue, c.at, progress));
            worker.Stop();
            ASSERT_TRUE(worker.HasEnded());
            std::unique_ptr<DownloadResult> stopped = queue.WaitFinished(2000ms);
            ASSERT_TRUE(stopped);
            EXPECT_EQ(stopped->bSucceeded, 0);
        } else {
            const RunOutcome failed = RunToEnd(worker, queue);
            ASSERT_TRUE(failed.result);
            EXPECT_EQ(failed.result->bSucceeded, 0);
        }
        // With several transfers a failure ends the others, so earlier files may be left too.
        const int32_t endedAt = worker.CurrentIndex();
        // With one job, or on a stop, the run ends exactly at c.at. With 3 jobs a 404 ends the
        // other transfers, so the index may be earlier.
        if (c.jobs == 1 || c.end == End::Stopped) {
            EXPECT_EQ(endedAt, c.at);
        } else {
            EXPECT_LE(endedAt, c.at);
        }

        // Every file is served well from now on.
        for (const Item& file : files) {
            FaultRoute route;
            route.body = file.bytes;
            server.SetRoute("/" + file.name, route);
        }
        const fs::path folder = box.Path() / (c.changeFolder ? "second" : "first");
        // The folder is set for the next run only. The same path keeps the saved position; a new
        // path must restart from file 0.
        worker.SetInstallFolder(folder.string());
        // Returns the first "download file" line logged after index from, which shows the file the
        // run began with, or "none" if no file was looked at.
        const auto firstLooked = [&](size_t from) {
            const std::vector<std::string> lines = log.Lines();
            for (size_t i = from; i < lines.size(); ++i) {
                if (lines[i].starts_with("INFO download file : (")) {
                    return lines[i];
                }
            }
            return std::string("none");
        };
        size_t linesBefore = log.Lines().size();
        const RunOutcome run = RunToEnd(worker, queue);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
        // Example: stopped at 2 in "first" gives "(2) c.bin", while the same stop with the folder
        // changed to "second" gives "(0) a.bin".
        const int32_t expected = c.changeFolder ? 0 : endedAt;
        EXPECT_EQ(firstLooked(linesBefore), "INFO download file : (" + std::to_string(expected) +
                                                ") " + files[static_cast<size_t>(expected)].name);
        for (const Item& file : files) {
            // box.Read takes a path relative to the sandbox, so the folder path is made relative
            // first.
            EXPECT_TRUE(box.Read(fs::relative(folder / file.name, box.Path()).string()) ==
                        file.bytes)
                << file.name;
        }

        // A whole pass is over: the next run checks every file again.
        linesBefore = log.Lines().size();
        const RunOutcome again = RunToEnd(worker, queue);
        ASSERT_TRUE(again.result);
        EXPECT_EQ(again.result->bSucceeded, 1);
        // After a successful pass the position is back at 0, whatever folder or ending came
        // before.
        EXPECT_EQ(firstLooked(linesBefore), "INFO download file : (0) a.bin");
    }
}

// A stop during the last file goes on with that file: the files before it are not hashed again.
TEST(DownloadThread, RunStoppedAtTheLastFileGoesOnWithIt) {
    const std::string a = MakeBytes(4000, 71);
    const std::string b = MakeBytes(5000, 72);
    const std::string c = MakeBytes(100000, 73);
    FaultServer server;
    // Trickling 100000 bytes at 20000 B/s takes about 5 s, long enough to stop mid-file. a.bin and
    // b.bin have no route; they are only on disk.
    FaultRoute slow;
    slow.body = c;
    slow.trickleBytesPerSecond = 20000;
    server.SetRoute("/c.bin", slow);

    Sandbox box;
    box.Write("install/a.bin", a);
    box.Write("install/b.bin", b);
    LevelLog log(box.Path() / "log");
    CDownloadQueue queue;
    CDownloadThread worker(MakeList(server.BaseUrl(), {{"a.bin", a}, {"b.bin", b}, {"c.bin", c}}),
                           &queue, (box.Path() / "install").string(), kQuick);
    ASSERT_TRUE(worker.Start());
    std::deque<std::unique_ptr<DownloadProgress>> progress;
    // Progress on index 2 means a and b were already accepted and c has bytes on disk.
    ASSERT_TRUE(WaitForProgress(queue, 2, progress));
    worker.Stop();
    ASSERT_TRUE(worker.HasEnded());
    std::unique_ptr<DownloadResult> stopped = queue.WaitFinished(2000ms);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->bSucceeded, 0);
    // The stopped run keeps index 2, where the next run picks up.
    EXPECT_EQ(worker.CurrentIndex(), 2);
    const uint64_t partial = FileSize(box.Path() / "install/c.bin");
    ASSERT_GT(partial, 0u);
    ASSERT_LT(partial, c.size());
    const size_t linesBefore = log.Lines().size();

    FaultRoute fast;
    fast.body = c;
    // The same body is now served at full speed, so the resumed run can finish.
    server.SetRoute("/c.bin", fast);
    const RunOutcome run = RunToEnd(worker, queue);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
    EXPECT_TRUE(box.Read("install/c.bin") == c);

    const std::vector<std::string> lines = log.Lines();
    // The new run's log starts at (2) c.bin. It finds the partial file, resumes it and succeeds.
    // No line names a or b, so they were not checked again.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(linesBefore), lines.end()),
              (std::vector<std::string>{
                  "INFO download file : (2) c.bin",
                  "INFO file is exist",
                  "INFO file download relay mode",
                  "INFO (100%) file download success",
              }));
    ASSERT_GE(run.progress.size(), 1u);
    EXPECT_EQ(run.progress[0]->nFileIndex, 2);
    // The first progress report already counts the bytes that were on disk, so it exceeds partial.
    EXPECT_GT(run.progress[0]->nFileDone, partial);

    const std::vector<FaultRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Both requests were for c.bin. The second asks only for the rest; for example, a partial of
    // 37000 bytes gives "bytes=37000-".
    EXPECT_EQ(requests[1].Header("Range"), "bytes=" + std::to_string(partial) + "-");
}

// A list that fails the check is refused as a whole: no request, no folder, no file, here or
// wherever its names point.
TEST(DownloadThread, RefusesAnInvalidListWithoutWritingAnything) {
    const std::string good = MakeBytes(100, 91);
    Sandbox box;
    const fs::path outer = box.Path() / "outer";
    const fs::path install = outer / "install";
    fs::create_directories(outer);
    const std::string escape = "qb-escape-" + std::to_string(::getpid()) + ".bin";
    const fs::path aboveSandbox = box.Path().parent_path() / escape;

    struct Case {
        const char* label;
        std::string name;
        std::string checksum;  // empty: the right one
        int32_t totalCount;    // -2: the number of entries
    };
    const Case cases[] = {
        {"parent", "../" + escape, "", -2},
        {"grandparent", "../../" + escape, "", -2},
        {"above the sandbox", "../../../" + escape, "", -2},
        {"inner parent", "data/../../" + escape, "", -2},
        {"absolute", (box.Path() / escape).string(), "", -2},
        {"backslash", "a\\b", "", -2},
        {"empty", "", "", -2},
        {"empty part", "data//f.bin", "", -2},
        {"dot", "./f.bin", "", -2},
        {"control character", std::string("f\x01.bin"), "", -2},
        {"newline", "f\n.bin", "", -2},
        {"drive letter", "C:f.bin", "", -2},
        {"trailing slash", "data/", "", -2},
        {"lower-case checksum", "f.bin", "lower", -2},
        {"short checksum", "f.bin", "0CC175B9", -2},
        {"count above entries", "f.bin", "", 3},
        {"negative count", "f.bin", "", -1},
        {"same name but for case", "OK.bin", "", -2},
        {"a file used as a folder", "ok.bin/f.bin", "", -2},
        {"right-to-left override", "f\u202E.bin", "", -2},
        {"C1 control", "f\u0085.bin", "", -2},
    };
    FaultServer server;
    FaultRoute route;
    route.body = good;
    server.SetRoute("/ok.bin", route);
    const std::set<std::string> before = Tree(box.Path());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The bad entry comes second, after a valid ok.bin, so one good entry cannot save the list
        // or get fetched.
        CFileList list = MakeList(server.BaseUrl(), {{"ok.bin", good}, {c.name, good}});
        // The "lower" marker lower-cases the right checksum rather than setting a new one.
        if (c.checksum == "lower") {
            for (char& ch : list.FileList[1].CheckSum) {
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            }
        } else if (!c.checksum.empty()) {
            list.FileList[1].CheckSum = c.checksum;
        }
        if (c.totalCount != -2) {
            list.TotalCount = c.totalCount;
        }
        std::string problem;
        EXPECT_FALSE(ValidateFileList(list, &problem));
        EXPECT_FALSE(problem.empty());

        Sandbox logBox;
        LevelLog log(logBox.Path());
        CDownloadQueue queue;
        CDownloadThread worker(list, &queue, install.string(), kQuick);
        const RunOutcome run = RunToEnd(worker, queue);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->bSucceeded, 0);
        EXPECT_EQ(run.result->szMessage, "Invalid File List.");
        EXPECT_EQ(log.Lines(), std::vector<std::string>{"ERROR invalid file list - " + problem});
        EXPECT_TRUE(run.progress.empty());
    }
    // Across all cases no request reached the server and nothing changed under the sandbox, not
    // even the install folder under outer.
    EXPECT_EQ(server.Requests().size(), 0u);
    EXPECT_EQ(Tree(box.Path()), before);
    EXPECT_FALSE(fs::exists(aboveSandbox));
}

// The path check needs the install folder: the worker makes it before any folder is created.
TEST(DownloadThread, RefusesAPathTooLongForItsFolderBeforeMakingAnyFolder) {
    const std::string good = MakeBytes(10, 92);
    Sandbox box;
    // The install path carries two components of 200 characters each, on top of the sandbox path.
    const fs::path install = box.Path() / std::string(200, 'i') / std::string(200, 'j');
    std::string deep;
    // 250-character folders are appended until the name plus the install path reaches 4000
    // characters; each pass adds 251.
    while (deep.size() + install.string().size() < 4000) {
        deep += std::string(250, 'd') + "/";
    }
    deep += std::string(100, 'f');
    // Nothing is meant to be fetched from this address: the run should refuse the list before any
    // request.
    CFileList list = MakeList("http://127.0.0.1:1/", {{deep, good}});
    Sandbox logBox;
    LevelLog log(logBox.Path());
    CDownloadQueue queue;
    CDownloadThread worker(list, &queue, install.string(), kQuick);
    const RunOutcome run = RunToEnd(worker, queue);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->szMessage, "Invalid File List.");
    // Exactly one log line, ending with the path-too-long reason.
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_TRUE(log.Lines()[0].ends_with("\": path too long in the install folder"))
        << log.Lines()[0];
    // An empty tree shows that neither install level, nor any folder of the deep name, was
    // created.
    EXPECT_TRUE(Tree(box.Path()).empty());
}

// A publisher's stale TotalSize, below the sum of the sizes, does not stop an install.
TEST(DownloadThread, InstallsAListWhoseTotalSizeIsBelowTheSum) {
    const std::vector<Item> files = {{"a.bin", MakeBytes(3000, 91)}, {"b.bin", MakeBytes(10, 92)}};
    FaultServer server;
    ServeBodies(server, {{"/a.bin", files[0].bytes}, {"/b.bin", files[1].bytes}});
    Sandbox box;
    CFileList list = MakeList(server.BaseUrl(), files);
    // TotalSize is 1 while the sizes sum to 3010 bytes.
    list.TotalSize = 1;
    CDownloadQueue queue;
    CDownloadThread worker(list, &queue, (box.Path() / "install").string(), kQuick);
    const RunOutcome run = RunToEnd(worker, queue);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
    EXPECT_TRUE(box.Read("install/a.bin") == files[0].bytes);
    EXPECT_TRUE(box.Read("install/b.bin") == files[1].bytes);
}

TEST(DownloadThread, ListOfNoFilesSucceedsAtOnce) {
    FaultServer server;
    Sandbox box;
    CFileList list = MakeList(server.BaseUrl(), {{"never.bin", "x"}});
    // TotalCount 0 is used even though one entry is listed, so never.bin is neither requested nor
    // written.
    list.TotalCount = 0;
    CDownloadQueue queue;
    CDownloadThread worker(list, &queue, (box.Path() / "install").string(), kQuick);
    const auto begin = Clock::now();
    const RunOutcome run = RunToEnd(worker, queue);
    ASSERT_TRUE(run.result);
    // Success must come within 1 s with no progress reports at all.
    EXPECT_LT(Ms(Clock::now() - begin), 1000);
    EXPECT_EQ(run.result->bSucceeded, 1);
    EXPECT_TRUE(run.progress.empty());
    EXPECT_EQ(server.Requests().size(), 0u);
    EXPECT_FALSE(fs::exists(box.Path() / "install/never.bin"));
}

// One run per install folder: a second run, by whatever path it names the folder, ends at
// once with "Program is already ongoing." while the first goes on; no lock file is left.
TEST(DownloadThread, ASecondRunOnTheSameFolderEndsAtOnce) {
    const std::string right = MakeBytes(30000, 161);
    FaultServer server;
    FaultRoute route;
    route.body = right;
    // The held route keeps the first run inside its transfer, and so holding the folder, until
    // ReleaseHeld.
    route.holdUntilReleased = true;
    server.SetRoute("/f.bin", route);
    Sandbox box;
    const fs::path install = box.Path() / "install";
    fs::create_directories(install);
    // The alias is a symlink naming the same folder by another path, so the hold must follow the
    // real folder.
    fs::create_symlink(install, box.Path() / "alias");
    const CFileList list = MakeList(server.BaseUrl(), {{"f.bin", right}});

    CDownloadQueue firstQueue;
    CDownloadThread first(list, &firstQueue, install.string(), kQuick);
    ASSERT_TRUE(first.Start());
    // Waits for the first run's request, which shows it has taken the folder.
    ASSERT_EQ(server.WaitForRequests(1).size(), 1u);

    for (const fs::path& folder : {install, box.Path() / "alias"}) {
        SCOPED_TRACE(folder.string());
        Sandbox logBox;
        LevelLog log(logBox.Path());
        CDownloadQueue queue;
        CDownloadThread second(list, &queue, folder.string(), kQuick);
        const RunOutcome run = RunToEnd(second, queue);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->bSucceeded, 0);
        EXPECT_EQ(run.result->szMessage, "Program is already ongoing.");
        // The refusal also shows up as FOLDER_IN_USE through ResultMessageId, and the log names
        // the folder as it was given.
        EXPECT_EQ(second.ResultMessageId(), CDownloadThread::FOLDER_IN_USE);
        EXPECT_EQ(log.Lines(),
                  std::vector<std::string>{"ERROR install folder is held by another run - " +
                                           folder.string()});
        EXPECT_TRUE(run.progress.empty());
    }
    // Only the first run's request reached the server; neither refused run sent one.
    EXPECT_EQ(server.Requests().size(), 1u);

    server.ReleaseHeld();
    std::unique_ptr<DownloadResult> result = firstQueue.WaitFinished(kRunTimeout);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->bSucceeded, 1) << result->szMessage;
    // A successful run leaves message id 0.
    EXPECT_EQ(first.ResultMessageId(), 0);
    // The folder holds only f.bin at 30000 bytes, so no lock file was left behind.
    EXPECT_EQ(Tree(install), std::set<std::string>{"f.bin 30000"});

    // Once the first run has ended the folder is free again.
    CDownloadQueue queue;
    // A third run on the same folder succeeds once the first has ended, so the hold was released.
    CDownloadThread third(list, &queue, install.string(), kQuick);
    const RunOutcome run = RunToEnd(third, queue);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
}

}  // namespace
