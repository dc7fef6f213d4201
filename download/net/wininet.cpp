// WinINet's request handles, carried by libcurl: a multi handle keeps the connection cache,
// one easy handle is reused for every request.
#define QB_WININET_UNIT
#include "download/net/wininet_impl.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "download/list/file_url.h"
#include "download/net/multi_driver.h"
#include "platform/log.h"
#include "platform/utf8.h"

namespace {

// The CA settings the curl tool takes from the environment, so a private or self-signed
// authority works the same for both: CURL_CA_BUNDLE alone, else SSL_CERT_FILE and
// SSL_CERT_DIR. libcurl reads none of them itself.
void SetAuthoritiesFromEnvironment(CURL* h) {
    auto value = [](const char* name) -> const char* {
        const char* text = std::getenv(name);
        return text != nullptr && *text != '\0' ? text : nullptr;
    };
    if (const char* bundle = value("CURL_CA_BUNDLE")) {
        curl_easy_setopt(h, CURLOPT_CAINFO, bundle);
        return;
    }
    if (const char* folder = value("SSL_CERT_DIR")) {
        curl_easy_setopt(h, CURLOPT_CAPATH, folder);
    }
    if (const char* file = value("SSL_CERT_FILE")) {
        curl_easy_setopt(h, CURLOPT_CAINFO, file);
    }
}

}  // namespace

using namespace wininet_detail;

CWininet::Impl::Impl() : m_pending(new unsigned char[kPendingSize]) {}

CWininet::Impl::~Impl() {
    Close();
    if (m_hRequest != nullptr) {
        curl_easy_cleanup(m_hRequest);
    }
    // m_session, a member, goes after the easy handle.
}

void CWininet::Impl::EndConnect(bool made) {
    if (m_bConnecting) {
        m_bConnecting = false;
        m_pWatch->ConnectEnded(m_pWatchWho, made);
    }
}

void CWininet::Impl::Close() {
    EndConnect(false);
    if (m_bAttached) {
        if (m_pHub != nullptr) {
            m_pHub->Remove(m_hRequest);
        } else {
            m_session->Remove(m_hRequest);
        }
        m_bAttached = false;
    }
    if (m_pHeaders != nullptr) {
        curl_slist_free_all(m_pHeaders);
        m_pHeaders = nullptr;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_pendingBegin = m_pendingEnd = 0;
    m_bPaused = false;
}

void CWininet::Impl::SetConnectWatch(IConnectWatch* watch, const void* who) {
    Close();
    m_pWatch = watch;
    m_pWatchWho = who;
}

void CWininet::Impl::SetHub(CTransferHub* hub) {
    Close();
    m_pHub = hub;
}

int64_t CWininet::Impl::ConnectMicros() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nConnectUs;
}

int64_t CWininet::Impl::AnswerMicros() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nAnswerUs;
}

int CWininet::Impl::LastOsError() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int>(m_nOsError);
}

bool CWininet::Impl::StopRequested() const {
    const std::atomic<bool>* running = m_pRunning.load(std::memory_order_relaxed);
    return running != nullptr && !running->load(std::memory_order_relaxed);
}

bool CWininet::Impl::Open(const std::string& url, const std::string& headerText,
                          const std::string& agent, const HttpTimeouts& timeouts) {
    Close();
    ResetRequest(timeouts);
    if (!MakeHandles()) {
        m_dwLastError = CURLE_OUT_OF_MEMORY;
        return false;
    }
    SetRequestHeaders(headerText);
    SetRequestOptions(url, agent, timeouts);
    if (!Attach()) {
        m_dwLastError = CURLE_FAILED_INIT;
        return false;
    }
    return AwaitHeaders();
}

