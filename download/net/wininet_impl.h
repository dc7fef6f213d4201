// The HTTP session's private parts, shared by its units (wininet*.cpp) and by no one else:
// the request handles, the state of the current request and the rules they follow.
// Thread: as the class says.
#pragma once

#ifndef QB_WININET_UNIT
#error "only the HTTP session's units include this header"
#endif

#include "download/net/wininet.h"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "download/net/multi_driver.h"
#include "download/net/transfer_hub.h"

namespace wininet_detail {

inline constexpr int kPollMs = 100;
// libcurl's low-speed rule: slower than this for the stall time counts as stalled, so a
// trickle of a few bytes per second cannot hold a download open for ever.
inline constexpr long kStallBytesPerSecond = 64;
inline constexpr long kMaxRedirects = 5;

inline bool IsRedirect(long status) {
    return status >= 300 && status < 400 && status != 304;
}

}  // namespace wininet_detail

// The request handles and the state of the current request. libcurl's callbacks run on the
// thread that drives the request (the owner's, or the hub's): what they touch is guarded by
// m_lock.
class CWininet::Impl final : public CTransferHub::ITransfer {
public:
    Impl();
    ~Impl();

    // CWininet's functions (wininet.h).
    bool Open(const std::string& url, const std::string& headerText, const std::string& agent,
              const HttpTimeouts& timeouts);
    void Close();
    long StatusCode() const { return m_nStatus; }
    int64_t RetryAfterSeconds() const { return m_nRetryAfter; }
    int64_t ContentLength() const { return m_nContentLength; }
    bool Read(void* buffer, uint32_t capacity, uint32_t& count);
    bool IsBodyComplete() const { return m_bBodyComplete; }
    std::string ErrorText() const;
    const std::string& StatusLine() const { return m_strStatusLine; }
    void SetStopFlag(const std::atomic<bool>* running) { m_pRunning.store(running); }
    void SetConnectWatch(IConnectWatch* watch, const void* who);
    void SetHub(CTransferHub* hub);
    int64_t ConnectMicros() const;
    int64_t AnswerMicros() const;
    uint32_t LastError() const { return m_dwLastError; }
    void SetLastError(uint32_t code) { m_dwLastError = code; }
    int LastOsError() const;
    void SetLogReadErrors(bool log) { m_bLogReadErrors = log; }
    void SetDecodeContent(bool decode) { m_bDecode = decode; }

    // On the hub's thread.
    void AfterWork() override;
    void Done(int code) override;

private:
    // Open's steps, in order: the state of the last request cleared, the handles made once
    // per object, the request set up on the easy handle and handed to whoever drives it,
    // then the wait for its final headers.
    void ResetRequest(const HttpTimeouts& timeouts);
    bool MakeHandles();
    void SetRequestHeaders(const std::string& headerText);
    void SetRequestOptions(const std::string& url, const std::string& agent,
                           const HttpTimeouts& timeouts);
    bool Attach();
    bool AwaitHeaders();

    void LogReadError() const;
    static size_t OnBody(char* data, size_t size, size_t count, void* self);
    static size_t OnHeader(char* data, size_t size, size_t count, void* self);
    static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    static int OnRequestReady(void* self, char*, char*, int, int);
    static int OnSocket(void* self, curl_socket_t, curlsocktype purpose);
    // The connect under way, if any, is over for the watch (made: ready for the request).
    void EndConnect(bool made);

    bool StopRequested() const;
    // True when the server has sent nothing for the stall time since the request went out;
    // with m_lock held.
    bool Stalled() const;
    // Whether Pump has news: the end, and body bytes or with untilHeaders the final headers
    // and what they say; with m_lock held.
    bool HasNews(bool untilHeaders) const;
    // Drives the transfer once, waiting a short while unless there is news. False when a stop
    // is requested.
    bool Pump(bool untilHeaders);
    // The transfer ended with code, on the thread that drove it; with m_lock held.
    void RecordEnd(CURLcode code);
    // Status, Retry-After and length of the final headers, on the thread driving the request.
    void CaptureInfo();
    // The connection the request went over, on the thread driving it; with m_lock held.
    void CaptureConnection();
    // Lets a request paused by OnBody go on.
    void Resume();

    // Keeps the connection cache across requests, without a hub.
    std::optional<CMultiDriver> m_session;
    CTransferHub* m_pHub = nullptr;
    CURL* m_hRequest = nullptr;
    curl_slist* m_pHeaders = nullptr;
    bool m_bAttached = false;

    uint32_t m_dwLastError = 0;
    bool m_bLogReadErrors = true;
    // Accept and decode the encodings libcurl knows (the file list only).
    bool m_bDecode = false;

    std::atomic<const std::atomic<bool>*> m_pRunning{nullptr};

    mutable std::mutex m_lock;
    std::condition_variable m_news;  // with a hub: bytes, headers or the end came

    // libcurl's low-speed rule averages over several seconds, so a transfer that stops dead
    // after a burst would run on past the stall time; this clock ends it on time.
    std::chrono::steady_clock::duration m_stallLimit{};
    std::chrono::steady_clock::time_point m_lastData;
    bool m_bRequestSent = false;
    IConnectWatch* m_pWatch = nullptr;
    const void* m_pWatchWho = nullptr;
    bool m_bConnecting = false;  // the watch was told of a connect not yet over

    // Body bytes that libcurl delivered ahead of Read; allocated once per object.
    static constexpr size_t kPendingSize = 256 * 1024;
    std::unique_ptr<unsigned char[]> m_pending;
    size_t m_pendingBegin = 0;
    size_t m_pendingEnd = 0;
    bool m_bPaused = false;

    char m_szErrorBuffer[CURL_ERROR_SIZE] = {};
    std::string m_strBlockStatusLine;
    std::string m_strStatusLine;

    bool m_bHeadersDone = false;
    bool m_bInfoReady = false;  // CaptureInfo ran for the final headers
    bool m_bTransferDone = false;
    bool m_bBodyComplete = false;
    CURLcode m_result = CURLE_OK;
    long m_nOsError = 0;       // with m_result: CURLINFO_OS_ERRNO of the ended transfer
    int64_t m_nConnectUs = 0;  // until its connection could take the request; 0: never
    int64_t m_nAnswerUs = 0;   // until the answer's first byte; 0: no answer
    long m_nBlockStatus = 0;
    bool m_bBlockHasLocation = false;
    bool m_bBlockChunked = false;
    bool m_bChunked = false;
    // A Content-Encoding other than identity: the body's length is not Content-Length.
    bool m_bBlockEncoded = false;
    bool m_bEncoded = false;
    long m_nStatus = 0;
    int64_t m_nRetryAfter = 0;
    int64_t m_nContentLength = -1;
};
