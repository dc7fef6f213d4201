/*
 * Runs CHttpClient, and CWininet once directly, against loopback servers: nginx serving files from
 * a sandbox, a scriptable FaultServer that misframes, stalls, resets or redirects, and nginx over
 * https with a certificate made for the test. Almost every test opens a URL with OpenUrl, then
 * drains the body through Drain, which calls Read until it returns 0 and records whether every
 * Read succeeded and whether IsBodyComplete held at the end. Results are checked on both sides:
 * LastError, StatusCode and the reported length on the client, and the request logs the servers
 * keep. The fixtures clear proxy variables, and for https the CA variables, before any client is
 * built, so only the settings a test makes itself reach libcurl. Several tests run each case
 * twice, once on the client's own connection and once through a shared CTransferHub.
 */
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "download/net/http_client.h"
#include "download/net/retry_policy.h"
#include "download/net/transfer_hub.h"
#include "download/net/wininet.h"
#include "support/closed_port.h"
#include "support/env_guard.h"
#include "support/fault_server.h"
#include "support/hello_breaker.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/nginx_server.h"
#include "support/sandbox.h"
#include "support/test_certificate.h"
#include "support/test_data.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every Read here asks for the client's own buffer size, so checking the largest count against
// kChunk shows that no Read hands out more than that buffer holds.
constexpr uint32_t kChunk = CHttpClient::TRANSFER_BUFFER_SIZE;

// What one Drain saw. A caller tests ok && complete together to tell a whole body from one that
// failed or ended short.
struct Drained {
    std::string body;
    bool ok = true;         // false: a Read failed
    bool complete = false;  // IsBodyComplete after the final 0
    uint32_t largest = 0;   // largest count one Read handed out
};

// Reads the body as the worker does, through the client's own buffer.
Drained Drain(CHttpClient& client, uint64_t limit = 64ull << 20) {
    // A fresh result per call: ok starts true and is only cleared by a failing Read.
    Drained d;
    for (;;) {
        // A nonzero start value, so a Read that leaves count untouched cannot pass for the end of
        // the body.
        uint32_t count = 12345;
        const unsigned char* data = nullptr;
        // A failed Read ends the drain with the bytes gathered so far, which the reset test
        // compares against a prefix of the expected body.
        if (!client.Read(kChunk, data, count)) {
            d.ok = false;
            return d;
        }
        // Only a successful Read of 0 ends the loop normally; IsBodyComplete is asked at that
        // point, so a body whose end came early differs from a whole one only in complete.
        if (count == 0) {
            d.complete = client.IsBodyComplete();
            return d;
        }
        d.largest = std::max(d.largest, count);
        d.body.append(reinterpret_cast<const char*>(data), count);
        // Stops a Read loop that never returns 0 from growing without bound; the default limit is
        // 64 << 20 = 67108864 bytes.
        if (d.body.size() > limit) {
            ADD_FAILURE() << "body runs past " << limit << " bytes";
            return d;
        }
    }
}

// Each case once on the client's own connection and once through a hub.
template <typename Case, size_t N>
std::vector<std::pair<const Case&, bool>> WithAndWithoutHub(const Case (&cases)[N]) {
    // The pairs hold references into the caller's array, so that array must outlive the returned
    // vector. All cases come first unshared, then all shared: two cases a and b give (a,false),
    // (b,false), (a,true), (b,true).
    std::vector<std::pair<const Case&, bool>> out;
    for (const bool shared : {false, true}) {
        for (const Case& c : cases) {
            out.emplace_back(c, shared);
        }
    }
    return out;
}

// Every test talks to loopback servers only: proxy variables of the machine stay out.
class HttpClientTest : public testing::Test {
protected:
    // Both spellings of each proxy variable are cleared, before any member of a derived fixture or
    // any client exists.
    HttpClientTest() {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            m_env.Unset(name);
        }
    }
    // Tests and derived fixtures keep setting and clearing variables through this member; the
    // proxy test sets http_proxy on it.
    EnvGuard m_env;
};

class NginxClientTest : public HttpClientTest {
protected:
    // The files are written before Start, and a failed start ends the test with nginx's error log.
    // The big file is (3 << 20) + 4321 = 3150049 bytes.
    void SetUp() override {
        m_small = "small file\n";
        m_big = MakeBytes((3u << 20) + 4321, 7);
        m_docRoot.Write("small.txt", m_small);
        m_docRoot.Write("data/big.pak", m_big);
        m_docRoot.Write("empty.bin", "");
        ASSERT_TRUE(m_server.Start()) << m_server.ErrorLog();
    }
    // BaseUrl is joined with no slash added, so callers pass paths such as "small.txt" without a
    // leading one.
    std::string Url(const std::string& path) const { return m_server.BaseUrl() + path; }

    std::string m_small;
    std::string m_big;
    Sandbox m_docRoot;
    // Declared after m_docRoot because it is built from m_docRoot.Path(); members are initialised
    // in declaration order, so the sandbox exists by then.
    NginxServer m_server{m_docRoot.Path()};
};

// The length OpenUrl reports must equal the file size, and the drained bytes must match the file
// exactly.
TEST_F(NginxClientTest, ReadsA200BodyWholeInBufferSizedPieces) {
    CHttpClient client;
    uint64_t length = 0;
    ASSERT_TRUE(client.OpenUrl(Url("data/big.pak"), nullptr, &length, "Quellbridger"));
    EXPECT_EQ(client.StatusCode(), 200);
    EXPECT_EQ(length, m_big.size());

    const Drained d = Drain(client);
    EXPECT_TRUE(d.ok);
    EXPECT_TRUE(d.complete);
    EXPECT_LE(d.largest, kChunk);
    EXPECT_TRUE(d.body == m_big) << d.body.size() << " of " << m_big.size() << " bytes";

    // After the end every further Read gives 0 again.
    uint32_t count = 1;
    const unsigned char* data = nullptr;
    // A Read after the end still succeeds and keeps giving 0, so a caller that reads once more
    // does not see a failure.
    EXPECT_TRUE(client.Read(kChunk, data, count));
    EXPECT_EQ(count, 0u);
}

