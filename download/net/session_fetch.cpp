/*
 * Runs a session's start-up fetches over one HTTP client kept between calls, so the list, its
 * signature and its piece map can reuse one connection. Each public call only picks a label and a
 * size bound for Fetch, and only the list fetch records how soon the server began to answer.
 */
#include "download/net/session_fetch.h"

#include "download/list/file_list.h"
#include "download/net/http_client.h"
#include "download/net/list_fetch.h"
#include "download/signature/minisign.h"

CSessionFetch::CSessionFetch() = default;

CSessionFetch::~CSessionFetch() = default;

uint32_t CSessionFetch::FileList(const std::string& url, std::string& text,
                                 const HttpTimeouts& timeouts, const std::atomic<bool>* running,
                                 std::string* detail) {
    return Fetch("file list", url, MAX_FILE_LIST_BYTES, text, timeouts, running, detail, true);
}

uint32_t CSessionFetch::Signature(const std::string& url, std::string& text,
                                  const HttpTimeouts& timeouts, const std::atomic<bool>* running,
                                  std::string* detail) {
    return Fetch("file list signature", url, MAX_MINISIGN_FILE_BYTES, text, timeouts, running,
                 detail);
}

uint32_t CSessionFetch::PieceMap(const std::string& url, uint64_t bound, std::string& text,
                                 const HttpTimeouts& timeouts, const std::atomic<bool>* running,
                                 std::string* detail) {
    return Fetch("piece map", url, static_cast<size_t>(bound), text, timeouts, running, detail);
}

uint32_t CSessionFetch::Fetch(const char* what, const std::string& url, size_t bound,
                              std::string& text, const HttpTimeouts& timeouts,
                              const std::atomic<bool>* running, std::string* detail, bool list) {
    // Held for the whole request, so calls from several threads run one after another on the one
    // client.
    std::lock_guard<std::mutex> lock(m_lock);
    // A client made under other connect or stall limits is replaced, and its kept connection goes
    // with it.
    if (!m_pClient || m_timeouts.connectMs != timeouts.connectMs ||
        m_timeouts.stallSeconds != timeouts.stallSeconds) {
        m_pClient = std::make_unique<CHttpClient>(timeouts);
        m_timeouts = timeouts;
    }
    const uint32_t error = DownloadWhole(*m_pClient, what, url, bound, text, running, detail);
    if (list) {
        // Rounded up to whole milliseconds: 1500 µs gives 2 ms and 1000 µs gives 1 ms; a failed
        // fetch stores 0.
        m_nListAnswerMs.store(
            error == 0 ? static_cast<uint32_t>((m_pClient->AnswerMicros() + 999) / 1000) : 0);
    }
    // Leaves no pointer to the caller's stop flag on the kept client once the call returns.
    m_pClient->SetStopFlag(nullptr);
    return error;
}
