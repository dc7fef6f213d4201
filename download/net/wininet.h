// One HTTP GET at a time on libcurl (the request handles of the client); libcurl itself stays
// inside the HTTP client's sources, none of its headers includes it.
// Thread: one thread per object; the stop flag is owned by the caller and only read here. With
// a hub, the hub's thread drives the request and the object waits for its news.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "download/list/transfer_error.h"
#include "download/net/connect_watch.h"
#include "download/net/http_timeouts.h"
#include "download/net/transfer_hub.h"

class CWininet {
public:
    CWininet();
    virtual ~CWininet();
    CWininet(const CWininet&) = delete;
    CWininet& operator=(const CWininet&) = delete;

    // Sends the GET and returns once the final response's headers are in (after redirects).
    // False with the libcurl code in LastError() when no response could be had.
    bool Open(const std::string& url, const std::string& headerText, const std::string& agent,
              const HttpTimeouts& timeouts);
    // Ends the current request, if any; the connection stays for reuse when it can.
    void Close();

    long StatusCode() const;
    // The wait the final response's Retry-After asks for, in seconds; 0 without one.
    int64_t RetryAfterSeconds() const;
    // Content-Length of the response, or -1 when it has none (for instance chunked).
    int64_t ContentLength() const;

    // Copies at most capacity body bytes; count 0 means the body has ended. False with the
    // libcurl code in LastError() when the transfer failed (reset, time-out, stop).
    bool Read(void* buffer, uint32_t capacity, uint32_t& count);
    // After Read gave 0: whether every announced byte arrived (false for a body cut short).
    bool IsBodyComplete() const;

    // libcurl's own words for the failure in LastError() (its error buffer when it wrote
    // one), for logs and the command line; the user sees only the code.
    std::string ErrorText() const;
    // The final response's status line ("HTTP/1.1 404 Not Found"), empty before one came.
    const std::string& StatusLine() const;

    // While *running is false every wait ends at once with CURLE_ABORTED_BY_CALLBACK.
    void SetStopFlag(const std::atomic<bool>* running);
    // Told, as who, of each connection the requests from now on open (null: no one); watch
    // must outlive them. Not with a hub.
    void SetConnectWatch(IConnectWatch* watch, const void* who);
    // Requests from now on go through hub (null: through this object's own connections),
    // which must outlive them; ends the current request.
    void SetHub(CTransferHub* hub);

    // Microseconds from the start of the last request until its connection could take it
    // (0 when it never could: the connect or the TLS handshake failed or was cut short).
    int64_t ConnectMicros() const;
    // Microseconds from the start of the last request until its answer's first byte (0: no
    // answer came).
    int64_t AnswerMicros() const;

    // The last failure: a libcurl code (Curl), or no failure.
    TransferError LastError() const;
    // Records a libcurl code as the last failure.
    void SetLastError(uint32_t code);
    // The system's error code behind the last failed transfer when libcurl kept one (errno
    // of a connection reset during the TLS handshake, which libcurl reports as a handshake
    // failure), else 0.
    int LastOsError() const;
    // Off for callers that log a failed read in their own line.
    void SetLogReadErrors(bool log);
    // On: requests accept the content encodings libcurl decodes, and the body is read
    // decoded, its length unknown when it came encoded. Off (the default): identity only.
    void SetDecodeContent(bool decode);

private:
    // libcurl's handles and the request's state (wininet.cpp).
    class Impl;
    std::unique_ptr<Impl> m_p;
};