void CWininet::Impl::ResetRequest(const HttpTimeouts& timeouts) {
    // Nothing drives the handle now; the lock orders these before the callbacks' use.
    std::lock_guard<std::mutex> lock(m_lock);
    m_bHeadersDone = m_bInfoReady = m_bTransferDone = m_bBodyComplete = false;
    m_result = CURLE_OK;
    m_nOsError = 0;
    m_nConnectUs = 0;
    m_nAnswerUs = 0;
    m_nBlockStatus = m_nStatus = 0;
    m_nRetryAfter = 0;
    m_bBlockHasLocation = m_bBlockChunked = m_bChunked = false;
    m_bBlockEncoded = m_bEncoded = false;
    m_nContentLength = -1;
    m_bRequestSent = false;
    m_szErrorBuffer[0] = '\0';
    m_strBlockStatusLine.clear();
    m_strStatusLine.clear();
    m_stallLimit = std::chrono::seconds(timeouts.stallSeconds);
}

bool CWininet::Impl::MakeHandles() {
    if (!m_session && m_pHub == nullptr) {
        m_session.emplace();
        if (!m_session->IsReady()) {
            m_session.reset();
        }
    }
    if (m_hRequest == nullptr) {
        m_hRequest = curl_easy_init();
        if (m_hRequest != nullptr) {
            SetAuthoritiesFromEnvironment(m_hRequest);
            curl_easy_setopt(m_hRequest, CURLOPT_ERRORBUFFER, m_szErrorBuffer);
        }
    }
    return (m_session || m_pHub != nullptr) && m_hRequest != nullptr;
}

void CWininet::Impl::SetRequestHeaders(const std::string& headerText) {
    // Never from a cache: the origin server answers every request.
    m_pHeaders = curl_slist_append(m_pHeaders, "Cache-Control: no-cache");
    m_pHeaders = curl_slist_append(m_pHeaders, "Pragma: no-cache");
    size_t start = 0;
    while (start < headerText.size()) {
        size_t end = headerText.find("\r\n", start);
        if (end == std::string::npos) {
            end = headerText.size();
        }
        if (end > start) {
            m_pHeaders =
                curl_slist_append(m_pHeaders, headerText.substr(start, end - start).c_str());
        }
        start = end + 2;
    }
}

void CWininet::Impl::SetRequestOptions(const std::string& url, const std::string& agent,
                                       const HttpTimeouts& timeouts) {
    CURL* h = m_hRequest;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, m_pHeaders);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // An https address must not be downgraded: a network attacker could answer with a
    // redirect to http and then serve what it likes.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                     SchemeOf(url) == UrlScheme::Https ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Sizes and ranges are of the bytes on the wire: ask for no encoding, decode none. The
    // file list is read whole and may come compressed, as some servers send it whatever is
    // asked.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, m_bDecode ? "" : nullptr);
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, m_bDecode ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeouts.connectMs);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, timeouts.stallSeconds);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CWininet::Impl::OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CWininet::Impl::OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &CWininet::Impl::OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &CWininet::Impl::OnRequestReady);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION,
                     m_pWatch != nullptr ? &CWininet::Impl::OnSocket : nullptr);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, this);
    // With a hub, a request waits for a connection that can take one more stream rather than
    // open another.
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, m_pHub != nullptr ? 1L : 0L);
}

bool CWininet::Impl::Attach() {
    if (m_pHub != nullptr) {
        m_pHub->Add(m_hRequest, this);
    } else if (!m_session->Add(m_hRequest)) {
        return false;
    }
    m_bAttached = true;
    return true;
}

bool CWininet::Impl::AwaitHeaders() {
    const bool pumped = Pump(true);
    // A connect that failed never reached the request.
    EndConnect(false);
    if (!pumped) {
        m_dwLastError = CURLE_ABORTED_BY_CALLBACK;
        Close();
        return false;
    }
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_bHeadersDone && m_result != CURLE_OK) {
        m_dwLastError = m_result;
        lock.unlock();
        Close();
        return false;
    }
    if (m_pHub == nullptr) {
        CaptureInfo();
    }
    return true;
}