TEST_F(NginxClientTest, ReadNeverWritesPastTheGivenCapacity) {
    // CWininet is used here with no CHttpClient around it, so GlobalInit is called by the test
    // itself before Open.
    CHttpClient::GlobalInit();
    CWininet request;
    ASSERT_TRUE(request.Open(Url("data/big.pak"), "", "Quellbridger", HttpTimeouts{}));
    // 64 guard bytes of 0xAB sit after the 1000 bytes offered; after every Read they must be
    // unchanged, which catches a write past the capacity even when count itself stays at most
    // 1000.
    std::vector<unsigned char> buffer(1000 + 64, 0xAB);
    std::string body;
    for (;;) {
        uint32_t count = 0;
        ASSERT_TRUE(request.Read(buffer.data(), 1000, count));
        ASSERT_TRUE(std::all_of(buffer.begin() + 1000, buffer.end(),
                                [](unsigned char c) { return c == 0xAB; }));
        if (count == 0) {
            break;
        }
        ASSERT_LE(count, 1000u);
        body.append(reinterpret_cast<const char*>(buffer.data()), count);
    }
    EXPECT_TRUE(body == m_big);
}

TEST_F(NginxClientTest, ReadsAnEmptyBody) {
    CHttpClient client;
    // Starts at 99 so the test sees OpenUrl actually write 0 for an empty body.
    uint64_t length = 99;
    ASSERT_TRUE(client.OpenUrl(Url("empty.bin"), nullptr, &length, "Quellbridger"));
    EXPECT_EQ(length, 0u);
    uint32_t count = 99;
    const unsigned char* data = nullptr;
    EXPECT_TRUE(client.Read(kChunk, data, count));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(client.IsBodyComplete());
}

TEST_F(NginxClientTest, AsksForTheRestWithTheRangeHeaderAsGiven) {
    CHttpClient client;
    uint64_t length = 0;
    // The header is passed without a space after the colon; nginx must still log the range as
    // bytes=1000- and answer 206, and the length is 3150049 - 1000 = 3149049.
    ASSERT_TRUE(client.OpenUrl(Url("data/big.pak"), "Range:bytes=1000-", &length, "Quellbridger"));
    EXPECT_EQ(client.StatusCode(), 206);
    EXPECT_EQ(length, m_big.size() - 1000);
    const Drained d = Drain(client);
    EXPECT_TRUE(d.ok && d.complete);
    EXPECT_TRUE(d.body == m_big.substr(1000));

    // The request log shows what reached nginx, so method, path and range are checked on the
    // server's side too.
    const auto requests = m_server.WaitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].uri, "/data/big.pak");
    EXPECT_EQ(requests[0].status, 206);
    EXPECT_EQ(requests[0].range, "bytes=1000-");
}

TEST_F(NginxClientTest, SendsTheAgentAndNoCacheHeadersAndAsksForNoEncoding) {
    CHttpClient client;
    uint64_t length = 0;
    // nullptr as the header list on the first open and an empty string on the second; both must
    // send no Range, the same no-cache pair and the given agent.
    ASSERT_TRUE(client.OpenUrl(Url("small.txt"), nullptr, &length, "HttpClient/1.0"));
    EXPECT_EQ(Drain(client).body, m_small);
    ASSERT_TRUE(client.OpenUrl(Url("small.txt"), "", &length, "Quellbridger"));
    EXPECT_EQ(Drain(client).body, m_small);

    const auto requests = m_server.WaitForRequests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].userAgent, "HttpClient/1.0");
    EXPECT_EQ(requests[1].userAgent, "Quellbridger");
    for (const NginxRequest& r : requests) {
        EXPECT_EQ(r.cacheControl, "no-cache");
        EXPECT_EQ(r.pragma, "no-cache");
        // An empty value means no Accept-Encoding was sent, so the bytes served are the file's
        // own.
        EXPECT_EQ(r.acceptEncoding, "");
        EXPECT_EQ(r.range, "");
        EXPECT_TRUE(r.completed);
    }
}

TEST_F(NginxClientTest, RefusesA404WithItsStatus) {
    CHttpClient client;
    // Starts at 77: a refused open must leave the length as it was.
    uint64_t length = 77;
    EXPECT_FALSE(client.OpenUrl(Url("missing.pak"), nullptr, &length, "Quellbridger"));
    EXPECT_EQ(client.LastError(), TransferError::Http(404));
    EXPECT_EQ(length, 77u);
    // A range past the end is refused the same way.
    EXPECT_FALSE(client.OpenUrl(Url("small.txt"), "Range:bytes=999999-", &length, "Quellbridger"));
    // small.txt is 11 bytes, so a range starting at 999999 lies past its end and nginx answers
    // 416, reported as that HTTP status.
    EXPECT_EQ(client.LastError(), TransferError::Http(416));
}

