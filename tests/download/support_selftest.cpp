// Proves the test servers behave as the download tests assume, using the curl command line and
// plain sockets as neutral clients.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/closed_port.h"
#include "support/fault_server.h"
#include "support/loopback.h"
#include "support/nginx_server.h"
#include "support/sandbox.h"
#include "support/test_data.h"
#include "support/test_list.h"

namespace {

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen), so the shell passes it through literally; for example it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

// exitCode stays -1 when popen fails or when curl ends without a normal exit, such as on a signal.
struct CurlResult {
    int exitCode = -1;
    std::string headers;
    std::string body;
    std::string output;  // curl's own messages
};

// One curl run that saves the response headers and body into the sandbox.
CurlResult Curl(Sandbox& box, const std::string& url, const std::string& extraArgs = "") {
    // Both files have fixed names in the sandbox and are removed first, so a run that writes
    // nothing cannot hand back the headers or body of an earlier call in the same sandbox.
    const std::string headers = (box.Path() / "curl-headers.txt").string();
    const std::string body = (box.Path() / "curl-body.bin").string();
    std::remove(headers.c_str());
    std::remove(body.c_str());
    // -q skips curl's config file, --noproxy '*' keeps any proxy in the environment away from
    // loopback, --max-time bounds a hung server, and 2>&1 sends the -sS error text into the pipe.
    // The URL is quoted here, but extraArgs goes in as it is, so callers pass text that is already
    // shell-ready.
    const std::string command = "curl -q -sS --noproxy '*' --max-time 20 -D " +
                                ShellQuote(headers) + " -o " + ShellQuote(body) + " " + extraArgs +
                                " " + ShellQuote(url) + " 2>&1";
    CurlResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return result;
    }
    char buf[4096];
    size_t n;
    // Reading to end of file before pclose drains curl's output, so curl never blocks on a full
    // pipe.
    while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) {
        result.output.append(buf, n);
    }
    int status = pclose(pipe);
    // pclose returns a wait status, so the exit code is taken only for a normal exit.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.headers = ReadFileBytes(headers);
    result.body = ReadFileBytes(body);
    return result;
}

// The line must end in CRLF, so "Content-Length: 2000" does not match a response that says
// "Content-Length: 200000".
bool HasLine(const std::string& headers, const std::string& line) {
    return headers.find(line + "\r\n") != std::string::npos;
}

int ConnectLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Counts every entry readdir yields, "." and ".." included, so only a comparison between two
// counts means anything; a directory that cannot be opened counts 0.
size_t CountEntries(const char* dir) {
    size_t count = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) {
            ++count;
        }
        closedir(d);
    }
    return count;
}

