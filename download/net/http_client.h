// The program's HTTP GET with its fixed request settings. The bytes it hands out are written
// by the caller, to a file the caller owns.
// Thread: one thread per object (the session start and the worker each own one).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "download/net/wininet.h"

class CHttpClient {
public:
    // Bytes handed out per read at most.
    static constexpr uint32_t TRANSFER_BUFFER_SIZE = 65536;

    explicit CHttpClient(const HttpTimeouts& timeouts = HttpTimeouts{});
    virtual ~CHttpClient();
    CHttpClient(const CHttpClient&) = delete;
    CHttpClient& operator=(const CHttpClient&) = delete;

    // libcurl's global set-up and SIGPIPE ignored; done once, before any second thread uses
    // the library. Constructors call it too, for callers that forget.
    static void GlobalInit();

    // A GET that answers 200 or 206 with a numeric Content-Length; false with the libcurl
    // code or the HTTP status in LastError(), and its description in ErrorDetail(),
    // otherwise. headers may be null or empty (several lines are separated by CR LF). With
    // lengthOptional a body of unknown length is taken too (contentLength is then
    // UINT64_MAX): the caller reads to its end and bounds it itself.
    bool OpenUrl(const std::string& url, const char* headers, uint64_t* contentLength,
                 const std::string& agent, bool lengthOptional = false);
    // Hands out up to want body bytes of the open request in data (valid until the next
    // call); count 0 means the body has ended. False with the libcurl code in LastError().
    bool Read(uint32_t want, const unsigned char*& data, uint32_t& count);
    // The same into the caller's buffer, for a caller that keeps the bytes: one copy less.
    bool ReadInto(void* buffer, uint32_t capacity, uint32_t& count);
    // See CWininet::IsBodyComplete.
    bool IsBodyComplete() const;
    // Ends the open request, as CWininet::Close.
    void CloseRequest();
    // The status of the answer to the last OpenUrl.
    long StatusCode() const;
    // Seconds the refused answer of the last OpenUrl asked the client to wait (Retry-After,
    // as seconds or a date); 0 when it asked nothing.
    int64_t RetryAfterSeconds() const { return m_nRetryAfter; }

    // The last failure: a libcurl code (Curl) or the status of a refused answer (Http).
    TransferError LastError() const { return m_lastError; }
    // The system's error code behind a libcurl code in LastError(), when libcurl kept one.
    int LastOsError() const { return m_nOsError; }
    // What went wrong in words: libcurl's error text, or the status line of a refused answer.
    const std::string& ErrorDetail() const { return m_strErrorDetail; }
    // libcurl's words for the failure of the last Read.
    std::string ReadErrorText() const;

    // A shorter connect time-out than the timeouts' own for the requests from now on (0: the
    // timeouts' own).
    void SetConnectLimit(long ms) { m_nConnectLimitMs = ms; }
    // How long from the start of the last OpenUrl its connection took to be ready for the
    // request (0: it never was).
    int64_t ConnectMicros() const { return m_Wininet.ConnectMicros(); }
    // See CWininet::AnswerMicros.
    int64_t AnswerMicros() const { return m_Wininet.AnswerMicros(); }

    // See CWininet::SetConnectWatch.
    void SetConnectWatch(IConnectWatch* watch, const void* who) {
        m_Wininet.SetConnectWatch(watch, who);
    }

    void SetStopFlag(const std::atomic<bool>* running);
    // See CWininet::SetHub.
    void SetHub(CTransferHub* hub) { m_Wininet.SetHub(hub); }
    // See CWininet::SetLogReadErrors.
    void SetLogReadErrors(bool log);
    // See CWininet::SetDecodeContent; for a whole document read to its end, never for a file
    // whose sizes and ranges count the bytes on disk.
    void SetDecodeContent(bool decode) { m_Wininet.SetDecodeContent(decode); }

private:
    CWininet m_Wininet;
    // Allocated once per object, so a download allocates nothing per chunk.
    std::unique_ptr<unsigned char[]> m_Buffer;
    TransferError m_lastError;
    int m_nOsError = 0;
    int64_t m_nRetryAfter = 0;
    std::string m_strErrorDetail;
    HttpTimeouts m_timeouts;
    long m_nConnectLimitMs = 0;
};
