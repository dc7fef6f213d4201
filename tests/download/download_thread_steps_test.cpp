// One file's steps in the download worker against real nginx and the fault server: the
// decision table, resume, the transfer, the verification and the fetch after a checksum
// mismatch, free space, and the hardening of names, links and long bodies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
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

TEST(DownloadThread, TwoFilesFirstCompleteSecondAbsent) {
    Sandbox docs;
    Sandbox box;
    const std::string first = MakeBytes(3000, 1);
    const std::string second = MakeBytes(20000, 2);
    docs.Write("first.bin", first);
    docs.Write("data/second.bin", second);
    NginxServer nginx(docs.Path());
    ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
    box.Write("install/first.bin", first);
    LevelLog log(box.Path() / "log");

    CDownloadQueue queue;
    CDownloadThread worker(
        MakeList(nginx.BaseUrl(), {{"first.bin", first}, {"data/second.bin", second}}), &queue,
        (box.Path() / "install").string(), kQuick);
    const RunOutcome run = RunToEnd(worker, queue);
    ASSERT_TRUE(run.result);

    EXPECT_EQ(run.result->bSucceeded, 1);
    EXPECT_EQ(run.result->szMessage, "");
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "INFO download file : (0) first.bin",
                               "INFO file is exist",
                               "INFO file checksum is valid so download skip",
                               "INFO download file : (1) data/second.bin",
                               "INFO (100%) file download success",
                           }));

    ASSERT_GE(run.progress.size(), 2u);
    const DownloadProgress& skipped = *run.progress.front();
    EXPECT_EQ(skipped.nFileIndex, 0);
    EXPECT_EQ(skipped.bSkipped, 1);
    EXPECT_EQ(skipped.nFileTotal, 3000u);
    EXPECT_EQ(skipped.nFileDone, 3000u);
    EXPECT_EQ(ForFile(run, 0).size(), 1u);

    // The first chunk, about one a second, and the one at 100 % (one record when the first
    // chunk is the whole file); nothing skipped, every count growing.
    const std::vector<DownloadProgress> transfer = ForFile(run, 1);
    ASSERT_GE(transfer.size(), 1u);
    EXPECT_EQ(run.progress.size(), 1 + transfer.size());
    EXPECT_LE(transfer.front().nFileDone, kChunk);
    EXPECT_EQ(transfer.back().nFileDone, 20000u);
    uint64_t before = 0;
    for (const DownloadProgress& record : transfer) {
        EXPECT_EQ(record.bSkipped, 0);
        EXPECT_EQ(record.nFileTotal, 20000u);
        EXPECT_GT(record.nFileDone, before);
        EXPECT_EQ(record.dwStartTime, transfer.front().dwStartTime);
        before = record.nFileDone;
    }

    EXPECT_EQ(box.Read("install/first.bin"), first);
    EXPECT_TRUE(box.Read("install/data/second.bin") == second);
    EXPECT_EQ(worker.TotalDone(), 23000u);

    // Only the missing file went over the wire, asked for as the installer asks.
    const std::vector<NginxRequest> requests = nginx.WaitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].uri, "/data/second.bin");
    EXPECT_EQ(requests[0].range, "");
    EXPECT_EQ(requests[0].userAgent, "Quellbridger");
    EXPECT_EQ(requests[0].cacheControl, "no-cache");
    EXPECT_EQ(requests[0].pragma, "no-cache");
}