TEST(NginxServerTest, ServesWholeFileAndRangeAndLogsTheRequests) {
    Sandbox docs;
    const std::string data = MakeBytes(200000, 7);
    docs.Write("files/data.bin", data);
    NginxServer nginx(docs.Path());
    ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
    const std::string url = nginx.BaseUrl() + "files/data.bin";

    Sandbox scratch;
    // The user agent is set so that the logged request can be matched against it below.
    CurlResult whole = Curl(scratch, url, "-A 'QbSelfTest/1.0'");
    ASSERT_EQ(whole.exitCode, 0) << whole.output;
    EXPECT_TRUE(HasLine(whole.headers, "HTTP/1.1 200 OK")) << whole.headers;
    EXPECT_TRUE(HasLine(whole.headers, "Content-Length: 200000")) << whole.headers;
    EXPECT_EQ(Md5Hex(whole.body), Md5Hex(data));

    // An open-ended range from byte 3 of 200000 must come back as 206 with bytes 3-199999 and a
    // body of 199997 bytes. The no-cache headers are sent so the log can be checked for them.
    CurlResult part = Curl(scratch, url,
                           "-A 'QbSelfTest/1.0' -H 'Range: bytes=3-' -H 'Pragma: no-cache' "
                           "-H 'Cache-Control: no-cache'");
    ASSERT_EQ(part.exitCode, 0) << part.output;
    EXPECT_TRUE(HasLine(part.headers, "HTTP/1.1 206 Partial Content")) << part.headers;
    EXPECT_TRUE(HasLine(part.headers, "Content-Range: bytes 3-199999/200000")) << part.headers;
    EXPECT_TRUE(part.body == data.substr(3));

    // The entries are awaited, not read at once, because they may reach the log after curl has
    // already finished.
    std::vector<NginxRequest> log = nginx.WaitForRequests(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].uri, "/files/data.bin");
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[0].userAgent, "QbSelfTest/1.0");
    EXPECT_EQ(log[0].range, "");
    EXPECT_EQ(log[0].bodyBytesSent, 200000u);
    EXPECT_TRUE(log[0].completed);
    EXPECT_EQ(log[1].status, 206);
    EXPECT_EQ(log[1].range, "bytes=3-");
    EXPECT_EQ(log[1].pragma, "no-cache");
    EXPECT_EQ(log[1].cacheControl, "no-cache");
    EXPECT_EQ(log[1].bodyBytesSent, 199997u);

    // Stopped, the port refuses; started again, it comes back on the same port and log.
    const uint16_t port = nginx.Port();
    nginx.Stop();
    EXPECT_FALSE(CanConnectLoopback(port, 500));
    ASSERT_TRUE(nginx.Start()) << nginx.ErrorLog();
    EXPECT_EQ(nginx.Port(), port);
    EXPECT_EQ(Curl(scratch, url).exitCode, 0);
    // Three entries, the two from before the stop plus this one, show that the log carries across
    // the restart.
    EXPECT_EQ(nginx.WaitForRequests(3).size(), 3u);
}

TEST(NginxServerTest, MissingBinaryFailsTheTest) {
    const char* old = std::getenv("QB_NGINX");
    // The old value is kept so that later tests in the same process see QB_NGINX as it was.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("QB_NGINX", "/nonexistent/nginx", 1);
    Sandbox docs;
    NginxServer nginx(docs.Path());
    // Start must both return false and raise a non-fatal gtest failure whose text contains that
    // phrase; the macro absorbs the failure, so this test still passes.
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(nginx.Start()), "nginx binary not usable");
    if (saved) {
        setenv("QB_NGINX", saved->c_str(), 1);
    } else {
        unsetenv("QB_NGINX");
    }
}

