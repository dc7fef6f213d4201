// Files from several mirrors: a mirror that is down, busy, missing the files, drops its
// connections or serves wrong bytes is left for the others, and the run ends with every file
// right; with no good mirror left it ends as it would with one bad server.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "download/worker/download_queue.h"
#include "download/worker/download_thread.h"
#include "faults/faults_support.h"
#include "support/closed_port.h"
#include "support/fault_server.h"
#include "support/sandbox.h"
#include "support/test_data.h"

namespace fs = std::filesystem;
using namespace faults;

namespace {

const Corpus& Files() {
    static const Corpus corpus{{"a.bin", MakeBytes(20000, 701)},
                               {"data/b.bin", MakeBytes(300000, 702)},
                               {"data/c.bin", MakeBytes(4000, 703)},
                               {"d.bin", MakeBytes(90000, 704)}};
    return corpus;
}

// One bad mirror, as the tests set it up; its base address.
struct BadMirror {
    const char* name;
    std::function<std::string(FaultServer&, ClosedPort&)> serve;
};

const BadMirror kBadMirrors[] = {
    {"down", [](FaultServer&, ClosedPort& closed) { return closed.BaseUrl(); }},
    {"busy",
     [](FaultServer& server, ClosedPort&) {
         FaultRoute busy;
         busy.status = 503;
         server.SetDefaultRoute(busy);
         return server.BaseUrl();
     }},
    {"missing the files", [](FaultServer& server, ClosedPort&) { return server.BaseUrl(); }},
    {"dropping connections",
     [](FaultServer& server, ClosedPort&) {
         ServeFiles(server, Files(), "/",
                    [](const TestFile&, FaultRoute& route) { route.resetAfter = 1000; });
         return server.BaseUrl();
     }},
    {"serving wrong bytes",
     [](FaultServer& server, ClosedPort&) {
         ServeFiles(server, Files(), "/", [](const TestFile& file, FaultRoute& route) {
             if (file.name != "data/c.bin") {
                 route.body = Corrupted(file.bytes);
             }
         });
         return server.BaseUrl();
     }},
};

}  // namespace

TEST(MirrorFailover, ABadMirrorIsLeftAndEveryFileEndsRight) {
    for (const BadMirror& bad : kBadMirrors) {
        for (int jobs : {1, 3}) {
            for (bool badFirst : {true, false}) {
                SCOPED_TRACE(std::string(bad.name) + ", jobs " + std::to_string(jobs) +
                             (badFirst ? ", bad mirror as the list's URL" : ", bad mirror second"));
                FaultServer good;
                FaultServer badServer;
                ClosedPort closed;
                ServeFiles(good, Files());
                const std::string badBase = bad.serve(badServer, closed);
                CFileList list = MakeList(badFirst ? badBase : good.BaseUrl(), Files());
                list.Mirrors = {badFirst ? good.BaseUrl() : badBase};
                Sandbox box;
                CDownloadQueue queue;
                CDownloadThread worker(list, &queue, (box.Path() / "game").string(),
                                       HttpTimeouts{2000, 10});
                worker.SetJobs(jobs);
                const RunOutcome out = RunToEnd(worker, queue);
                ASSERT_TRUE(out.result);
                EXPECT_EQ(out.result->bSucceeded, 1)
                    << out.result->szMessage << " " << out.result->szDetail;
                EXPECT_EQ(CheckComplete(box.Path() / "game", Files()), "");
                // The good mirror brought every file the bad one cannot serve right.
                for (const CorpusFile& file : Files()) {
                    if (file.name != "data/c.bin") {
                        EXPECT_GE(good.Hits("/" + file.name), 1u) << file.name;
                    }
                }
            }
        }
    }
}

// With every mirror bad the run fails as it does with one bad server: no success, and no
// file that is not right passes for complete.
TEST(MirrorFailover, WithNoGoodMirrorTheRunFailsAndClaimsNothing) {
    FaultServer busy;
    FaultRoute unavailable;
    unavailable.status = 503;
    busy.SetDefaultRoute(unavailable);
    FaultServer wrong;
    ServeFiles(wrong, Files(), "/",
               [](const TestFile& file, FaultRoute& route) { route.body = Corrupted(file.bytes); });
    ClosedPort closed;
    CFileList list = MakeList(closed.BaseUrl(), Files());
    list.Mirrors = {busy.BaseUrl(), wrong.BaseUrl()};
    Sandbox box;
    CDownloadQueue queue;
    CDownloadThread worker(list, &queue, (box.Path() / "game").string(), HttpTimeouts{2000, 10});
    worker.SetRetryDelays({});
    const RunOutcome out = RunToEnd(worker, queue, std::chrono::seconds(60));
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->bSucceeded, 0);
    EXPECT_NE(CheckComplete(box.Path() / "game", Files()), "");
}