// A file with folder levels, absent or short, ends with the served bytes at its full path,
// asking for a range only for the short one. (A longer or corrupted local file is a row of
// the fault table.)
TEST(DownloadThread, DecidesFromTheLocalFileAndEndsWithTheServedBytes) {
    const std::string name = "maps/deep/f.bin";
    const std::string right = MakeBytes(300000, 11);

    struct Case {
        const char* label;
        std::optional<std::string> local;
        std::vector<std::string> decision;
        std::string range;
        uint64_t resumed;
    };
    const Case cases[] = {
        {"absent", std::nullopt, {}, "", 0},
        {"short",
         right.substr(0, 1000),
         {"INFO file is exist", "INFO file download relay mode"},
         "bytes=1000-",
         1000},
    };

    Sandbox docs;
    docs.Write(name, right);
    NginxServer nginx(docs.Path());
    ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
    size_t requestCount = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Sandbox box;
        if (c.local) {
            box.Write("install/" + name, *c.local);
        }
        LevelLog log(box.Path() / "log");
        CDownloadQueue queue;
        CDownloadThread worker(MakeList(nginx.BaseUrl(), {{name, right}}), &queue,
                               (box.Path() / "install").string(), kQuick);
        const RunOutcome run = RunToEnd(worker, queue);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;

        std::vector<std::string> expected{"INFO download file : (0) " + name};
        expected.insert(expected.end(), c.decision.begin(), c.decision.end());
        expected.push_back("INFO (100%) file download success");
        EXPECT_EQ(log.Lines(), expected);

        EXPECT_TRUE(box.Read("install/" + name) == right);
        EXPECT_EQ(Tree(box.Path() / "install"),
                  (std::set<std::string>{"maps", "maps/deep", "maps/deep/f.bin 300000"}));

        // Progress starts at the bytes already there and counts them in the run's total.
        ASSERT_FALSE(run.progress.empty());
        EXPECT_EQ(run.progress.front()->nFileTotal, 300000u);
        EXPECT_GT(run.progress.front()->nFileDone, c.resumed);
        EXPECT_LE(run.progress.front()->nFileDone, c.resumed + kChunk);
        EXPECT_EQ(run.progress.back()->nFileDone, 300000u);
        EXPECT_EQ(worker.TotalDone(), 300000u);

        const std::vector<NginxRequest> requests = nginx.WaitForRequests(++requestCount);
        ASSERT_EQ(requests.size(), requestCount);
        EXPECT_EQ(requests.back().uri, "/" + name);
        EXPECT_EQ(requests.back().range, c.range);
        EXPECT_EQ(requests.back().bodyBytesSent, 300000u - c.resumed);
    }
}

// A download that fails verification comes again until it is right; the bytes of the
// repeated attempts push the run's count past TotalSize, which must not starve the next file.
TEST(DownloadThread, FetchesACorruptedDownloadAgainUntilItIsRight) {
    const std::string a = MakeBytes(30000, 21);
    const std::string b = MakeBytes(1000, 22);
    FaultServer server;
    FaultRoute wrong1;
    wrong1.body = MakeBytes(30000, 23);
    FaultRoute wrong2;
    wrong2.body = MakeBytes(30000, 24);
    FaultRoute good;
    good.body = a;
    server.SetRouteSequence("/a.bin", {wrong1, wrong2, good});
    FaultRoute bRoute;
    bRoute.body = b;
    server.SetRoute("/b.bin", bRoute);

    Sandbox box;
    LevelLog log(box.Path() / "log");
    CDownloadQueue queue;
    CDownloadThread worker(MakeList(server.BaseUrl(), {{"a.bin", a}, {"b.bin", b}}), &queue,
                           (box.Path() / "install").string(), kQuick);
    worker.SetRetryDelays(kQuickRetries);
    const RunOutcome run = RunToEnd(worker, queue);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
    EXPECT_TRUE(box.Read("install/a.bin") == a);
    EXPECT_TRUE(box.Read("install/b.bin") == b);
    EXPECT_EQ(server.Hits("/a.bin"), 3u);
    EXPECT_EQ(server.Hits("/b.bin"), 1u);
    for (const FaultRequest& request : server.Requests()) {
        EXPECT_FALSE(request.HasHeader("Range")) << request.path;
    }
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "INFO download file : (0) a.bin",
                               "WARNING (100%) invalid file checksum so re-download",
                               "INFO download file : (0) a.bin",
                               "INFO file is exist",
                               "WARNING invalid file checksum so re-download",
                               "WARNING (100%) invalid file checksum so re-download",
                               "INFO download file : (0) a.bin",
                               "INFO file is exist",
                               "WARNING invalid file checksum so re-download",
                               "INFO (100%) file download success",
                               "INFO download file : (1) b.bin",
                               "INFO (100%) file download success",
                           }));
}