TEST_F(NginxClientTest, OneClientServesRequestsOneAfterAnother) {
    // The worker drops a body part-way (stop, bad status) and opens the next file.
    CHttpClient client;
    uint64_t length = 0;
    ASSERT_TRUE(client.OpenUrl(Url("data/big.pak"), nullptr, &length, "Quellbridger"));
    // Let the body pile up so that the client holds more than it hands out.
    std::this_thread::sleep_for(milliseconds(200));
    uint32_t count = 0;
    const unsigned char* data = nullptr;
    // One Read only, leaving most of the 3150049 bytes unread; the next OpenUrl must drop them so
    // none of them show up in small.txt's body.
    ASSERT_TRUE(client.Read(kChunk, data, count));
    ASSERT_GT(count, 0u);

    ASSERT_TRUE(client.OpenUrl(Url("small.txt"), nullptr, &length, "Quellbridger"));
    const Drained small = Drain(client);
    EXPECT_TRUE(small.ok && small.complete);
    EXPECT_EQ(small.body, m_small);

    // A refused open in between must not keep the same client from opening again.
    EXPECT_FALSE(client.OpenUrl(Url("missing.pak"), nullptr, &length, "Quellbridger"));
    // 3145728 is 3 << 20, so the tail is the last 4321 bytes of the big file.
    ASSERT_TRUE(
        client.OpenUrl(Url("data/big.pak"), "Range:bytes=3145728-", &length, "Quellbridger"));
    const Drained tail = Drain(client);
    EXPECT_TRUE(tail.ok && tail.complete);
    EXPECT_TRUE(tail.body == m_big.substr(3145728));
}

TEST_F(HttpClientTest, ReportsTheLibcurlCodeWhenNoServerAnswers) {
    // The test expects the connection attempt to be refused, reported as CURLE_COULDNT_CONNECT.
    ClosedPort closed;
    CHttpClient client;
    uint64_t length = 0;
    EXPECT_FALSE(
        client.OpenUrl(closed.BaseUrl() + "filelist.json", nullptr, &length, "HttpClient/1.0"));
    EXPECT_EQ(client.LastError(), TransferError::Curl(CURLE_COULDNT_CONNECT));
    // Asked twice: reading LastError must not clear it.
    EXPECT_EQ(client.LastError(), TransferError::Curl(CURLE_COULDNT_CONNECT));

    // Schemes other than http and https are refused with CURLE_UNSUPPORTED_PROTOCOL, including a
    // file URL whose path may exist.
    for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
        EXPECT_FALSE(client.OpenUrl(url, nullptr, &length, "Quellbridger")) << url;
        EXPECT_EQ(client.LastError(), TransferError::Curl(CURLE_UNSUPPORTED_PROTOCOL)) << url;
    }
}

