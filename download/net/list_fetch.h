// Fetching, reading and checking the file list at session start (window or command line).
// Thread: the caller's; each call uses its own HTTP client, or the one it is given.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "download/list/file_list.h"
#include "download/net/http_timeouts.h"

class CHttpClient;

// The built-in address, or QUELLBRIDGER_FILE_LIST_URL when that is set and not empty.
std::string GetFileListUrl();

// The whole body of url, with or without a Content-Length, 0 on success; else the HTTP
// status or libcurl code (a body that ends early gives CURLE_PARTIAL_FILE, one over the
// bound CURLE_FILESIZE_EXCEEDED, a stop CURLE_ABORTED_BY_CALLBACK) and, in *detail when
// given, what went wrong in words. Logs "file list download success" or "file list download
// is failed - (code): detail". While *running (when given) is false every wait ends at once.
uint32_t DownloadFileListText(const std::string& url, std::string& text,
                              const HttpTimeouts& timeouts = HttpTimeouts{},
                              const std::atomic<bool>* running = nullptr,
                              std::string* detail = nullptr);

// The detached signature at url (the list's address with ".minisig"), as the list is fetched
// but bound to MAX_MINISIGN_FILE_BYTES; logs "file list signature download success" or
// "file list signature download is failed - (code): detail".
uint32_t DownloadListSignatureText(const std::string& url, std::string& text,
                                   const HttpTimeouts& timeouts = HttpTimeouts{},
                                   const std::atomic<bool>* running = nullptr,
                                   std::string* detail = nullptr);

// The whole body of url within bound over client, which keeps its connection for the next
// request; what is fetched ("file list", "piece map") names it in the log lines above.
uint32_t DownloadWhole(CHttpClient& client, const char* what, const std::string& url, size_t bound,
                       std::string& text, const std::atomic<bool>* running,
                       std::string* detail = nullptr);

// The list's piece map at url, as the list is fetched but bound to bound bytes (the size the
// list gives it); logs "piece map download success" or "piece map download is failed - (code):
// detail".
uint32_t DownloadPieceMapText(const std::string& url, uint64_t bound, std::string& text,
                              const HttpTimeouts& timeouts = HttpTimeouts{},
                              const std::atomic<bool>* running = nullptr,
                              std::string* detail = nullptr);

// Reads text into list and checks it; false (message 105) when it is not a usable list, with
// what is wrong in *detail when given (the first offending entry and why). Logs the
// deserialize lines. A list for another installer version is read no further than its
// Version and returns true: the caller's IsInstallerVersion then reports it (message 122),
// whatever its entries hold.
bool ReadFileListText(const std::string& text, CFileList& list, std::string* detail = nullptr);

// False, with its log line, when the list is for another installer version (message 122).
bool IsInstallerVersion(const CFileList& list);