// A server that ignores the range answers 200 with the whole file: it is written from the
// file's first byte, once, never after the part already there. Above 4 MiB the checksum runs
// while the body arrives, so that path must start from the first byte too. (The fault table
// has the small file.)
TEST(DownloadThread, WritesA200AnsweredToARangeRequestFromTheStartWhileHashing) {
    struct Case {
        const char* label;
        size_t size;
        size_t present;
    };
    for (const Case& c : {Case{"hashed while it arrives", 5u << 20, 3u << 20}}) {
        SCOPED_TRACE(c.label);
        const std::string right = MakeBytes(c.size, 31);
        FaultServer server;
        FaultRoute route;
        route.body = right;
        route.ignoreRange = true;
        server.SetRoute("/f.bin", route);

        Sandbox box;
        box.Write("install/f.bin", right.substr(0, c.present));
        LevelLog log(box.Path() / "log");
        CDownloadQueue queue;
        CDownloadThread worker(MakeList(server.BaseUrl(), {{"f.bin", right}}), &queue,
                               (box.Path() / "install").string(), kQuick);
        const RunOutcome run = RunToEnd(worker, queue);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
        EXPECT_TRUE(box.Read("install/f.bin") == right);

        const std::vector<FaultRequest> requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].Header("Range"), "bytes=" + std::to_string(c.present) + "-");
        for (const auto& record : run.progress) {
            EXPECT_LE(record->nFileDone, c.size);
            EXPECT_EQ(record->nFileTotal, c.size);
        }
        EXPECT_EQ(worker.TotalDone(), c.size);
        EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                                   "INFO download file : (0) f.bin",
                                   "INFO file is exist",
                                   "INFO file download relay mode",
                                   "WARNING range request is answered with the whole file",
                                   "INFO (100%) file download success",
                               }));
    }
}

// An empty answer to a range request leaves the file short: it is verified like any other
// finished body, found wrong and fetched again, never taken as complete.
TEST(DownloadThread, EmptyAnswerToAResumeIsNotTakenAsComplete) {
    const std::string right = MakeBytes(30000, 53);
    FaultServer server;
    FaultRoute empty;
    empty.ignoreRange = true;
    FaultRoute whole;
    whole.body = right;
    server.SetRouteSequence("/f.bin", {empty, whole});

    Sandbox box;
    box.Write("install/f.bin", right.substr(0, 1000));
    LevelLog log(box.Path() / "log");
    CDownloadQueue queue;
    CDownloadThread worker(MakeList(server.BaseUrl(), {{"f.bin", right}}), &queue,
                           (box.Path() / "install").string(), kQuick);
    worker.SetRetryDelays(kQuickRetries);
    const RunOutcome run = RunToEnd(worker, queue);
    ASSERT_TRUE(run.result);
    EXPECT_TRUE(box.Read("install/f.bin") == right);
    EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
    EXPECT_EQ(server.Hits("/f.bin"), 2u);
    EXPECT_TRUE(log.Has("WARNING (100%) invalid file checksum so re-download"));
}

TEST(DownloadThread, StopEndsTheChecksumOfABigLocalFile) {
    Sandbox box;
    constexpr uint64_t kSize = 1ull << 30;
    // A sparse file: hashing it takes seconds, storing it takes nothing.
    fs::create_directories(box.Path() / "install");
    const fs::path big = box.Path() / "install/big.pak";
    {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
        ::close(fd);
    }
    FaultServer server;
    CFileList list;
    list.Version = INSTALLER_VERSION;
    list.URL = server.BaseUrl();
    list.TotalCount = 1;
    list.TotalSize = kSize;
    list.FileList.push_back({"big.pak", kSize, Md5Hex("something else")});

    LevelLog log(box.Path() / "log");
    CDownloadQueue queue;
    CDownloadThread worker(list, &queue, (box.Path() / "install").string(), kQuick);
    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(WaitUntil([&] { return log.Has("file is exist"); }, 3000ms));
    std::this_thread::sleep_for(100ms);

    const auto begin = Clock::now();
    worker.Stop();
    EXPECT_LT(Ms(Clock::now() - begin), 2500);
    EXPECT_TRUE(worker.HasEnded());
    std::unique_ptr<DownloadResult> result = queue.WaitFinished(2000ms);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->bSucceeded, 0);
    EXPECT_EQ(result->szMessage, "");
    // Stopped inside the checksum: no verdict on the file, nothing fetched or changed.
    EXPECT_FALSE(log.Has("checksum is valid"));
    EXPECT_FALSE(log.Has("invalid file checksum"));
    EXPECT_FALSE(log.Has("failed to get file checksum"));
    EXPECT_EQ(server.Requests().size(), 0u);
    EXPECT_EQ(FileSize(big), kSize);
}