// A listening socket whose accept queue is full: the kernel drops further connection attempts,
// so a client hangs in connect until its connect time-out.
class FullBacklog {
public:
    // The listening socket comes from BindLoopback with a port chosen by the system. Two
    // non-blocking connects take up the queue without waiting for an accept, and the 100 ms pause
    // gives them time to be queued before a test's client connects.
    FullBacklog() {
        m_listen = BindLoopback(0, &m_port);
        sockaddr_in addr = LoopbackAddress(m_port);
        for (int i = 0; i < 2; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            m_fillers.push_back(fd);
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    // The fillers are closed before the listening socket, so every descriptor opened in the
    // constructor is released.
    ~FullBacklog() {
        for (int fd : m_fillers) {
            ::close(fd);
        }
        ::close(m_listen);
    }
    // The path is never served; the client is not meant to get past connecting.
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/f"; }

private:
    int m_listen = -1;
    uint16_t m_port = 0;
    std::vector<int> m_fillers;
};

TEST_F(HttpClientTest, GivesUpConnectingAfterTheConnectTimeOut) {
    struct Case {
        HttpTimeouts timeouts;
        int atLeastMs;
        int atMostMs;
    };
    // The stall time starts once the request is out, so it never cuts a connect short.
    const Case cases[] = {{{500, 30}, 450, 2000}, {{2500, 1}, 2400, 4500}};
    // Each case brackets the elapsed time around its connect time-out: 500 ms must take 450 to
    // 2000 ms, 2500 ms must take 2400 to 4500 ms, leaving room for timer and scheduling slack on
    // either side.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeouts.connectMs);
        // A new full backlog per case, torn down at the end of the iteration, so one case's
        // pending connects do not carry into the next.
        FullBacklog server;
        CHttpClient client(c.timeouts);
        uint64_t length = 0;
        const auto start = Clock::now();
        EXPECT_FALSE(client.OpenUrl(server.Url(), nullptr, &length, "Quellbridger"));
        const auto took = Clock::now() - start;
        EXPECT_EQ(client.LastError(), TransferError::Curl(CURLE_OPERATION_TIMEDOUT));
        EXPECT_GE(took, milliseconds(c.atLeastMs));
        EXPECT_LT(took, milliseconds(c.atMostMs));
    }
}

// libcurl reports a TLS handshake that failed as one code whatever the cause; the system's
// error code tells a handshake the network cut, worth another attempt, from one the server
// refused.
TEST_F(HttpClientTest, KeepsTheSystemsErrorCodeOfAFailedTlsHandshake) {
    struct Case {
        HelloBreaker::Mode mode;
        int osError;
        bool transient;
    };
    // A reset during the handshake must keep ECONNRESET and count as transient; a server answering
    // plain HTTP leaves no system error and must not count as transient.
    for (const Case& c : {Case{HelloBreaker::Mode::Reset, ECONNRESET, true},
                          Case{HelloBreaker::Mode::PlainHttp, 0, false}}) {
        SCOPED_TRACE(c.osError);
        HelloBreaker server(c.mode);
        CHttpClient client;
        uint64_t length = 0;
        EXPECT_FALSE(client.OpenUrl(server.BaseUrl() + "f", nullptr, &length, "Quellbridger"));
        EXPECT_EQ(client.LastError(), TransferError::Curl(CURLE_SSL_CONNECT_ERROR))
            << client.ErrorDetail();
        EXPECT_EQ(client.LastOsError(), c.osError);
        // TransientReason is read as non-empty for a cause worth another attempt, so its emptiness
        // must match the case's transient flag.
        EXPECT_EQ(CRetryPolicy::TransientReason(client.LastError(), client.LastOsError()).empty(),
                  !c.transient);
    }
}

TEST_F(HttpClientTest, UsesTheProxyFromTheEnvironment) {
    FaultServer proxy;
    // Set after the fixture cleared all proxy variables, so this is the only proxy libcurl can
    // see.
    m_env.Set("http_proxy", proxy.BaseUrl());
    CHttpClient client;
    uint64_t length = 0;
    // The fake proxy answers 404 to everything; what counts is that it was asked.
    EXPECT_FALSE(client.OpenUrl("http://files.example.invalid/filelist.json", nullptr, &length,
                                "HttpClient/1.0"));
    EXPECT_EQ(client.LastError(), TransferError::Http(404));
    const auto requests = proxy.WaitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    // The proxy received the full URL as the request target, as a forward proxy does.
    EXPECT_EQ(requests[0].target, "http://files.example.invalid/filelist.json");
}

class FaultClientTest : public HttpClientTest {
protected:
    // A route that serves the given bytes with FaultRoute's other fields left at their defaults.
    FaultRoute Body(std::string body) {
        FaultRoute r;
        r.body = std::move(body);
        return r;
    }
    FaultServer m_server;
    // 200000 bytes, used by most routes below.
    const std::string m_body = MakeBytes(200000, 3);
};

TEST_F(FaultClientTest, SendsExactlyTheGivenHeaderLines) {
    m_server.SetRoute("/f.pak", Body(m_body));
    CHttpClient client;
    uint64_t length = 0;
    // Extra header lines are joined with CRLF and end with one. The Range line must be sent once,
    // so the client adds none of its own, and X-Extra must arrive as given.
    ASSERT_TRUE(client.OpenUrl(m_server.Url("/f.pak"), "Range:bytes=1000-\r\nX-Extra: two\r\n",
                               &length, "Quellbridger"));
    EXPECT_EQ(Drain(client).body, m_body.substr(1000));
    ASSERT_TRUE(client.OpenUrl(m_server.Url("/f.pak"), nullptr, &length, "Quellbridger"));
    EXPECT_EQ(Drain(client).body, m_body);

    const auto requests = m_server.WaitForRequests(2);
    ASSERT_EQ(requests.size(), 2u);
    const FaultRequest& ranged = requests[0];
    EXPECT_EQ(ranged.method, "GET");
    EXPECT_EQ(ranged.HeaderCount("Range"), 1u);
    EXPECT_EQ(ranged.Header("Range"), "bytes=1000-");
    EXPECT_EQ(ranged.Header("X-Extra"), "two");
    for (const FaultRequest& r : requests) {
        EXPECT_EQ(r.Header("User-Agent"), "Quellbridger");
        EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
        EXPECT_EQ(r.Header("Pragma"), "no-cache");
        EXPECT_FALSE(r.HasHeader("Accept-Encoding"));
    }
    // The second open passes nullptr, so no Range may carry over from the first.
    EXPECT_FALSE(requests[1].HasHeader("Range"));
}

TEST_F(FaultClientTest, RefusesABodyWithoutContentLength) {
    struct Case {
        const char* name;
        FaultRoute::Length length;
        bool declare;  // a Content-Length next to the framing
    };
    // Each case frames the body without a plain Content-Length; the open must fail with an error
    // that is not the 200 the server sent.
    const Case cases[] = {
        {"chunked", FaultRoute::Length::Chunked, false},
        {"chunked with a length", FaultRoute::Length::Chunked, true},
        {"ended by close", FaultRoute::Length::None, false},
    };
    for (const Case& c : cases) {
        FaultRoute route = Body(m_body);
        route.length = c.length;
        if (c.declare) {
            // Puts a Content-Length next to the chunked framing; the client must refuse that as
            // well.
            route.declaredLength = m_body.size();
        }
        m_server.SetRoute("/list.json", route);
        CHttpClient client;
        uint64_t length = 77;
        EXPECT_FALSE(client.OpenUrl(m_server.Url("/list.json"), nullptr, &length, "HttpClient/1.0"))
            << c.name;
        EXPECT_TRUE(client.LastError().Failed()) << c.name;
        EXPECT_NE(client.LastError(), TransferError::Http(200)) << c.name;
        // The length stays at its start value, so a refused open writes nothing to it.
        EXPECT_EQ(length, 77u) << c.name;
        // Exactly one request reached the route in each case.
        EXPECT_EQ(m_server.Hits("/list.json"), 1u) << c.name;
    }
}

TEST_F(FaultClientTest, TellsABodyCutShortFromACompleteOne) {
    FaultRoute whole = Body(m_body);
    FaultRoute cut = Body(m_body);
    // The route cuts the body after 50000 of its 200000 bytes, while the length reported at open
    // is still 200000.
    cut.cutAfter = 50000;
    FaultRoute overstated = Body(m_body);
    // Declares 205000 bytes and sends 200000, so the whole body arrives yet the end comes 5000
    // bytes early.
    overstated.declaredLength = m_body.size() + 5000;
    m_server.SetRoute("/whole", whole);
    m_server.SetRoute("/cut", cut);
    m_server.SetRoute("/overstated", overstated);

    CHttpClient client;
    uint64_t length = 0;
    ASSERT_TRUE(client.OpenUrl(m_server.Url("/whole"), nullptr, &length, "Quellbridger"));
    Drained d = Drain(client);
    EXPECT_TRUE(d.ok && d.complete);
    EXPECT_EQ(d.body.size(), m_body.size());

    ASSERT_TRUE(client.OpenUrl(m_server.Url("/cut"), nullptr, &length, "Quellbridger"));
    EXPECT_EQ(length, m_body.size());
    d = Drain(client);
    // Either a failing Read or an end without IsBodyComplete is accepted; only a whole, complete
    // body would fail this.
    EXPECT_FALSE(d.ok && d.complete);
    EXPECT_EQ(d.body, m_body.substr(0, 50000));

    ASSERT_TRUE(client.OpenUrl(m_server.Url("/overstated"), nullptr, &length, "Quellbridger"));
    EXPECT_EQ(length, m_body.size() + 5000);
    d = Drain(client);
    EXPECT_FALSE(d.ok && d.complete);
    EXPECT_EQ(d.body, m_body);
}

TEST_F(FaultClientTest, FailsTheReadWhenTheConnectionIsReset) {
    Sandbox logs;
    // Collects the log lines written while the test runs, checked after the drain.
    LogCapture capture(logs.Path());
    FaultRoute route = Body(m_body);
    // The route resets the connection after 30000 bytes, so at most that many can arrive, and what
    // does arrive must be an unchanged prefix.
    route.resetAfter = 30000;
    m_server.SetRoute("/reset", route);
    CHttpClient client;
    uint64_t length = 0;
    ASSERT_TRUE(client.OpenUrl(m_server.Url("/reset"), nullptr, &length, "Quellbridger"));
    const Drained d = Drain(client);
    EXPECT_FALSE(d.ok);
    EXPECT_LE(d.body.size(), 30000u);
    EXPECT_EQ(d.body, m_body.substr(0, d.body.size()));
    const TransferError error = client.LastError();
    EXPECT_TRUE(error.Is(TransferError::Domain::Curl)) << error;
    const long code = error.code;
    EXPECT_NE(code, 0);
    // Kept below 100, which keeps it apart from HTTP statuses, since those start at 100.
    EXPECT_LT(code, 100);
    const auto lines = capture.Lines();
    // The read failure is logged in the form "InternetQueryDataAvailable - (code)", with the same
    // code LastError reports.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "InternetQueryDataAvailable - (" + std::to_string(code) + ")"),
              lines.end());
}