TEST(FaultServerTest, HonoursOrIgnoresRangesAsConfigured) {
    const std::string data = MakeBytes(1000, 1);
    FaultServer server;
    FaultRoute normal;
    normal.body = data;
    server.SetRoute("/f.bin", normal);
    FaultRoute ignoring = normal;
    ignoring.ignoreRange = true;
    server.SetRoute("/ignore.bin", ignoring);
    FaultRoute shifted = normal;
    // Whatever start is asked for, this route answers from byte 10, as the case for 100- below
    // expects: bytes 10-999 and data from 10.
    shifted.contentRangeStartOverride = 10;
    server.SetRoute("/shifted.bin", shifted);

    struct Case {
        const char* path;
        const char* range;  // curl -H argument, empty for none
        int status;
        std::string body;
        const char* contentRange;  // expected header line, empty for none
    };
    const Case cases[] = {
        {"/f.bin", "", 200, data, ""},
        {"/f.bin", "Range: bytes=100-", 206, data.substr(100), "Content-Range: bytes 100-999/1000"},
        {"/f.bin", "Range:bytes=999-", 206, data.substr(999), "Content-Range: bytes 999-999/1000"},
        {"/f.bin", "Range: bytes=100-199", 206, data.substr(100, 100),
         "Content-Range: bytes 100-199/1000"},
        {"/f.bin", "Range: bytes=1000-", 416, normal.rangeNotSatisfiableBody,
         "Content-Range: bytes */1000"},
        {"/ignore.bin", "Range: bytes=100-", 200, data, ""},
        {"/shifted.bin", "Range: bytes=100-", 206, data.substr(10),
         "Content-Range: bytes 10-999/1000"},
    };
    Sandbox scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.range);
        std::string args = "-A 'Quellbridger'";
        // An empty range string has a zero first character, so no -H is added.
        if (*c.range) {
            args += " -H " + ShellQuote(c.range);
        }
        CurlResult r = Curl(scratch, server.Url(c.path), args);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        // Twelve characters cover "HTTP/1.1 " and the three-digit status.
        EXPECT_EQ(r.headers.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
        EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes";
        EXPECT_TRUE(HasLine(r.headers, "Content-Length: " + std::to_string(c.body.size())))
            << r.headers;
        if (*c.contentRange) {
            EXPECT_TRUE(HasLine(r.headers, c.contentRange)) << r.headers;
        } else {
            EXPECT_EQ(r.headers.find("Content-Range"), std::string::npos) << r.headers;
        }
    }

    // Headers are recorded exactly as they arrived.
    std::vector<FaultRequest> requests = server.Requests();
    // One request is recorded per case, in case order, so requests[1] is the bytes=100- case. The
    // lookups below find headers whatever the case of the name.
    ASSERT_EQ(requests.size(), std::size(cases));
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/f.bin");
    EXPECT_EQ(requests[1].Header("range"), "bytes=100-");
    EXPECT_EQ(requests[1].Header("USER-AGENT"), "Quellbridger");
    EXPECT_EQ(requests[1].HeaderCount("Range"), 1u);
    EXPECT_FALSE(requests[0].HasHeader("Range"));
    // The raw lines keep the header exactly as sent, with no space after the colon.
    const auto& raw = requests[2].headerLines;
    EXPECT_NE(std::find(raw.begin(), raw.end(), "Range:bytes=999-"), raw.end());
    // Five of the seven cases ask for /f.bin.
    EXPECT_EQ(server.Hits("/f.bin"), 5u);
}

TEST(FaultServerTest, FaultsReachTheClientAsConfigured) {
    const std::string data = MakeBytes(1000, 2);
    struct Case {
        const char* name;
        FaultRoute route;
        int curlExit;  // 18 partial file, 56 receive failure
        size_t bodyBytes;
    };
    // Builds a route that serves data and then applies one case's change to it.
    auto route = [&](auto change) {
        FaultRoute r;
        r.body = data;
        change(r);
        return r;
    };
    // A declared length of 2000 with only 1000 bytes sent makes curl report a partial file. A body
    // with no length header ends at close, which curl accepts. The broken chunked body stops after
    // its first 100-byte chunk.
    const Case cases[] = {
        {"cut", route([](FaultRoute& r) { r.cutAfter = 500; }), 18, 500},
        {"reset", route([](FaultRoute& r) { r.resetAfter = 500; }), 56, 500},
        {"declared longer", route([](FaultRoute& r) { r.declaredLength = 2000; }), 18, 1000},
        {"close-delimited", route([](FaultRoute& r) { r.length = FaultRoute::Length::None; }), 0,
         1000},
        {"chunked", route([](FaultRoute& r) {
             r.length = FaultRoute::Length::Chunked;
             r.chunkSize = 100;
         }),
         0, 1000},
        {"broken chunked", route([](FaultRoute& r) {
             r.length = FaultRoute::Length::Chunked;
             r.chunkSize = 100;
             r.brokenChunked = true;
         }),
         56, 100},
    };
    FaultServer server;
    Sandbox scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The one path is pointed at each case's route in turn.
        server.SetRoute("/x", c.route);
        CurlResult r = Curl(scratch, server.Url("/x"));
        EXPECT_EQ(r.exitCode, c.curlExit) << r.output;
        EXPECT_EQ(r.body.size(), c.bodyBytes);
        // Whatever arrives must be a prefix of data, even when the transfer fails.
        EXPECT_TRUE(r.body == data.substr(0, r.body.size()));
        if (c.route.length == FaultRoute::Length::Chunked) {
            EXPECT_TRUE(HasLine(r.headers, "Transfer-Encoding: chunked")) << r.headers;
            EXPECT_EQ(r.headers.find("Content-Length"), std::string::npos) << r.headers;
        }
    }
}