// Sizes past 4 GiB stay exact in the range header and the records. The local part is sparse;
// the stop lands in the verification of the 4 GiB file, which then fails with 121.
TEST(DownloadThread, ResumesPastFourGiBWithExactCounts) {
    Sandbox box;
    constexpr uint64_t kLocal = (4ull << 30) + 4096;
    constexpr uint64_t kSize = kLocal + 1000;
    fs::create_directories(box.Path() / "install");
    const fs::path huge = box.Path() / "install/huge.pak";
    {
        const int fd = ::open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kLocal)), 0);
        ::close(fd);
    }
    const std::string tail = MakeBytes(1000, 76);
    FaultServer server;
    FaultRoute route;
    route.status = 206;
    route.body = tail;
    route.headers = {{"Content-Range", "bytes " + std::to_string(kLocal) + "-" +
                                           std::to_string(kSize - 1) + "/" +
                                           std::to_string(kSize)}};
    server.SetRoute("/huge.pak", route);
    CFileList list;
    list.Version = INSTALLER_VERSION;
    list.URL = server.BaseUrl();
    list.TotalCount = 1;
    list.TotalSize = kSize;
    list.FileList.push_back({"huge.pak", kSize, Md5Hex("not computed here")});

    LevelLog log(box.Path() / "log");
    CDownloadQueue queue;
    CDownloadThread worker(list, &queue, (box.Path() / "install").string(), kQuick);
    ASSERT_TRUE(worker.Start());
    std::deque<std::unique_ptr<DownloadProgress>> progress;
    ASSERT_TRUE(WaitForProgress(queue, 0, progress));
    worker.Stop();
    EXPECT_TRUE(worker.HasEnded());
    std::unique_ptr<DownloadResult> result = queue.WaitFinished(2000ms, &progress);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->bSucceeded, 0);
    EXPECT_EQ(result->szMessage, "Failed to get file checksum.");

    const std::vector<FaultRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Range"), "bytes=" + std::to_string(kLocal) + "-");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front()->nFileTotal, kSize);
    EXPECT_GT(progress.front()->nFileDone, kLocal);
    EXPECT_EQ(progress.back()->nFileDone, kSize);
    EXPECT_EQ(worker.TotalDone(), kSize);
    EXPECT_EQ(FileSize(huge), kSize);
    std::string written(1000, '\0');
    const int fd = ::open(huge.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pread(fd, written.data(), written.size(), static_cast<off_t>(kLocal)), 1000);
    ::close(fd);
    EXPECT_TRUE(written == tail);
    EXPECT_FALSE(log.Has("file download success"));
}

TEST(DownloadThread, TooLittleFreeSpaceEndsTheRunBeforeAnyByte) {
    const std::string right = MakeBytes(1000, 81);
    FaultServer server;
    FaultRoute route;
    route.body = right;
    server.SetRoute("/f.bin", route);
    Sandbox box;
    FakeWorkerSystem system;
    system.freeSpace = 500;

    LevelLog log(box.Path() / "log");
    CDownloadQueue queue;
    CDownloadThread worker(MakeList(server.BaseUrl(), {{"f.bin", right}}), &queue,
                           (box.Path() / "install").string(), kQuick, &system);
    const RunOutcome run = RunToEnd(worker, queue);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->bSucceeded, 0);
    EXPECT_EQ(run.result->szMessage, "Insufficient free space in storage.");
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"ERROR insufficient free space in disk"});
    EXPECT_TRUE(run.progress.empty());
    EXPECT_EQ(server.Requests().size(), 0u);
    EXPECT_TRUE(Tree(box.Path() / "install").empty());
}