TEST_F(FaultClientTest, EndsAStalledTransferAfterTheStallTime) {
    struct Case {
        const char* name;
        FaultRoute route;
        bool opens;  // the stall comes after the headers
    };
    FaultRoute beforeHeaders = Body(m_body);
    beforeHeaders.stallBeforeHeadersMs = 30000;
    FaultRoute silent = Body(m_body);
    silent.neverAnswer = true;
    FaultRoute beforeBody = Body(m_body);
    beforeBody.stallBeforeBodyMs = 30000;
    FaultRoute midBody = Body(m_body);
    midBody.stallAfterBytes = 20000;
    midBody.stallMs = 30000;
    FaultRoute trickle = Body(m_body);
    trickle.trickleBytesPerSecond = 16;
    // The first two cases stall before OpenUrl can return, so the open itself fails; the other
    // three stall after the headers, so the failure comes from a Read.
    const Case cases[] = {
        {"before the headers", beforeHeaders, false},
        {"never answering", silent, false},
        {"before the body", beforeBody, true},
        {"in the middle of the body", midBody, true},
        {"trickling", trickle, true},
    };
    // On the client's own connection, and through a hub whose thread drives the request.
    CTransferHub hub;
    // Five cases, each run without and with the hub, ten runs in all against the same route path.
    for (const auto& [c, shared] : WithAndWithoutHub(cases)) {
        SCOPED_TRACE(std::string(c.name) + (shared ? ", through a hub" : ""));
        m_server.SetRoute("/stall", c.route);
        // The connect time-out is 2000 ms; every run must end in CURLE_OPERATION_TIMEDOUT within
        // 4500 ms, well short of the routes' 30000 ms stalls.
        CHttpClient client(HttpTimeouts{2000, 1});
        client.SetHub(shared ? &hub : nullptr);
        uint64_t length = 0;
        const auto start = Clock::now();
        const bool opened =
            client.OpenUrl(m_server.Url("/stall"), nullptr, &length, "Quellbridger");
        EXPECT_EQ(opened, c.opens);
        TransferError error = client.LastError();
        if (opened) {
            const Drained d = Drain(client);
            EXPECT_FALSE(d.ok);
            // Shorter than the full body: trickling at 16 bytes a second, 200000 bytes could not
            // arrive in the time allowed.
            EXPECT_LT(d.body.size(), m_body.size());
            error = client.LastError();
        }
        EXPECT_EQ(error, TransferError::Curl(CURLE_OPERATION_TIMEDOUT));
        EXPECT_LT(Clock::now() - start, milliseconds(4500));
    }
}