void CWininet::Impl::CaptureConnection() {
    curl_off_t connect = 0;
    curl_off_t handshake = 0;
    curl_easy_getinfo(m_hRequest, CURLINFO_CONNECT_TIME_T, &connect);
    curl_easy_getinfo(m_hRequest, CURLINFO_APPCONNECT_TIME_T, &handshake);
    // A connection that never took the request counts as not made, even when TCP connected.
    m_nConnectUs = m_bRequestSent ? std::max<int64_t>({connect, handshake, 1}) : 0;
}

void CWininet::Impl::CaptureInfo() {
    m_bInfoReady = true;
    CaptureConnection();
    curl_off_t answer = 0;
    curl_easy_getinfo(m_hRequest, CURLINFO_STARTTRANSFER_TIME_T, &answer);
    m_nAnswerUs = std::max<int64_t>(answer, 1);
    curl_easy_getinfo(m_hRequest, CURLINFO_RESPONSE_CODE, &m_nStatus);
    // Seconds or an HTTP date; libcurl gives a date in the past as a negative wait.
    curl_off_t retryAfter = 0;
    if (curl_easy_getinfo(m_hRequest, CURLINFO_RETRY_AFTER, &retryAfter) == CURLE_OK &&
        retryAfter > 0) {
        m_nRetryAfter = retryAfter;
    }
    curl_off_t length = -1;
    if (!m_bChunked && !(m_bDecode && m_bEncoded) &&
        curl_easy_getinfo(m_hRequest, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
        m_nContentLength = length;
    }
}

void CWininet::Impl::AfterWork() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_bHeadersDone && !m_bInfoReady) {
        CaptureInfo();
        m_news.notify_all();
    }
}

void CWininet::Impl::Done(int code) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_bHeadersDone && !m_bInfoReady) {
        CaptureInfo();
    }
    if (!m_bTransferDone) {
        RecordEnd(static_cast<CURLcode>(code));
    }
    m_news.notify_all();
}

void CWininet::Impl::RecordEnd(CURLcode code) {
    m_bTransferDone = true;
    m_result = code;
    // The thread that drives the handle is done with it now.
    curl_easy_getinfo(m_hRequest, CURLINFO_OS_ERRNO, &m_nOsError);
    if (!m_bInfoReady) {
        CaptureConnection();
    }
}

void CWininet::Impl::Resume() {
    if (m_pHub != nullptr) {
        m_pHub->Resume(m_hRequest);
    } else {
        // May hand over the held bytes at once, through OnBody.
        curl_easy_pause(m_hRequest, CURLPAUSE_CONT);
    }
}

std::string CWininet::Impl::ErrorText() const {
    if (m_szErrorBuffer[0] != '\0') {
        return m_szErrorBuffer;
    }
    return curl_easy_strerror(static_cast<CURLcode>(m_dwLastError));
}

bool CWininet::Impl::HasNews(bool untilHeaders) const {
    if (m_bTransferDone) {
        return true;
    }
    // Body bytes may come in the same round as the headers, before the hub read them.
    return untilHeaders ? m_bHeadersDone && (m_pHub == nullptr || m_bInfoReady)
                        : m_pendingEnd > m_pendingBegin;
}

bool CWininet::Impl::Pump(bool untilHeaders) {
    for (;;) {
        if (StopRequested()) {
            return false;
        }
        if (m_pHub == nullptr) {
            m_session->Perform([this](void* easy, int code) {
                if (easy == m_hRequest) {
                    std::lock_guard<std::mutex> lock(m_lock);
                    RecordEnd(static_cast<CURLcode>(code));
                }
            });
        }
        {
            std::unique_lock<std::mutex> lock(m_lock);
            if (HasNews(untilHeaders)) {
                return true;
            }
            if (Stalled()) {
                m_bTransferDone = true;
                m_result = CURLE_OPERATION_TIMEDOUT;
                return true;
            }
            if (m_pHub != nullptr) {
                // The top of the loop sees the stop, the news or the stall.
                m_news.wait_for(lock, std::chrono::milliseconds(kPollMs));
                continue;
            }
        }
        m_session->Wait(kPollMs);
    }
}