TEST(FaultServerTest, SequenceThenKeepAliveAndClosedPort) {
    const std::string data = MakeBytes(3000, 3);
    FaultServer server;
    FaultRoute cut;
    cut.body = data;
    cut.cutAfter = 100;
    FaultRoute normal;
    normal.body = data;
    // The first request gets the cut route and later ones the normal route; the two loop passes
    // show that the last route in the sequence keeps being served.
    server.SetRouteSequence("/seq", {cut, normal});
    Sandbox scratch;
    EXPECT_EQ(Curl(scratch, server.Url("/seq")).exitCode, 18);
    for (int i = 0; i < 2; ++i) {
        CurlResult r = Curl(scratch, server.Url("/seq"));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_TRUE(r.body == data);
    }
    EXPECT_EQ(server.Hits("/seq"), 3u);

    // One curl run with two URLs reuses the connection; an unknown path is a 404.
    const size_t before = server.Requests().size();
    // curl pairs -o options with URLs in order. The sandbox body file takes the first URL,
    // /missing, and /dev/null takes /seq. That is why the 404 is requested first and its headers
    // land in the -D file.
    CurlResult both =
        Curl(scratch, server.Url("/seq"), "-o /dev/null " + ShellQuote(server.Url("/missing?x=1")));
    EXPECT_EQ(both.exitCode, 0) << both.output;
    EXPECT_NE(both.headers.find("HTTP/1.1 404 Not Found"), std::string::npos) << both.headers;
    std::vector<FaultRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].path, "/missing");
    EXPECT_EQ(requests[before].target, "/missing?x=1");
    EXPECT_EQ(requests[before + 1].path, "/seq");
    // The same connection id and an index of 1 on it show that the second request reused the
    // keep-alive connection.
    EXPECT_EQ(requests[before + 1].connection, requests[before].connection);
    EXPECT_EQ(requests[before + 1].indexOnConnection, 1u);

    ClosedPort closed;
    EXPECT_EQ(Curl(scratch, closed.BaseUrl()).exitCode, 7);  // couldn't connect
}

// Mirrors as the tests set them up side by side: one serves the files right, one below a path
// of its own with wrong bytes of the right length for some, one is busy whatever is asked, and
// one is down.
TEST(FaultServerTest, ServersSideBySideServeRightWrongBusyOrNothing) {
    const std::vector<TestFile> files = {{"a.bin", MakeBytes(700, 4)},
                                         {"data/b.bin", MakeBytes(900, 5)}};
    FaultServer primary;
    FaultServer wrong;
    FaultServer busy;
    ClosedPort down;
    ServeFiles(primary, files);
    // On the wrong server the files are served only below /m/. b.bin there gets a body of the same
    // length with different bytes, which the cases show by equal sizes but unequal MD5s.
    ServeFiles(wrong, files, "/m/", [](const TestFile& file, FaultRoute& route) {
        if (file.name == "data/b.bin") {
            route.body = Corrupted(file.bytes);
        }
    });
    FaultRoute unavailable;
    unavailable.status = 503;
    unavailable.headers = {{"Retry-After", "1"}};
    busy.SetDefaultRoute(unavailable);

    struct Case {
        std::string url;
        int curlExit;
        const char* statusLine;
        const TestFile* file;  // whose bytes come back, when any
        bool right;
    };
    const Case cases[] = {
        {primary.Url("a.bin"), 0, "HTTP/1.1 200", &files[0], true},
        {primary.Url("data/b.bin"), 0, "HTTP/1.1 200", &files[1], true},
        {wrong.Url("m/a.bin"), 0, "HTTP/1.1 200", &files[0], true},
        {wrong.Url("m/data/b.bin"), 0, "HTTP/1.1 200", &files[1], false},
        {wrong.Url("data/b.bin"), 0, "HTTP/1.1 404", nullptr, false},
        {busy.Url("a.bin"), 0, "HTTP/1.1 503", nullptr, false},
        {busy.Url("any/path"), 0, "HTTP/1.1 503", nullptr, false},
        {down.BaseUrl() + "a.bin", 7, "", nullptr, false},
    };
    Sandbox scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const CurlResult r = Curl(scratch, c.url);
        EXPECT_EQ(r.exitCode, c.curlExit) << r.output;
        EXPECT_EQ(r.headers.substr(0, 12), c.statusLine);
        if (c.file != nullptr) {
            EXPECT_EQ(r.body.size(), c.file->bytes.size());
            // A case's right flag says whether the MD5s must match or must differ.
            EXPECT_EQ(Md5Hex(r.body) == Md5Hex(c.file->bytes), c.right);
        }
    }
    EXPECT_TRUE(HasLine(Curl(scratch, busy.Url("a.bin")).headers, "Retry-After: 1"));
    // Answers from the default route are not counted as hits on the path.
    EXPECT_EQ(busy.Hits("/a.bin"), 0u);
    // Back to the usual answer.
    busy.SetDefaultRoute(std::nullopt);
    EXPECT_EQ(Curl(scratch, busy.Url("a.bin")).headers.substr(0, 12), "HTTP/1.1 404");
}