TEST_F(FaultClientTest, AStopFromAnotherThreadEndsAStalledTransferAtOnce) {
    struct Case {
        const char* name;
        FaultRoute route;
        bool opens;
    };
    FaultRoute silent = Body(m_body);
    silent.neverAnswer = true;
    FaultRoute midBody = Body(m_body);
    midBody.stallAfterBytes = 20000;
    midBody.stallMs = 60000;
    const Case cases[] = {{"waiting for the headers", silent, false},
                          {"waiting for the body", midBody, true}};
    CTransferHub hub;
    for (const auto& [c, shared] : WithAndWithoutHub(cases)) {
        SCOPED_TRACE(std::string(c.name) + (shared ? ", through a hub" : ""));
        m_server.SetRoute("/stall", c.route);
        // The stop flag the client polls; the stopper thread clears it after 500 ms.
        std::atomic<bool> running{true};
        // The stop time is kept as a count of clock ticks, and written before running is cleared,
        // so once the client sees the stop the time is already there.
        std::atomic<Clock::rep> stoppedAt{0};
        std::thread stopper([&] {
            std::this_thread::sleep_for(milliseconds(500));
            stoppedAt = Clock::now().time_since_epoch().count();
            running = false;
        });
        // A paused stream through the hub must also notice the stop; a 60000 ms mid-body stall
        // cannot end any other way within the test.
        CHttpClient client;  // the 30-second time-outs: only the stop can end this early
        client.SetStopFlag(&running);
        client.SetHub(shared ? &hub : nullptr);
        uint64_t length = 0;
        const bool opened =
            client.OpenUrl(m_server.Url("/stall"), nullptr, &length, "Quellbridger");
        EXPECT_EQ(opened, c.opens);
        TransferError error = client.LastError();
        if (opened) {
            EXPECT_FALSE(Drain(client).ok);
            error = client.LastError();
        }
        const auto ended = Clock::now();
        // Joined before stoppedAt is read below, so the stopper has surely written it.
        stopper.join();
        EXPECT_EQ(error, TransferError::Curl(CURLE_ABORTED_BY_CALLBACK));
        // The client must return within 1000 ms of the stop, with CURLE_ABORTED_BY_CALLBACK.
        EXPECT_LT(ended - Clock::time_point(Clock::duration(stoppedAt.load())), milliseconds(1000));
    }
}

TEST_F(FaultClientTest, AcceptsA200ToARangeAndA206WithoutOne) {
    FaultRoute whole = Body(m_body);
    // The route ignores the Range header and answers 200 with the whole body; the client takes it
    // as is and reports the full 200000 bytes.
    whole.ignoreRange = true;
    m_server.SetRoute("/whole", whole);
    FaultRoute partial = Body(m_body.substr(100));
    partial.status = 206;
    // A 206 the client did not ask for, covering bytes 100 to 199999; the reported length is the
    // 199900 bytes actually sent, not the 200000 total.
    partial.headers = {{"Content-Range", "bytes 100-199999/200000"}};
    m_server.SetRoute("/partial", partial);

    CHttpClient client;
    uint64_t length = 0;
    ASSERT_TRUE(
        client.OpenUrl(m_server.Url("/whole"), "Range:bytes=1000-", &length, "Quellbridger"));
    EXPECT_EQ(client.StatusCode(), 200);
    EXPECT_EQ(length, m_body.size());
    EXPECT_TRUE(Drain(client).body == m_body);

    ASSERT_TRUE(client.OpenUrl(m_server.Url("/partial"), nullptr, &length, "Quellbridger"));
    EXPECT_EQ(client.StatusCode(), 206);
    EXPECT_EQ(length, m_body.size() - 100);
    EXPECT_TRUE(Drain(client).body == m_body.substr(100));
}

TEST_F(FaultClientTest, RefusesStatusesOtherThan200And206) {
    for (int status : {204, 304, 400, 403, 416, 500, 503}) {
        // 204 and 304 carry no body, so they are served empty; every status listed must be refused
        // and reported as that HTTP status.
        FaultRoute route = Body(status == 204 || status == 304 ? "" : "error page");
        route.status = status;
        m_server.SetRoute("/s", route);
        CHttpClient client;
        uint64_t length = 0;
        EXPECT_FALSE(client.OpenUrl(m_server.Url("/s"), nullptr, &length, "Quellbridger"))
            << status;
        EXPECT_EQ(client.LastError(), TransferError::Http(status));
    }
}

TEST_F(FaultClientTest, HandlesContentLengthsOfFourGibibytesAndMore) {
    FaultRoute route;
    route.endless = true;
    // (5 << 30) + 3 = 5368709123, more than 32 bits hold, so the length must come back unchanged
    // through the 64-bit out-parameter. The route's body never ends, so only one Read is made.
    route.declaredLength = (5ull << 30) + 3;
    m_server.SetRoute("/huge.pak", route);
    CHttpClient client;
    uint64_t length = 0;
    ASSERT_TRUE(client.OpenUrl(m_server.Url("/huge.pak"), nullptr, &length, "Quellbridger"));
    EXPECT_EQ(length, (5ull << 30) + 3);
    uint32_t count = 0;
    const unsigned char* data = nullptr;
    EXPECT_TRUE(client.Read(kChunk, data, count));
    EXPECT_GT(count, 0u);
}

