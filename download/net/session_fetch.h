// The requests of a session's start (the list, its signature, its piece map) over one kept
// connection: after the first, each saves the round trips of opening a new one.
// Thread: any; the requests are made one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "download/net/http_timeouts.h"

class CHttpClient;

class CSessionFetch {
public:
    CSessionFetch();
    ~CSessionFetch();
    CSessionFetch(const CSessionFetch&) = delete;
    CSessionFetch& operator=(const CSessionFetch&) = delete;

    // As DownloadFileListText, DownloadListSignatureText and DownloadPieceMapText.
    uint32_t FileList(const std::string& url, std::string& text, const HttpTimeouts& timeouts,
                      const std::atomic<bool>* running, std::string* detail);
    // How long the last list fetched took to begin its answer, in milliseconds (0 while none
    // came): how far its server is, before any file is asked for.
    uint32_t ListAnswerMs() const { return m_nListAnswerMs.load(); }
    uint32_t Signature(const std::string& url, std::string& text, const HttpTimeouts& timeouts,
                       const std::atomic<bool>* running, std::string* detail);
    uint32_t PieceMap(const std::string& url, uint64_t bound, std::string& text,
                      const HttpTimeouts& timeouts, const std::atomic<bool>* running,
                      std::string* detail);

private:
    uint32_t Fetch(const char* what, const std::string& url, size_t bound, std::string& text,
                   const HttpTimeouts& timeouts, const std::atomic<bool>* running,
                   std::string* detail, bool list = false);

    std::mutex m_lock;
    std::unique_ptr<CHttpClient> m_pClient;  // made again when the timeouts change
    HttpTimeouts m_timeouts;
    std::atomic<uint32_t> m_nListAnswerMs{0};
};