TEST(FaultServerTest, StopsPromptlyWhileClientsStallAndLeaksNothing) {
    // A server started and stopped once first: a runtime that starts a thread of its own with
    // the first one (ThreadSanitizer's) has done so before the counts.
    std::make_unique<FaultServer>().reset();
    const size_t fdsBefore = CountEntries("/proc/self/fd");
    const size_t threadsBefore = CountEntries("/proc/self/task");
    auto server = std::make_unique<FaultServer>();
    FaultRoute hang;
    hang.neverAnswer = true;
    server->SetRoute("/hang", hang);
    FaultRoute slow;
    slow.body = "abc";
    slow.stallBeforeHeadersMs = 60000;
    server->SetRoute("/slow", slow);
    FaultRoute endless;
    endless.endless = true;
    server->SetRoute("/endless", endless);
    FaultRoute trickle;
    trickle.body = std::string(100, 'y');
    trickle.trickleBytesPerSecond = 1;
    server->SetRoute("/trickle", trickle);

    std::vector<int> clients;
    // Each route stalls in its own way: no answer at all, a minute before the headers, a body
    // without end, or one byte a second.
    for (const char* path : {"/hang", "/slow", "/endless", "/trickle"}) {
        int fd = ConnectLoopback(server->Port());
        ASSERT_GE(fd, 0);
        const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(send(fd, request.data(), request.size(), 0), ssize_t(request.size()));
        clients.push_back(fd);
    }
    // An idle connection that never sends a request.
    clients.push_back(ConnectLoopback(server->Port()));
    // Only four requests are awaited because the idle connection sends none. The wait makes sure
    // every stall is under way before the stop.
    ASSERT_EQ(server->WaitForRequests(4).size(), 4u);

    const uint16_t port = server->Port();
    const auto start = std::chrono::steady_clock::now();
    // Destroying the server must stop it within a second, with every client still connected and
    // stalled.
    server.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    EXPECT_FALSE(CanConnectLoopback(port, 500));

    // The client sockets were opened after the first count, so they are closed before the
    // descriptor counts are compared.
    for (int fd : clients) {
        close(fd);
    }
    EXPECT_EQ(CountEntries("/proc/self/fd"), fdsBefore);
    // A joined thread may still be listed until the kernel has released it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (CountEntries("/proc/self/task") > threadsBefore &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(CountEntries("/proc/self/task"), threadsBefore);
}

}  // namespace
