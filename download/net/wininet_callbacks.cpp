// libcurl's callbacks for the current request: headers, body bytes, progress and the
// connection's socket. Thread: the thread that drives the request (the owner's or the hub's),
// under the request's lock.
#define QB_WININET_UNIT
#include "download/net/wininet_impl.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "platform/utf8.h"

using namespace wininet_detail;

size_t CWininet::Impl::OnBody(char* data, size_t size, size_t count, void* self) {
    auto* me = static_cast<CWininet::Impl*>(self);
    const size_t bytes = size * count;
    std::lock_guard<std::mutex> lock(me->m_lock);
    if (me->m_bTransferDone) {
        // Ended by the stall clock while the hub still had it: nothing more is taken.
        return 0;
    }
    me->m_lastData = std::chrono::steady_clock::now();
    if (me->m_pendingBegin == me->m_pendingEnd) {
        me->m_pendingBegin = me->m_pendingEnd = 0;
    }
    if (bytes > kPendingSize - me->m_pendingEnd && me->m_pendingBegin > 0) {
        std::memmove(me->m_pending.get(), me->m_pending.get() + me->m_pendingBegin,
                     me->m_pendingEnd - me->m_pendingBegin);
        me->m_pendingEnd -= me->m_pendingBegin;
        me->m_pendingBegin = 0;
    }
    if (bytes > kPendingSize - me->m_pendingEnd) {
        // libcurl keeps the bytes and hands them over again after the pause ends.
        me->m_bPaused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    std::memcpy(me->m_pending.get() + me->m_pendingEnd, data, bytes);
    me->m_pendingEnd += bytes;
    me->m_news.notify_all();
    return bytes;
}

size_t CWininet::Impl::OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* me = static_cast<CWininet::Impl*>(self);
    const size_t bytes = size * count;
    std::lock_guard<std::mutex> lock(me->m_lock);
    me->m_lastData = std::chrono::steady_clock::now();
    if (me->m_bHeadersDone) {
        // Trailers after the body: what the final headers said stands.
        return bytes;
    }
    std::string_view line(data, bytes);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        // A new response block: after a redirect or an interim 1xx answer.
        const size_t space = line.find(' ');
        me->m_nBlockStatus =
            space == std::string_view::npos
                ? 0
                : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
        me->m_bBlockHasLocation = false;
        me->m_bBlockChunked = false;
        me->m_bBlockEncoded = false;
        me->m_strBlockStatusLine.assign(
            line.substr(0, Utf8CutLength(line.data(), line.size(), 200)));
    } else if (line.empty()) {
        const long status = me->m_nBlockStatus;
        const bool interim = status >= 100 && status < 200;
        const bool followed = IsRedirect(status) && me->m_bBlockHasLocation;
        if (!interim && !followed) {
            me->m_bHeadersDone = true;
            me->m_bChunked = me->m_bBlockChunked;
            me->m_bEncoded = me->m_bBlockEncoded;
            me->m_strStatusLine = me->m_strBlockStatusLine;
            me->m_news.notify_all();
        }
    } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
        me->m_bBlockHasLocation = true;
    } else if (line.size() > 18 && strncasecmp(line.data(), "transfer-encoding:", 18) == 0) {
        // Chunked framing means the length is not known up front, whatever else is sent.
        std::string value(line.substr(18));
        for (char& c : value) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (value.find("chunked") != std::string::npos) {
            me->m_bBlockChunked = true;
        }
    } else if (line.size() > 17 && strncasecmp(line.data(), "content-encoding:", 17) == 0) {
        std::string_view value = line.substr(17);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        me->m_bBlockEncoded = !value.empty() && strncasecmp(value.data(), "identity", 8) != 0;
    }
    return bytes;
}

int CWininet::Impl::OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<CWininet::Impl*>(self)->StopRequested() ? 1 : 0;
}

// Called for each socket libcurl opens for a new connection, before its connect.
int CWininet::Impl::OnSocket(void* self, curl_socket_t, curlsocktype purpose) {
    auto* me = static_cast<CWininet::Impl*>(self);
    if (purpose == CURLSOCKTYPE_IPCXN && me->m_pWatch != nullptr && !me->m_bConnecting) {
        me->m_bConnecting = true;
        me->m_pWatch->ConnectBegun(me->m_pWatchWho);
    }
    return CURL_SOCKOPT_OK;
}

// Called once a connection is up and the request is about to go out (again per redirect):
// the connect time-out covers what came before.
int CWininet::Impl::OnRequestReady(void* self, char*, char*, int, int) {
    auto* me = static_cast<CWininet::Impl*>(self);
    me->EndConnect(true);
    std::lock_guard<std::mutex> lock(me->m_lock);
    me->m_bRequestSent = true;
    me->m_lastData = std::chrono::steady_clock::now();
    return CURL_PREREQFUNC_OK;
}

bool CWininet::Impl::Stalled() const {
    return m_bRequestSent && !m_bPaused && m_stallLimit.count() > 0 &&
           std::chrono::steady_clock::now() - m_lastData >= m_stallLimit;
}
