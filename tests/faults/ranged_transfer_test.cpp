// A large file from a far server comes over several connections in ranges, written in order:
// the ranges cover the file once, a stop leaves a prefix to resume, a server that ignores
// ranges or cuts them short still ends as over one connection; the phase trace shows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "download/worker/download_queue.h"
#include "download/worker/download_thread.h"
#include "download/worker/phase_trace_file.h"
#include "faults/faults_support.h"
#include "platform/string_table.h"
#include "support/fault_server.h"
#include "support/log_capture.h"
#include "support/sandbox.h"
#include "support/test_data.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace faults;

namespace {

// The first answer's 2 MiB, then ranges to the rest.
const Corpus& BigFile() {
    static const Corpus corpus{{"data/world.pak", MakeBytes(6 * 1024 * 1024 + 4321, 601)}};
    return corpus;
}

// More ranges than the connections take at once.
const Corpus& LargerFile() {
    static const Corpus corpus{{"data/world.pak", MakeBytes(16 * 1024 * 1024 + 4321, 602)}};
    return corpus;
}

// Every answer comes after a pause, as from a server far away.
void ServeFar(FaultServer& server, const std::function<void(FaultRoute&)>& shape = {},
              const Corpus& corpus = BigFile()) {
    ServeCorpus(server, corpus, [&](FaultRoute& r) {
        r.stallBeforeHeadersMs = 30;
        if (shape) {
            shape(r);
        }
    });
}

std::unique_ptr<CDownloadThread> MakeWorker(const FaultServer& server, const fs::path& install,
                                            CDownloadQueue& queue,
                                            const Corpus& corpus = BigFile()) {
    auto worker = std::make_unique<CDownloadThread>(MakeList(server.BaseUrl(), corpus), &queue,
                                                    install.string(), HttpTimeouts{2000, 10});
    worker->SetJobs(4);
    worker->SetRangeThresholds({1024 * 1024, 10});
    return worker;
}

// The bounded ranges asked for after the first request (whose answer brings the first range),
// sorted.
std::vector<std::string> Ranges(const FaultServer& server, size_t from = 1) {
    std::vector<std::string> out;
    const std::vector<FaultRequest> requests = server.Requests();
    for (size_t i = from; i < requests.size(); ++i) {
        out.push_back(requests[i].Header("Range"));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The same as first and last byte, in the file's order.
std::vector<std::pair<uint64_t, uint64_t>> Spans(const FaultServer& server, size_t from = 1) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const std::string& range : Ranges(server, from)) {
        const size_t dash = range.find('-');
        if (range.size() > 6 && dash != std::string::npos && dash + 1 < range.size()) {
            out.emplace_back(std::stoull(range.substr(6, dash - 6)),
                             std::stoull(range.substr(dash + 1)));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Spans that follow each other from first to the file's last byte, none over 2 MiB.
void ExpectTiled(const std::vector<std::pair<uint64_t, uint64_t>>& spans, uint64_t first,
                 uint64_t size) {
    ASSERT_FALSE(spans.empty());
    uint64_t next = first;
    for (const auto& [from, last] : spans) {
        EXPECT_EQ(from, next);
        EXPECT_LE(last - from + 1, 2097152u);
        next = last + 1;
    }
    EXPECT_EQ(next, size);
}

TEST(RangedTransfer, AFarServersLargeFileComesInRangesThatCoverItOnce) {
    FaultServer server;
    ServeFar(server);
    Sandbox box;
    CDownloadQueue queue;
    auto worker = MakeWorker(server, box.Path() / "install", queue);
    const RunOutcome run = RunToEnd(*worker, queue);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
    EXPECT_EQ(CheckComplete(box.Path() / "install", BigFile()), "");
    EXPECT_EQ(server.Requests().front().Header("Range"), "");
    // After the first answer's 2 MiB, ranges to the file's end, the first of them one of a
    // new connection's small ones.
    const std::vector<std::pair<uint64_t, uint64_t>> spans = Spans(server);
    ExpectTiled(spans, 2097152, BigFile()[0].bytes.size());
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(spans.front().second, 2097152u + 262143u);
    EXPECT_GT(server.ConnectionCount(), 2u);
    // The records only ever grow, up to the whole file.
    uint64_t last = 0;
    for (const auto& record : run.progress) {
        EXPECT_GE(record->nFileDone, last);
        last = record->nFileDone;
    }
    EXPECT_EQ(last, BigFile()[0].bytes.size());

    // A near server, or one file at a time: one request, no ranges.
    for (const int jobs : {1, 4}) {
        SCOPED_TRACE(jobs);
        FaultServer near;
        ServeCorpus(near, BigFile());
        Sandbox other;
        CDownloadQueue q;
        auto plain = MakeWorker(near, other.Path() / "install", q);
        plain->SetJobs(jobs);
        if (jobs == 4) {
            plain->SetRangeThresholds({1024 * 1024, 60000});
        }
        const RunOutcome done = RunToEnd(*plain, q);
        ASSERT_TRUE(done.result);
        EXPECT_EQ(done.result->bSucceeded, 1);
        EXPECT_EQ(near.Requests().size(), 1u);
    }
}

// A stop while ranges are under way leaves the first bytes of the file, never a hole; the next
// run asks only for what is missing.
TEST(RangedTransfer, AStopLeavesAPrefixAndTheNextRunFetchesTheRest) {
    FaultServer server;
    ServeFar(
        server, [](FaultRoute& r) { r.trickleBytesPerSecond = 2000000; }, LargerFile());
    Sandbox box;
    const fs::path install = box.Path() / "install";
    CDownloadQueue queue;
    auto worker = MakeWorker(server, install, queue, LargerFile());
    ASSERT_TRUE(worker->Start());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (FileSize(install / LargerFile()[0].name) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    worker->Stop();
    ASSERT_TRUE(queue.WaitFinished(2000ms));
    const uint64_t partial = FileSize(install / LargerFile()[0].name);
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, LargerFile()[0].bytes.size());
    EXPECT_EQ(CheckPrefixes(install, LargerFile()), "");

    ServeFar(server, {}, LargerFile());
    const size_t before = server.Requests().size();
    const RunOutcome healed = RunToEnd(*worker, queue);
    ASSERT_TRUE(healed.result);
    EXPECT_EQ(healed.result->bSucceeded, 1) << healed.result->szMessage;
    EXPECT_EQ(CheckComplete(install, LargerFile()), "");
    const std::vector<std::string> ranges = Ranges(server, before + 1);
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(server.Requests()[before].Header("Range"), "bytes=" + std::to_string(partial) + "-");
    for (const std::string& range : ranges) {
        EXPECT_GE(std::stoull(range.substr(6)), partial) << range;
    }
}

// A server that answers a range with the whole file, and one that cuts every answer short:
// the first goes on over one connection, the second ends as over one connection, and with
// automatic retry it ends complete.
TEST(RangedTransfer, ServersThatIgnoreOrCutRangesEndAsOverOneConnection) {
    {
        FaultServer server;
        ServeFar(server, [](FaultRoute& r) { r.ignoreRange = true; });
        Sandbox box;
        LogCapture log(box.Path() / "log", true);
        CDownloadQueue queue;
        auto worker = MakeWorker(server, box.Path() / "install", queue);
        const RunOutcome run = RunToEnd(*worker, queue);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
        EXPECT_EQ(CheckComplete(box.Path() / "install", BigFile()), "");
        const std::vector<std::string> lines = log.Lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            "WARNING range requests are not answered with ranges"),
                  lines.end());
    }
    for (const bool retry : {false, true}) {
        SCOPED_TRACE(retry);
        FaultServer server;
        ServeFar(server, [](FaultRoute& r) { r.cutAfter = 1024 * 1024; });
        Sandbox box;
        CDownloadQueue queue;
        auto worker = MakeWorker(server, box.Path() / "install", queue);
        worker->SetAutoRetry(retry);
        worker->SetRetryDelays({});
        const RunOutcome run = RunToEnd(*worker, queue, 60s);
        ASSERT_TRUE(run.result);
        if (retry) {
            EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
            EXPECT_EQ(CheckComplete(box.Path() / "install", BigFile()), "");
        } else {
            EXPECT_EQ(run.result->bSucceeded, 0);
            EXPECT_EQ(run.result->szMessage, LoadFormatString(119, 99L));
            EXPECT_EQ(CheckPrefixes(box.Path() / "install", BigFile()), "");
        }
    }
}

// A list whose server answered slowly shows it far before the file is asked for: the run's
// lone large file from that server comes in ranges from its first byte, with no whole request
// first. A list from elsewhere or from near, and a resumed file, begin with their own answer; a
// server that answers the ranges with the whole file gets the file over one connection.
TEST(RangedTransfer, AFarListServersLoneFileIsSplitFromItsFirstByte) {
    struct Case {
        const char* name;
        bool otherServer;
        uint32_t listAnswerMs;
        bool partial;
        bool ignoreRange;
        bool fromStart;
    };
    const Case cases[] = {
        {"far list server", false, 30, false, false, true},
        {"list from another server", true, 30, false, false, false},
        {"near list server", false, 5, false, false, false},
        {"resumed file", false, 30, true, false, false},
        {"server ignores ranges", false, 30, false, true, false},
    };
    const std::string& bytes = BigFile()[0].bytes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultServer server;
        FaultServer other;
        ServeFar(server, [&](FaultRoute& r) { r.ignoreRange = c.ignoreRange; });
        Sandbox box;
        LogCapture log(box.Path() / "log", true);
        const uint64_t partial = c.partial ? bytes.size() / 3 : 0;
        if (c.partial) {
            WriteFile(box.Path() / "install" / BigFile()[0].name, bytes.substr(0, partial));
        }
        CDownloadQueue queue;
        auto worker = MakeWorker(server, box.Path() / "install", queue);
        worker->SetListServer((c.otherServer ? other : server).BaseUrl() + "list.json",
                              c.listAnswerMs);
        const RunOutcome run = RunToEnd(*worker, queue);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
        EXPECT_EQ(CheckComplete(box.Path() / "install", BigFile()), "");
        const std::vector<FaultRequest> requests = server.Requests();
        ASSERT_FALSE(requests.empty());
        const size_t whole =
            std::count_if(requests.begin(), requests.end(),
                          [](const FaultRequest& r) { return r.Header("Range").empty(); });
        if (c.fromStart) {
            EXPECT_EQ(whole, 0u);
            const std::vector<std::pair<uint64_t, uint64_t>> spans = Spans(server, 0);
            ExpectTiled(spans, 0, bytes.size());
            ASSERT_FALSE(spans.empty());
            EXPECT_EQ(spans.front().second, 262143u);
        } else if (c.ignoreRange) {
            // The ranges, one per connection, are refused; then the file once, whole.
            EXPECT_TRUE(log.Has("WARNING range requests are not answered with ranges"));
            EXPECT_EQ(whole, 1u);
            EXPECT_LE(requests.size(), 5u);
            EXPECT_TRUE(requests.back().Header("Range").empty());
        } else {
            EXPECT_EQ(requests.front().Header("Range"),
                      c.partial ? "bytes=" + std::to_string(partial) + "-" : "");
        }
    }
}

// A server that answered a resumed request with the whole file is not asked for ranges after
// it: the whole answer is kept and written, not dropped for ranges that would each come back
// whole too.
TEST(RangedTransfer, AServerThatAnsweredARangeWithTheWholeFileIsNotSplit) {
    FaultServer server;
    ServeFar(server, [](FaultRoute& r) { r.ignoreRange = true; });
    Sandbox box;
    const std::string& bytes = BigFile()[0].bytes;
    WriteFile(box.Path() / "install" / BigFile()[0].name, bytes.substr(0, bytes.size() / 3));
    CDownloadQueue queue;
    auto worker = MakeWorker(server, box.Path() / "install", queue);
    const RunOutcome run = RunToEnd(*worker, queue);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
    EXPECT_EQ(CheckComplete(box.Path() / "install", BigFile()), "");
    EXPECT_EQ(server.Hits("/" + BigFile()[0].name), 1u);
}

// A large file still coming slowly over one connection once every other file is done gets the
// rest in ranges over the connections the ended lanes gave up; the ranges cover the rest once,
// from where the first answer stopped. A server that answers those ranges with the whole file
// sees the file once more over one connection.
TEST(RangedTransfer, AFileLeftAloneOnOneSlowConnectionGetsTheRestInRanges) {
    Corpus corpus = BigFile();
    for (int i = 0; i < 3; ++i) {
        corpus.push_back({"small" + std::to_string(i) + ".bin", MakeBytes(2000, 610 + i)});
    }
    const uint64_t size = corpus[0].bytes.size();
    for (const bool ignoreRange : {false, true}) {
        SCOPED_TRACE(ignoreRange);
        FaultServer server;
        ServeFar(
            server,
            [&](FaultRoute& r) {
                r.trickleBytesPerSecond = 2 * 1024 * 1024;
                r.ignoreRange = ignoreRange;
            },
            corpus);
        Sandbox box;
        LogCapture log(box.Path() / "log", true);
        CDownloadQueue queue;
        auto worker = MakeWorker(server, box.Path() / "install", queue, corpus);
        worker->SetRangeThresholds({1024 * 1024, 10, 1024 * 1024});
        const RunOutcome run = RunToEnd(*worker, queue, 60s);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
        EXPECT_EQ(CheckComplete(box.Path() / "install", corpus), "");
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        int resumes = 0;  // "bytes=N-"
        for (const FaultRequest& request : server.Requests()) {
            const std::string range = request.Header("Range");
            if (request.path != "/data/world.pak" || range.empty()) {
                continue;
            }
            const size_t dash = range.find('-');
            if (dash + 1 == range.size()) {
                ++resumes;
                continue;
            }
            ranges.emplace_back(std::stoull(range.substr(6, dash - 6)),
                                std::stoull(range.substr(dash + 1)));
        }
        std::sort(ranges.begin(), ranges.end());
        ASSERT_FALSE(ranges.empty());
        const bool warned = log.Has("WARNING range requests are not answered with ranges");
        if (ignoreRange) {
            // Refused at once: no more ranges, and the file again from what is on disk.
            EXPECT_TRUE(warned);
            EXPECT_EQ(resumes, 1);
        } else {
            EXPECT_FALSE(warned);
            EXPECT_EQ(resumes, 0);
            EXPECT_GT(ranges.front().first, 0u);
            EXPECT_LT(ranges.front().first, size - 1024 * 1024);
            ExpectTiled(ranges, ranges.front().first, size);
            EXPECT_GT(server.ConnectionCount(), 4u);
        }
    }
}

// The run's only file, too small to split from its answer alone, gets the rest in ranges once
// its pace shows the rest would take a while: a resumed file is not left at one connection's
// speed because less of it is missing.
TEST(RangedTransfer, ALoneFileOnASlowConnectionGetsTheRestInRanges) {
    FaultServer server;
    ServeFar(
        server, [](FaultRoute& r) { r.trickleBytesPerSecond = 2 * 1024 * 1024; }, LargerFile());
    Sandbox box;
    const std::string& bytes = LargerFile()[0].bytes;
    const uint64_t partial = bytes.size() / 3;
    WriteFile(box.Path() / "install" / LargerFile()[0].name, bytes.substr(0, partial));
    CDownloadQueue queue;
    auto worker = MakeWorker(server, box.Path() / "install", queue, LargerFile());
    worker->SetRangeThresholds({64 * 1024 * 1024, 10, 1024 * 1024});
    const RunOutcome run = RunToEnd(*worker, queue, 60s);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
    EXPECT_EQ(CheckComplete(box.Path() / "install", LargerFile()), "");
    ASSERT_FALSE(server.Requests().empty());
    EXPECT_EQ(server.Requests().front().Header("Range"), "bytes=" + std::to_string(partial) + "-");
    // The ranges start where the answer was dropped, past what was on disk.
    const std::vector<std::pair<uint64_t, uint64_t>> spans = Spans(server);
    ASSERT_FALSE(spans.empty());
    EXPECT_GT(spans.front().first, partial);
    ExpectTiled(spans, spans.front().first, bytes.size());
}

// The phase trace, as written to its file: the file's phases in the order they happen, the
// ranges among them when it is split, the bytes on disk at each, and the run's flush last.
TEST(RangedTransfer, TheTraceMarksTheFilesPhasesInOrder) {
    struct Case {
        int jobs;
        std::vector<std::string> phases;
    };
    const uint64_t size = BigFile()[0].bytes.size();
    for (const Case& c :
         {Case{4,
               {"begin", "answer", "ranges", "first-byte", "last-byte", "flushed", "hashed",
                "verified"}},
          Case{1, {"begin", "answer", "first-byte", "last-byte", "hashed", "verified"}}}) {
        SCOPED_TRACE(c.jobs);
        FaultServer server;
        ServeFar(server);
        Sandbox box;
        const fs::path tracePath = box.Path() / "trace.tsv";
        {
            CPhaseTraceFile trace;
            ASSERT_EQ(trace.Open(tracePath.string()), 0);
            CDownloadQueue queue;
            auto worker = MakeWorker(server, box.Path() / "install", queue);
            worker->SetJobs(c.jobs);
            worker->SetPhaseTrace(&trace);
            const RunOutcome run = RunToEnd(*worker, queue);
            ASSERT_TRUE(run.result);
            EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
        }
        struct Line {
            double ms = 0;
            int file = 0;
            std::string phase;
            uint64_t bytes = 0;
            uint64_t value = 0;
        };
        std::vector<Line> lines;
        std::istringstream text(ReadFileBytes(tracePath));
        for (std::string row; std::getline(text, row);) {
            std::istringstream fields(row);
            Line line;
            ASSERT_TRUE(fields >> line.ms >> line.file >> line.phase >> line.bytes >> line.value)
                << row;
            lines.push_back(line);
        }
        ASSERT_EQ(lines.size(), c.phases.size() + 1);
        EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end(),
                                   [](const Line& a, const Line& b) { return a.ms < b.ms; }));
        for (size_t i = 0; i < c.phases.size(); ++i) {
            EXPECT_EQ(lines[i].file, 0);
            EXPECT_EQ(lines[i].phase, c.phases[i]);
        }
        auto line = [&](const std::string& phase) {
            return *std::find_if(lines.begin(), lines.end(),
                                 [&](const Line& l) { return l.phase == phase; });
        };
        EXPECT_EQ(line("begin").value, size);
        // The server waits 30 ms before its answer; the trace's whole milliseconds, taken on
        // the client's side of that wait, may show a little less.
        EXPECT_GE(line("answer").value, 25u);
        EXPECT_GT(line("first-byte").bytes, 0u);
        EXPECT_EQ(line("last-byte").bytes, size);
        EXPECT_EQ(line("verified").value, 1u);
        EXPECT_EQ(lines.back().file, -1);
        EXPECT_EQ(lines.back().phase, "run-flushed");
        EXPECT_EQ(lines.back().bytes, size);
        if (c.jobs > 1) {
            EXPECT_EQ(line("ranges").bytes, 0u);
            EXPECT_GE(line("ranges").value, 2u);
        }
    }
}

}  // namespace