void CWininet::Impl::LogReadError() const {
    // A read ended by the user's stop is no failure.
    if (m_bLogReadErrors && !StopRequested()) {
        g_Log.Print(LOG_ERROR, "InternetQueryDataAvailable - (%ld)",
                    static_cast<long>(m_dwLastError));
    }
}

bool CWininet::Impl::Read(void* buffer, uint32_t capacity, uint32_t& count) {
    count = 0;
    if (!m_bAttached) {
        m_bBodyComplete = m_bTransferDone && m_result == CURLE_OK;
        return true;
    }
    for (;;) {
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_pendingEnd > m_pendingBegin) {
            const size_t n = std::min<size_t>(capacity, m_pendingEnd - m_pendingBegin);
            std::memcpy(buffer, m_pending.get() + m_pendingBegin, n);
            m_pendingBegin += n;
            count = static_cast<uint32_t>(n);
            if (m_bPaused) {
                m_bPaused = false;
                // The wait was ours, not the server's.
                m_lastData = std::chrono::steady_clock::now();
                lock.unlock();
                Resume();
            }
            return true;
        }
        if (m_bTransferDone) {
            if (m_result == CURLE_OK || m_result == CURLE_PARTIAL_FILE) {
                // A body that ends before its length is a normal end to the reader; whether
                // it was whole is told by IsBodyComplete.
                m_bBodyComplete = m_result == CURLE_OK;
                return true;
            }
            m_dwLastError = m_result;
            lock.unlock();
            LogReadError();
            return false;
        }
        lock.unlock();
        if (!Pump(false)) {
            m_dwLastError = CURLE_ABORTED_BY_CALLBACK;
            LogReadError();
            return false;
        }
    }
}

// ---- CWininet: the request as its callers see it ----

CWininet::CWininet() : m_p(std::make_unique<Impl>()) {}

CWininet::~CWininet() = default;

bool CWininet::Open(const std::string& url, const std::string& headerText, const std::string& agent,
                    const HttpTimeouts& timeouts) {
    return m_p->Open(url, headerText, agent, timeouts);
}

void CWininet::Close() {
    m_p->Close();
}

long CWininet::StatusCode() const {
    return m_p->StatusCode();
}

int64_t CWininet::RetryAfterSeconds() const {
    return m_p->RetryAfterSeconds();
}

int64_t CWininet::ContentLength() const {
    return m_p->ContentLength();
}

bool CWininet::Read(void* buffer, uint32_t capacity, uint32_t& count) {
    return m_p->Read(buffer, capacity, count);
}

bool CWininet::IsBodyComplete() const {
    return m_p->IsBodyComplete();
}

std::string CWininet::ErrorText() const {
    return m_p->ErrorText();
}

const std::string& CWininet::StatusLine() const {
    return m_p->StatusLine();
}

void CWininet::SetStopFlag(const std::atomic<bool>* running) {
    m_p->SetStopFlag(running);
}

void CWininet::SetConnectWatch(IConnectWatch* watch, const void* who) {
    m_p->SetConnectWatch(watch, who);
}

void CWininet::SetHub(CTransferHub* hub) {
    m_p->SetHub(hub);
}

int64_t CWininet::ConnectMicros() const {
    return m_p->ConnectMicros();
}

int64_t CWininet::AnswerMicros() const {
    return m_p->AnswerMicros();
}

TransferError CWininet::LastError() const {
    const uint32_t code = m_p->LastError();
    return code == CURLE_OK ? TransferError{} : TransferError::Curl(static_cast<long>(code));
}

void CWininet::SetLastError(uint32_t code) {
    m_p->SetLastError(code);
}

int CWininet::LastOsError() const {
    return m_p->LastOsError();
}

void CWininet::SetLogReadErrors(bool log) {
    m_p->SetLogReadErrors(log);
}

void CWininet::SetDecodeContent(bool decode) {
    m_p->SetDecodeContent(decode);
}