TEST_F(FaultClientTest, FollowsRedirectsOnlyToHttpAndAtMostFive) {
    m_server.SetRoute("/final.pak", Body(m_body));
    // A route that answers with the given status and Location and no body.
    auto redirect = [](int status, const std::string& to) {
        FaultRoute r;
        r.status = status;
        r.location = to;
        return r;
    };
    for (int status : {301, 302, 303, 307, 308}) {
        m_server.SetRoute("/moved" + std::to_string(status), redirect(status, "/final.pak"));
    }
    m_server.SetRoute("/absolute", redirect(302, m_server.Url("/final.pak")));
    // Chains of five and six hops.
    for (int i = 1; i <= 6; ++i) {
        // hop1 through hop5 point at the next hop and hop6 at /final.pak.
        m_server.SetRoute("/hop" + std::to_string(i),
                          redirect(302, i == 6 ? "/final.pak" : "/hop" + std::to_string(i + 1)));
    }
    m_server.SetRoute("/loop", redirect(302, "/loop"));
    m_server.SetRoute("/to-file", redirect(302, "file:///etc/hostname"));
    m_server.SetRoute(
        "/to-ftp",
        redirect(302, "ftp://127.0.0.1:" + std::to_string(m_server.Port()) + "/final.pak"));
    m_server.SetRoute("/to-missing", redirect(302, "/missing.pak"));
    // A redirect status with an empty Location is not followed; the client reports the 302 itself.
    m_server.SetRoute("/no-location", redirect(302, ""));

    struct Case {
        const char* path;
        TransferError error;  // none: opens and delivers /final.pak
    };
    // Starting at /hop2 takes five redirects (hop2 to hop6, then /final.pak) and opens; /hop1
    // needs six and is refused with CURLE_TOO_MANY_REDIRECTS.
    const Case cases[] = {
        {"/moved301", {}},
        {"/moved302", {}},
        {"/moved303", {}},
        {"/moved307", {}},
        {"/moved308", {}},
        {"/absolute", {}},
        {"/hop2", {}},
        {"/hop1", TransferError::Curl(CURLE_TOO_MANY_REDIRECTS)},
        {"/loop", TransferError::Curl(CURLE_TOO_MANY_REDIRECTS)},
        {"/to-file", TransferError::Curl(CURLE_UNSUPPORTED_PROTOCOL)},
        {"/to-ftp", TransferError::Curl(CURLE_UNSUPPORTED_PROTOCOL)},
        {"/to-missing", TransferError::Http(404)},
        {"/no-location", TransferError::Http(302)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        CHttpClient client;
        uint64_t length = 0;
        const bool opened = client.OpenUrl(m_server.Url(c.path), nullptr, &length, "Quellbridger");
        // An empty error in the case means the open must succeed and deliver /final.pak in full.
        EXPECT_EQ(opened, !c.error.Failed());
        if (opened) {
            EXPECT_EQ(length, m_body.size());
            EXPECT_TRUE(Drain(client).body == m_body);
        } else {
            EXPECT_EQ(client.LastError(), c.error);
        }
    }
}

// nginx over https with a certificate made here, which no system store trusts.
class TlsClientTest : public HttpClientTest {
protected:
    // With the CA variables cleared, only the system store is left, which does not hold the
    // certificate made for these tests.
    void SetUp() override {
        for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            m_env.Unset(name);
        }
        ASSERT_TRUE(m_cert.Ok()) << m_cert.Error();
        m_docRoot.Write("small.txt", m_small);
        // The plain server holds a copy of small.txt; RedirectsFromHttpsStayOnHttps checks at its
        // end that this copy was never fetched.
        m_plain.SetRoute("/small.txt", Plain(m_small));
        m_server.UseTls(m_cert.CertFile(), m_cert.KeyFile());
        // A 302 from the https server to the plain http server.
        m_server.AddServerLines("location = /to-http { return 302 " + m_plain.Url("/small.txt") +
                                "; }");
        // A relative redirect, which stays on the https server.
        m_server.AddServerLines("location = /to-https { return 302 /small.txt; }");
        ASSERT_TRUE(m_server.Start()) << m_server.ErrorLog();
    }
    static FaultRoute Plain(const std::string& body) {
        FaultRoute route;
        route.body = body;
        return route;
    }

    // Written into the document root in SetUp.
    std::string m_small = "small file over tls\n";
    Sandbox m_keys;
    // Built from m_keys.Path(), so m_keys must be declared first; m_server likewise follows
    // m_docRoot.
    TestCertificate m_cert{m_keys.Path()};
    Sandbox m_docRoot;
    FaultServer m_plain;
    NginxServer m_server{m_docRoot.Path()};
};

