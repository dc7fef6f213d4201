// Several files at once in the download worker: the flush of a large file on its lane and the
// lanes' streams of one HTTP/2 connection.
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
#include "support/env_guard.h"
#include "support/fake_worker_system.h"
#include "support/fault_server.h"
#include "support/log_capture.h"
#include "support/nginx_server.h"
#include "support/sandbox.h"
#include "support/test_certificate.h"
#include "support/test_data.h"
#include "support/test_list.h"

namespace {

using namespace worker_test;

// With several lanes a large file is flushed on its own lane as soon as it is whole, while the
// others go on; a flush that fails there ends the run as the flush before success does.
TEST(DownloadThread, FlushesALargeFileOnItsLaneWithSeveralJobs) {
    const std::string big = MakeBytes(5 * 1024 * 1024, 58);
    const std::string small = MakeBytes(3000, 59);
    FaultServer server;
    ServeBodies(server, {{"/big.bin", big}, {"/small.bin", small}});
    struct Case {
        int jobs;
        int fileFlushError;
        int fileFlushes;  // one at a time keeps a single flush at the end
        int flushes;
    };
    for (const Case& c : {Case{1, 0, 0, 1}, Case{2, 0, 1, 1}, Case{2, EIO, 1, 0}}) {
        SCOPED_TRACE(testing::Message() << c.jobs << " jobs, error " << c.fileFlushError);
        Sandbox box;
        LevelLog log(box.Path() / "log");
        FakeWorkerSystem system;
        system.fileFlushError = c.fileFlushError;
        CDownloadQueue queue;
        CDownloadThread worker(MakeList(server.BaseUrl(), {{"big.bin", big}, {"small.bin", small}}),
                               &queue, (box.Path() / "install").string(), kQuick, &system);
        worker.SetJobs(c.jobs);
        const RunOutcome run = RunToEnd(worker, queue);
        ASSERT_TRUE(run.result);
        if (c.fileFlushError == 0) {
            EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
        } else {
            EXPECT_EQ(run.result->bSucceeded, 0);
            EXPECT_EQ(run.result->szMessage, LoadFormatString(118, static_cast<long>(EIO)));
            EXPECT_TRUE(
                log.Has("ERROR failed to flush files to disk - (" + std::to_string(EIO) + ")"));
        }
        EXPECT_EQ(system.fileFlushes.load(), c.fileFlushes);
        EXPECT_EQ(system.flushes.load(), c.flushes);
    }
}

// Over https the lanes' requests for small files are streams of one HTTP/2 connection and a
// large file has its own: every file whole, a short one resumed with its range, a complete one
// skipped, and the log in list order.
TEST(DownloadThread, LanesShareOneHttp2ConnectionToAnHttpsServer) {
    Sandbox keys;
    TestCertificate cert(keys.Path());
    ASSERT_TRUE(cert.Ok()) << cert.Error();
    EnvGuard env;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        env.Unset(name);
    }
    env.Set("CURL_CA_BUNDLE", cert.CertFile().string());
    Sandbox docs;
    std::vector<Item> items;
    for (int i = 0; i < 8; ++i) {
        items.push_back({"f" + std::to_string(i) + ".bin",
                         MakeBytes(static_cast<size_t>(20000 << (i % 5)), 70 + i)});
        docs.Write(items.back().name, items.back().bytes);
    }
    items.push_back({"large.bin", MakeBytes(1536 * 1024, 80)});
    docs.Write("large.bin", items.back().bytes);
    NginxServer nginx(docs.Path());
    nginx.UseTls(cert.CertFile(), cert.KeyFile());
    ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
    Sandbox box;
    box.Write("install/f1.bin", items[1].bytes);
    box.Write("install/f3.bin", items[3].bytes.substr(0, 5000));
    LevelLog log(box.Path() / "log");

    CDownloadQueue queue;
    CDownloadThread worker(MakeList(nginx.BaseUrl(), items), &queue,
                           (box.Path() / "install").string(), kQuick);
    worker.SetJobs(4);
    const RunOutcome run = RunToEnd(worker, queue);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->bSucceeded, 1) << run.result->szMessage;
    for (const Item& item : items) {
        EXPECT_TRUE(box.Read("install/" + item.name) == item.bytes) << item.name;
    }
    std::vector<std::string> named;
    for (const std::string& line : log.Lines()) {
        if (line.starts_with("INFO download file : ")) {
            named.push_back(line);
        }
    }
    EXPECT_EQ(named.size(), items.size());
    EXPECT_TRUE(std::is_sorted(named.begin(), named.end()));

    const std::vector<NginxRequest> requests = nginx.WaitForRequests(items.size() - 1);
    ASSERT_EQ(requests.size(), items.size() - 1);
    std::set<uint64_t> smallConnections;
    uint64_t largeConnection = 0;
    for (const NginxRequest& r : requests) {
        EXPECT_EQ(r.protocol, "HTTP/2.0") << r.uri;
        EXPECT_EQ(r.range, r.uri == "/f3.bin" ? "bytes=5000-" : "") << r.uri;
        if (r.uri == "/large.bin") {
            largeConnection = r.connection;
        } else {
            smallConnections.insert(r.connection);
        }
    }
    EXPECT_EQ(smallConnections.size(), 1u);
    EXPECT_NE(largeConnection, 0u);
    EXPECT_EQ(smallConnections.count(largeConnection), 0u);
}

}  // namespace
