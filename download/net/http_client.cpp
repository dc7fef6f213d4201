/*
 * Runs one HTTP request at a time through its CWininet. OpenUrl opens the request and checks the
 * answer, Read or ReadInto pull the body, and CloseRequest ends it. Each failure copies the
 * libcurl code or HTTP status, the OS error and the text into the object, so LastError,
 * LastOsError and ErrorDetail describe the latest failure. Read hands out the object's single
 * buffer.
 */
#include "download/net/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

void CHttpClient::GlobalInit() {
    static std::once_flag once;
    // Runs once per process, on whichever thread constructs the first client or calls this first.
    std::call_once(once, [] {
        // With CURLOPT_NOSIGNAL a peer that closes early must not kill the process.
        std::signal(SIGPIPE, SIG_IGN);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

CHttpClient::CHttpClient(const HttpTimeouts& timeouts)
    : m_Buffer(new unsigned char[TRANSFER_BUFFER_SIZE]), m_timeouts(timeouts) {
    GlobalInit();
}

CHttpClient::~CHttpClient() = default;

bool CHttpClient::OpenUrl(const std::string& url, const char* headers, uint64_t* contentLength,
                          const std::string& agent, bool lengthOptional) {
    // Cleared on every open, so values from an earlier request do not show in this one's failure.
    m_strErrorDetail.clear();
    m_nRetryAfter = 0;
    m_nOsError = 0;
    HttpTimeouts timeouts = m_timeouts;
    // The connect limit can only shorten the time-out; for example, 30000 ms with a limit of 120
    // gives 120.
    if (m_nConnectLimitMs > 0) {
        timeouts.connectMs = std::min(timeouts.connectMs, m_nConnectLimitMs);
    }
    if (!m_Wininet.Open(url, headers != nullptr ? headers : "", agent, timeouts)) {
        m_lastError = m_Wininet.LastError();
        m_nOsError = m_Wininet.LastOsError();
        m_strErrorDetail = m_Wininet.ErrorText();
        return false;
    }
    const long status = m_Wininet.StatusCode();
    // Every status other than 200 and 206 is a refusal, and its request is closed here.
    if (status != 200 && status != 206) {
        m_lastError = TransferError::Http(status);
        m_nRetryAfter = m_Wininet.RetryAfterSeconds();
        m_strErrorDetail = m_Wininet.StatusLine().empty() ? "HTTP status " + std::to_string(status)
                                                          : m_Wininet.StatusLine();
        m_Wininet.Close();
        return false;
    }
    if (m_Wininet.ContentLength() < 0 && !lengthOptional) {
        // No length to check the body against (chunked or close-delimited).
        m_Wininet.SetLastError(CURLE_WEIRD_SERVER_REPLY);
        m_lastError = TransferError::Curl(CURLE_WEIRD_SERVER_REPLY);
        m_strErrorDetail = m_Wininet.StatusLine() + " without a Content-Length";
        m_Wininet.Close();
        return false;
    }
    if (contentLength != nullptr) {
        *contentLength = m_Wininet.ContentLength() < 0
                             ? UINT64_MAX
                             : static_cast<uint64_t>(m_Wininet.ContentLength());
    }
    return true;
}

bool CHttpClient::Read(uint32_t want, const unsigned char*& data, uint32_t& count) {
    data = m_Buffer.get();
    // want is capped at the buffer size, and data points into the object's buffer, so the next
    // call overwrites these bytes.
    return ReadInto(m_Buffer.get(), std::min(want, TRANSFER_BUFFER_SIZE), count);
}

bool CHttpClient::ReadInto(void* buffer, uint32_t capacity, uint32_t& count) {
    // Only the code and the OS error are kept here; libcurl's text for the failure comes from
    // ReadErrorText, and ErrorDetail keeps what OpenUrl left.
    if (!m_Wininet.Read(buffer, capacity, count)) {
        m_lastError = m_Wininet.LastError();
        m_nOsError = m_Wininet.LastOsError();
        return false;
    }
    return true;
}

bool CHttpClient::IsBodyComplete() const {
    return m_Wininet.IsBodyComplete();
}

void CHttpClient::CloseRequest() {
    m_Wininet.Close();
}

long CHttpClient::StatusCode() const {
    return m_Wininet.StatusCode();
}

std::string CHttpClient::ReadErrorText() const {
    return m_Wininet.ErrorText();
}

void CHttpClient::SetStopFlag(const std::atomic<bool>* running) {
    m_Wininet.SetStopFlag(running);
}

void CHttpClient::SetLogReadErrors(bool log) {
    m_Wininet.SetLogReadErrors(log);
}