// The CA variables work as they do for the curl tool: CURL_CA_BUNDLE alone when set, else
// SSL_CERT_FILE and SSL_CERT_DIR. A failure says what libcurl saw.
TEST_F(TlsClientTest, TrustsTheAuthoritiesNamedInTheEnvironmentAsCurlDoes) {
    Sandbox caDir;
    // The certificate is stored under its hashed file name, the name a CA directory is looked up
    // by, so SSL_CERT_DIR can find it.
    caDir.Write(m_cert.HashName(), ReadFileBytes(m_cert.CertFile()));
    const std::string cert = m_cert.CertFile().string();
    // A path that is never created. When CURL_CA_BUNDLE names it, the open fails with
    // CURLE_SSL_CACERT_BADFILE even though SSL_CERT_FILE holds a good certificate.
    const std::string missing = (m_keys.Path() / "missing.pem").string();
    struct Case {
        const char* label;
        std::vector<std::pair<const char*, std::string>> env;
        TransferError error;  // none: the body arrives
        const char* detail;   // part of the error text
    };
    const Case cases[] = {
        {"system store only",
         {},
         TransferError::Curl(CURLE_PEER_FAILED_VERIFICATION),
         "certificate"},
        {"CURL_CA_BUNDLE", {{"CURL_CA_BUNDLE", cert}}, {}, ""},
        {"SSL_CERT_FILE", {{"SSL_CERT_FILE", cert}}, {}, ""},
        {"SSL_CERT_DIR", {{"SSL_CERT_DIR", caDir.Path().string()}}, {}, ""},
        {"CURL_CA_BUNDLE wins over SSL_CERT_FILE",
         {{"CURL_CA_BUNDLE", missing}, {"SSL_CERT_FILE", cert}},
         TransferError::Curl(CURLE_SSL_CACERT_BADFILE),
         "missing.pem"},
        {"empty values are not set", {{"CURL_CA_BUNDLE", ""}, {"SSL_CERT_FILE", cert}}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case sets its variables through its own EnvGuard, scoped to the loop body.
        EnvGuard env;
        for (const auto& [name, value] : c.env) {
            env.Set(name, value);
        }
        CHttpClient client;
        uint64_t length = 0;
        const bool opened =
            client.OpenUrl(m_server.BaseUrl() + "small.txt", nullptr, &length, "Quellbridger");
        // ASSERT stops the test at the first case that opens when it should not, or the reverse,
        // printing the error and libcurl's detail.
        ASSERT_EQ(opened, !c.error.Failed()) << client.LastError() << " " << client.ErrorDetail();
        if (opened) {
            EXPECT_TRUE(Drain(client).body == m_small);
        } else {
            EXPECT_EQ(client.LastError(), c.error);
            // The detail text must name the cause: "certificate" for a failed verification, the
            // missing file's name for a bad CA file.
            EXPECT_NE(client.ErrorDetail().find(c.detail), std::string::npos)
                << client.ErrorDetail();
        }
    }
}

// An https address keeps its redirects on https: a network attacker who answers with a
// redirect to http must not get to serve the list or the files.
TEST_F(TlsClientTest, RedirectsFromHttpsStayOnHttps) {
    EnvGuard env;
    // Trust the test certificate so that every failure here comes from the redirect and not from
    // verification.
    env.Set("CURL_CA_BUNDLE", m_cert.CertFile().string());
    // A plain http route that redirects to the https server, an upgrade that must be followed.
    m_plain.SetRoute("/to-https", [&] {
        FaultRoute r;
        r.status = 302;
        r.location = m_server.BaseUrl() + "small.txt";
        return r;
    }());
    struct Case {
        std::string url;
        TransferError error;
    };
    const Case cases[] = {
        {m_server.BaseUrl() + "to-http", TransferError::Curl(CURLE_UNSUPPORTED_PROTOCOL)},
        {m_server.BaseUrl() + "to-https", {}},
        {m_plain.Url("/to-https"), {}},  // an upgrade stays allowed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        CHttpClient client;
        uint64_t length = 0;
        EXPECT_EQ(client.OpenUrl(c.url, nullptr, &length, "Quellbridger"), !c.error.Failed());
        EXPECT_EQ(client.LastError(), c.error) << client.ErrorDetail();
        if (!c.error.Failed()) {
            EXPECT_TRUE(Drain(client).body == m_small);
        }
    }
    // Zero hits show that the refused redirect never reached the plain server.
    EXPECT_EQ(m_plain.Hits("/small.txt"), 0u);
}

// Clients on several threads that share a hub are streams of one HTTP/2 connection, and one
// that reads nothing for a while (its stream paused) holds up none of the others.
TEST_F(TlsClientTest, ClientsSharingAHubAreStreamsOfOneConnection) {
    EnvGuard env;
    env.Set("CURL_CA_BUNDLE", m_cert.CertFile().string());
    // Six files of 1 MiB plus 1000 bytes per index, from 1048576 to 1053576 bytes, each with its
    // own fill.
    constexpr int kClients = 6;
    std::vector<std::string> bodies;
    for (int i = 0; i < kClients; ++i) {
        bodies.push_back(MakeBytes((1u << 20) + 1000u * static_cast<uint32_t>(i), i + 1));
        m_docRoot.Write("f" + std::to_string(i) + ".bin", bodies.back());
    }
    CTransferHub hub;
    std::atomic<int> finished{0};
    // Written only by thread 0 and read after every thread is joined, which orders the write
    // before the read.
    bool othersFirst = false;
    std::vector<std::string> got(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            CHttpClient client;
            client.SetHub(&hub);
            uint64_t length = 0;
            if (!client.OpenUrl(m_server.BaseUrl() + "f" + std::to_string(i) + ".bin", nullptr,
                                &length, "Quellbridger")) {
                // An open failure is stored as text in place of the body, so the mismatch message
                // below shows the libcurl code.
                got[static_cast<size_t>(i)] = "open: " + std::to_string(client.LastError().code);
                ++finished;
                return;
            }
            // Client 0 opens and then reads nothing for up to 20 s, until the five others have
            // finished. Had its paused stream held up the shared connection, the others could not
            // finish and othersFirst would stay false.
            if (i == 0) {
                const auto until = Clock::now() + std::chrono::seconds(20);
                while (finished.load() < kClients - 1 && Clock::now() < until) {
                    std::this_thread::sleep_for(milliseconds(10));
                }
                othersFirst = finished.load() == kClients - 1;
            }
            const Drained d = Drain(client);
            got[static_cast<size_t>(i)] = d.ok && d.complete ? d.body : "read failed";
            ++finished;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(othersFirst);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(got[i] == bodies[i]) << i << ": " << got[i].substr(0, 40);
    }
    const std::vector<NginxRequest> requests = m_server.WaitForRequests(kClients);
    ASSERT_EQ(requests.size(), static_cast<size_t>(kClients));
    for (const NginxRequest& r : requests) {
        EXPECT_EQ(r.protocol, "HTTP/2.0") << r.uri;
        // nginx logs the same connection value for all six requests, so they travelled over one
        // HTTP/2 connection.
        EXPECT_EQ(r.connection, requests[0].connection) << r.uri;
    }
}

}  // namespace