// Links planted in the install folder never carry a write outside it.
TEST(DownloadThread, PlantedLinksDoNotRedirectWrites) {
    const std::string right = MakeBytes(5000, 101);
    FaultServer server;
    FaultRoute route;
    route.body = right;
    for (const char* path : {"/data/f.bin", "/a/b/f.bin", "/f.bin"}) {
        server.SetRoute(path, route);
    }
    struct Case {
        const char* label;
        std::string name;
        std::string link;    // below the install folder
        std::string target;  // below the outside folder
        std::optional<std::string> targetBytes;
    };
    const Case cases[] = {
        {"folder link", "data/f.bin", "data", "", std::nullopt},
        {"deeper folder link", "a/b/f.bin", "a/b", "", std::nullopt},
        {"file link to nothing", "f.bin", "f.bin", "victim.bin", std::nullopt},
        {"file link to a short file", "f.bin", "f.bin", "victim.bin", right.substr(0, 10)},
        {"file link to a wrong file", "f.bin", "f.bin", "victim.bin", MakeBytes(5000, 102)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Sandbox box;
        const fs::path install = box.Path() / "install";
        const fs::path outside = box.Path() / "outside";
        fs::create_directories(outside);
        if (c.targetBytes) {
            box.Write("outside/" + c.target, *c.targetBytes);
        }
        fs::create_directories((install / c.link).parent_path());
        fs::create_symlink(outside / c.target, install / c.link);
        const std::set<std::string> before = Tree(outside);

        CDownloadQueue queue;
        CDownloadThread worker(MakeList(server.BaseUrl(), {{c.name, right}}), &queue,
                               install.string(), kQuick);
        const RunOutcome run = RunToEnd(worker, queue);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->bSucceeded, 0);
        EXPECT_EQ(run.result->szMessage, LoadFormatString(118, static_cast<long>(ELOOP)));
        EXPECT_EQ(Tree(outside), before);
        if (c.targetBytes) {
            EXPECT_TRUE(box.Read("outside/" + c.target) == *c.targetBytes);
        }
    }
}

// A FIFO where the file should be would block the worker in open() beyond any stop, and
// hand the download to whoever reads it: it is refused whether or not a reader waits.
TEST(DownloadThread, RefusesAFifoInPlaceOfTheFile) {
    const std::string right = MakeBytes(5000, 105);
    FaultServer server;
    FaultRoute route;
    route.body = right;
    server.SetRoute("/f.bin", route);
    for (const bool reader : {false, true}) {
        SCOPED_TRACE(reader ? "with a reader" : "without a reader");
        Sandbox box;
        fs::create_directories(box.Path() / "install");
        const fs::path fifo = box.Path() / "install/f.bin";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        const int readEnd = reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;

        CDownloadQueue queue;
        CDownloadThread worker(MakeList(server.BaseUrl(), {{"f.bin", right}}), &queue,
                               (box.Path() / "install").string(), kQuick);
        ASSERT_TRUE(worker.Start());
        std::unique_ptr<DownloadResult> result = queue.WaitFinished(3000ms);
        if (!result) {
            // Release a worker stuck in open() so the failure shows instead of a hang.
            const int rescue = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            worker.Stop();
            char sink[4096];
            while (!worker.HasEnded()) {
                (void)!::read(rescue, sink, sizeof sink);
            }
            ::close(rescue);
        }
        ASSERT_TRUE(result) << "the worker hung on the FIFO";
        EXPECT_EQ(result->bSucceeded, 0);
        EXPECT_EQ(result->szMessage,
                  LoadFormatString(118, static_cast<long>(reader ? EINVAL : ENXIO)));
        if (readEnd >= 0) {
            char byte;
            EXPECT_LE(::read(readEnd, &byte, 1), 0);
            ::close(readEnd);
        }
    }
}

// A response with more bytes than the listed size never grows the file past it.
TEST(DownloadThread, NeverWritesPastTheListedSize) {
    const std::string right = MakeBytes(30000, 111);
    FaultRoute longer;
    longer.body = right + MakeBytes(5000, 112);
    FaultRoute endless;
    endless.body = right;
    endless.endless = true;
    struct Case {
        const char* label;
        FaultRoute route;
    };
    for (const Case& c : {Case{"longer Content-Length", longer}, Case{"endless body", endless}}) {
        SCOPED_TRACE(c.label);
        FaultServer server;
        server.SetRoute("/f.bin", c.route);
        Sandbox box;
        CDownloadQueue queue;
        CDownloadThread worker(MakeList(server.BaseUrl(), {{"f.bin", right}}), &queue,
                               (box.Path() / "install").string(), kQuick);
        const RunOutcome run = RunToEnd(worker, queue);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
        // One attempt: the file never held more than the listed bytes.
        EXPECT_EQ(server.Hits("/f.bin"), 1u);
        EXPECT_EQ(FileSize(box.Path() / "install/f.bin"), right.size());
        EXPECT_TRUE(box.Read("install/f.bin") == right);
        for (const auto& record : run.progress) {
            EXPECT_EQ(record->nFileTotal, right.size());
            EXPECT_LE(record->nFileDone, right.size());
        }
    }
}

// A file that never matches its checksum is fetched again after growing waits and, after
// five failed downloads in a row, ends the run with a line that names it; the next file is
// never asked for. The wait is what stops a tight loop of requests.
TEST(DownloadThread, GivesUpOnAFileWhoseChecksumKeepsFailing) {
    const std::string right = MakeBytes(30000, 121);
    FaultRoute wrong;
    wrong.body = MakeBytes(30000, 122);
    FaultRoute empty;  // "200, Content-Length: 0" for a file of 30,000 bytes
    FaultRoute longer;
    longer.body = right + "tail";
    longer.body[0] ^= 1;
    struct Case {
        const char* label;
        FaultRoute route;
        size_t requests;  // an empty file is resumed from 0, answered 416, then fetched whole
    };
    for (const Case& c : {Case{"other bytes", wrong, 5}, Case{"empty answer", empty, 9},
                          Case{"wrong and longer", longer, 5}}) {
        SCOPED_TRACE(c.label);
        FaultServer server;
        server.SetRoute("/f.bin", c.route);
        server.SetRoute("/next.bin", c.route);
        Sandbox box;
        LevelLog log(box.Path() / "log");
        CDownloadQueue queue;
        FakeWorkerSystem system;
        CDownloadThread worker(
            MakeList(server.BaseUrl(), {{"f.bin", right}, {"next.bin", MakeBytes(10, 123)}}),
            &queue, (box.Path() / "install").string(), kQuick, &system);
        worker.SetRetryDelays(kQuickRetries);
        const auto begin = Clock::now();
        const RunOutcome run = RunToEnd(worker, queue);
        const auto took = Clock::now() - begin;
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->bSucceeded, 0);
        EXPECT_EQ(run.result->szMessage, "Failed to get file checksum.");
        EXPECT_EQ(server.Hits("/f.bin"), c.requests);
        EXPECT_EQ(server.Hits("/next.bin"), 0u);
        // Four waits of 20, 40, 60 and 80 ms lie between the five requests.
        EXPECT_EQ(system.Waits(), kQuickRetries);
        EXPECT_GE(Ms(took), 200);
        const std::vector<std::string> lines = log.Lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             "WARNING (100%) invalid file checksum so re-download"),
                  4);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO download file : (0) f.bin"), 5);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "ERROR (100%) file checksum keeps failing - f.bin (5 tries)");
        EXPECT_EQ(worker.CurrentIndex(), 0);
    }
}

// Only failures in a row on one file count: files that come right after four failures each
// still complete the run.
TEST(DownloadThread, CountsChecksumFailuresPerFileInARow) {
    FaultServer server;
    std::vector<Item> items;
    for (const char* name : {"a.bin", "b.bin"}) {
        const std::string right = MakeBytes(20000, name[0]);
        std::vector<FaultRoute> sequence(4);
        for (size_t k = 0; k < sequence.size(); ++k) {
            sequence[k].body = MakeBytes(20000, static_cast<int>(200 + k));
        }
        FaultRoute good;
        good.body = right;
        sequence.push_back(good);
        server.SetRouteSequence(std::string("/") + name, sequence);
        items.push_back({name, right});
    }
    Sandbox box;
    CDownloadQueue queue;
    CDownloadThread worker(MakeList(server.BaseUrl(), items), &queue,
                           (box.Path() / "install").string(), kQuick);
    worker.SetRetryDelays(kQuickRetries);
    const RunOutcome run = RunToEnd(worker, queue);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
    EXPECT_EQ(server.Hits("/a.bin"), 5u);
    EXPECT_EQ(server.Hits("/b.bin"), 5u);
    EXPECT_TRUE(box.Read("install/a.bin") == items[0].bytes);
    EXPECT_TRUE(box.Read("install/b.bin") == items[1].bytes);
}

// A resumed part whose bytes were wrong is fetched whole on the next attempt, also with several
// transfers at once: nothing of the first attempt's range carries over to the second.
TEST(DownloadThread, AResumedFileThatFailsItsChecksumIsFetchedWholeAgain) {
    for (const int jobs : {1, 2}) {
        SCOPED_TRACE(jobs);
        const std::string right = MakeBytes(20000, 141);
        FaultServer server;
        FaultRoute good;
        good.body = right;
        server.SetRoute("/f.bin", good);
        FaultRoute other;
        other.body = MakeBytes(100, 142);
        server.SetRoute("/g.bin", other);
        Sandbox box;
        box.Write("install/f.bin", MakeBytes(5000, 143));  // a part that is not the file's
        CDownloadQueue queue;
        CDownloadThread worker(
            MakeList(server.BaseUrl(), {{"f.bin", right}, {"g.bin", other.body}}), &queue,
            (box.Path() / "install").string(), kQuick);
        worker.SetRetryDelays(kQuickRetries);
        worker.SetJobs(jobs);
        const RunOutcome run = RunToEnd(worker, queue);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
        EXPECT_TRUE(box.Read("install/f.bin") == right);
        std::vector<std::string> ranges;
        for (const FaultRequest& request : server.Requests()) {
            if (request.path == "/f.bin") {
                ranges.push_back(request.Header("Range"));
            }
        }
        EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=5000-", ""}));
    }
}

// A stop during the wait before the next attempt ends the run at once, as a stop.
TEST(DownloadThread, StopEndsTheWaitBeforeAnotherAttempt) {
    const std::string right = MakeBytes(30000, 131);
    FaultServer server;
    FaultRoute wrong;
    wrong.body = MakeBytes(30000, 132);
    server.SetRoute("/f.bin", wrong);
    Sandbox box;
    LevelLog log(box.Path() / "log");
    CDownloadQueue queue;
    CDownloadThread worker(MakeList(server.BaseUrl(), {{"f.bin", right}}), &queue,
                           (box.Path() / "install").string(), kQuick);
    worker.SetRetryDelays({60s});
    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(
        WaitUntil([&] { return log.Has("WARNING (100%) invalid file checksum so re-download"); },
                  kRunTimeout));
    worker.Stop();
    EXPECT_TRUE(worker.HasEnded());
    std::unique_ptr<DownloadResult> result = queue.WaitFinished(2000ms);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->bSucceeded, 0);
    EXPECT_EQ(result->szMessage, "");
    EXPECT_EQ(server.Hits("/f.bin"), 1u);
    EXPECT_FALSE(log.Has("ERROR"));
}

// The free-space check counts only what is not on disk yet: a complete install can be
// verified and a partial one resumed on a disk with less room than the whole list needs.
TEST(DownloadThread, FreeSpaceCheckCountsOnlyMissingBytes) {
    const std::string a = MakeBytes(20000, 141);
    const std::string b = MakeBytes(10000, 142);
    FaultServer server;
    ServeBodies(server, {{"/a.bin", a}, {"/b.bin", b}});
    struct Case {
        const char* label;
        std::optional<std::string> haveA;
        std::optional<std::string> haveB;
        bool succeeds;
        size_t requests;
    };
    const Case cases[] = {
        {"complete install", a, b, true, 0},
        {"resume of the missing part", a, b.substr(0, 5000), true, 1},
        {"nothing there", std::nullopt, std::nullopt, false, 0},
        {"a longer file makes no room", a + "longer", std::nullopt, false, 0},
    };
    FakeWorkerSystem system;
    system.freeSpace = 8000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t before = server.Requests().size();
        Sandbox box;
        if (c.haveA) {
            box.Write("install/a.bin", *c.haveA);
        }
        if (c.haveB) {
            box.Write("install/b.bin", *c.haveB);
        }
        LevelLog log(box.Path() / "log");
        CDownloadQueue queue;
        CDownloadThread worker(MakeList(server.BaseUrl(), {{"a.bin", a}, {"b.bin", b}}), &queue,
                               (box.Path() / "install").string(), kQuick, &system);
        const RunOutcome run = RunToEnd(worker, queue);
        ASSERT_TRUE(run.result);
        EXPECT_EQ(run.result->bSucceeded, c.succeeds ? 1 : 0) << run.result->szMessage;
        EXPECT_EQ(server.Requests().size() - before, c.requests);
        EXPECT_EQ(log.Has("ERROR insufficient free space in disk"), !c.succeeds);
        if (c.succeeds) {
            EXPECT_TRUE(box.Read("install/b.bin") == b);
        }
    }
}

// A folder of the file's path (or the file itself) swapped for a link while the server holds
// the response: the open at the moment of use refuses it, nothing outside the install folder
// is written, and the run does not report success. With openat2 and with the walk used where
// the kernel lacks it.
TEST(DownloadThread, ALinkSwappedInDuringTheRequestIsNotWrittenThrough) {
    const std::string right = MakeBytes(30000, 151);
    const std::string victim = MakeBytes(30000, 152);
    struct Case {
        const char* label;
        std::string name;
        std::string swapped;  // below the install folder, replaced by a link to outside/
        size_t present;       // bytes of the file there before the run
    };
    const Case cases[] = {
        {"folder", "data/f.bin", "data", 0},
        {"folder of a resumed file", "data/f.bin", "data", 1000},
        {"upper folder", "a/b/f.bin", "a", 0},
        {"the file itself", "f.bin", "f.bin", 1000},
    };
    for (const bool walk : {false, true}) {
        CInstallDir::s_bForceWalk = walk;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (walk ? " (walk)" : " (openat2)"));
            FaultServer server;
            FaultRoute route;
            route.body = right;
            route.holdUntilReleased = true;
            server.SetRoute("/" + c.name, route);
            Sandbox box;
            const fs::path install = box.Path() / "install";
            const fs::path outside = box.Path() / "outside";
            fs::create_directories(install);
            if (c.present > 0) {
                box.Write("install/" + c.name, right.substr(0, c.present));
            }
            // Where the write would land through the link.
            const std::string rest =
                c.name.size() > c.swapped.size() ? c.name.substr(c.swapped.size() + 1) : "";
            box.Write("outside/" + (rest.empty() ? std::string("f.bin") : rest), victim);
            const std::set<std::string> before = Tree(outside);

            CDownloadQueue queue;
            CDownloadThread worker(MakeList(server.BaseUrl(), {{c.name, right}}), &queue,
                                   install.string(), kQuick);
            ASSERT_TRUE(worker.Start());
            ASSERT_EQ(server.WaitForRequests(1).size(), 1u);
            fs::path target = outside;
            if (rest.empty()) {
                target = outside / "f.bin";
            }
            if (fs::exists(install / c.swapped)) {
                fs::rename(install / c.swapped, box.Path() / "moved");
            }
            fs::create_symlink(target, install / c.swapped);
            server.ReleaseHeld();

            std::unique_ptr<DownloadResult> result = queue.WaitFinished(kRunTimeout);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->bSucceeded, 0);
            EXPECT_EQ(result->szMessage, LoadFormatString(118, static_cast<long>(ELOOP)));
            EXPECT_EQ(Tree(outside), before);
            EXPECT_TRUE(box.Read("outside/" + (rest.empty() ? std::string("f.bin") : rest)) ==
                        victim);
        }
    }
    CInstallDir::s_bForceWalk = false;
}

}  // namespace
