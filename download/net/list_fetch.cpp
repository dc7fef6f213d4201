/*
 * Fetches the file list, its signature and the piece map as whole documents, each into a string
 * held under its own bound, and reads the list's text. DownloadWhole opens a GET with content
 * decoding on and no length required, ReadWholeBody collects the body, and the request is closed
 * whatever the outcome. A failure returns the libcurl code or the HTTP status and logs one line.
 * ReadFileListText parses the list, stops at a version other than this installer's, and otherwise
 * validates the entries.
 */
#include "download/net/list_fetch.h"

#include <curl/curl.h>

#include <cstdlib>

#include "download/list/file_list_check.h"
#include "download/list/file_list_text.h"
#include "download/net/http_client.h"
#include "download/signature/minisign.h"
#include "platform/build_info.h"
#include "platform/log.h"

std::string GetFileListUrl() {
    // A set, non-empty environment variable overrides the built-in URL.
    const char* url = std::getenv("QUELLBRIDGER_FILE_LIST_URL");
    return url != nullptr && *url != '\0' ? url : QB_FILE_LIST_URL;
}

namespace {

// Returns 0, or a libcurl code with its reason in detail.
uint32_t ReadWholeBody(CHttpClient& client, uint64_t length, size_t bound, std::string& text,
                       std::string& detail) {
    // Without a length (chunked, or HTTP/2) the body is read to its end, within the bound.
    const bool known = length != UINT64_MAX;
    // A declared length over the bound fails before any byte is read.
    if (known && length > bound) {
        detail = std::to_string(length) + " bytes is over the bound of " + std::to_string(bound);
        return CURLE_FILESIZE_EXCEEDED;
    }
    text.clear();
    // Reserves the declared length, or 64 KiB when the length is unknown.
    text.reserve(static_cast<size_t>(known ? length : 64 * 1024));
    while (!known || text.size() < length) {
        const unsigned char* data = nullptr;
        uint32_t got = 0;
        if (!client.Read(CHttpClient::TRANSFER_BUFFER_SIZE, data, got)) {
            detail = client.ReadErrorText();
            // Returns the libcurl code of the failed read.
            return static_cast<uint32_t>(client.LastError().code);
        }
        if (got == 0) {
            // Zero bytes is the body's end. It is accepted only when the length was unknown and
            // CWininet reports the body complete; with a known length, any early end is partial.
            if (!known && client.IsBodyComplete()) {
                return 0;
            }
            detail = "body ended after " + std::to_string(text.size()) + " bytes";
            return CURLE_PARTIAL_FILE;
        }
        // Only an unknown length is checked here, since a known one was already compared with the
        // bound.
        if (!known && text.size() + got > bound) {
            detail = "body is over the bound of " + std::to_string(bound) + " bytes";
            return CURLE_FILESIZE_EXCEEDED;
        }
        text.append(reinterpret_cast<const char*>(data), got);
    }
    // A last read may bring bytes past length. For example, length 100 with two reads of 64 leaves
    // 128, which is cut to 100.
    if (text.size() > length) {
        text.resize(static_cast<size_t>(length));
    }
    return 0;
}

}  // namespace

uint32_t DownloadWhole(CHttpClient& client, const char* what, const std::string& url, size_t bound,
                       std::string& text, const std::atomic<bool>* running, std::string* detail) {
    client.SetStopFlag(running);
    // A list cut short is told by the one line below.
    client.SetLogReadErrors(false);
    // Some servers compress the list whatever is asked; it is read whole and decoded.
    client.SetDecodeContent(true);
    uint64_t length = 0;
    uint32_t error = 0;
    std::string why;
    // lengthOptional is true here, so chunked or close-delimited answers are accepted and bounded
    // by ReadWholeBody.
    if (!client.OpenUrl(url, nullptr, &length, "HttpClient/1.0", true)) {
        // error holds the libcurl code, or the HTTP status for a refused answer.
        error = static_cast<uint32_t>(client.LastError().code);
        why = client.ErrorDetail();
    } else {
        error = ReadWholeBody(client, length, bound, text, why);
        if (error == 0) {
            // The answer's end, read rather than cut off, leaves the connection for the next
            // request.
            const unsigned char* end = nullptr;
            uint32_t more = 0;
            // The result is ignored, because the document is already whole.
            client.Read(1, end, more);
        }
    }
    client.CloseRequest();
    if (detail != nullptr) {
        *detail = error != 0 ? why : std::string();
    }
    if (error != 0) {
        // The partial text is dropped and its memory released.
        text.clear();
        text.shrink_to_fit();
        g_Log.Print(LOG_ERROR, "%s download is failed - (%ld): %s", what, static_cast<long>(error),
                    why.c_str());
        return error;
    }
    g_Log.Print(LOG_INFO, "%s download success", what);
    return 0;
}

namespace {

uint32_t DownloadWhole(const char* what, const std::string& url, size_t bound, std::string& text,
                       const HttpTimeouts& timeouts, const std::atomic<bool>* running,
                       std::string* detail) {
    // Each call builds a client of its own with the given timeouts.
    CHttpClient client(timeouts);
    return DownloadWhole(client, what, url, bound, text, running, detail);
}

}  // namespace

uint32_t DownloadFileListText(const std::string& url, std::string& text,
                              const HttpTimeouts& timeouts, const std::atomic<bool>* running,
                              std::string* detail) {
    return DownloadWhole("file list", url, MAX_FILE_LIST_BYTES, text, timeouts, running, detail);
}

uint32_t DownloadListSignatureText(const std::string& url, std::string& text,
                                   const HttpTimeouts& timeouts, const std::atomic<bool>* running,
                                   std::string* detail) {
    return DownloadWhole("file list signature", url, MAX_MINISIGN_FILE_BYTES, text, timeouts,
                         running, detail);
}

uint32_t DownloadPieceMapText(const std::string& url, uint64_t bound, std::string& text,
                              const HttpTimeouts& timeouts, const std::atomic<bool>* running,
                              std::string* detail) {
    return DownloadWhole("piece map", url, static_cast<size_t>(bound), text, timeouts, running,
                         detail);
}

bool ReadFileListText(const std::string& text, CFileList& list, std::string* detail) {
    std::string problem;
    // The version comes first: a list for a newer installer is reported as such (by the
    // caller's version check) even when its entries are beyond this one.
    if (!ReadFileListDocument(text, list, INSTALLER_VERSION, &problem)) {
        // An empty problem means the parser gave no reason, and it is reported as malformed JSON.
        if (problem.empty()) {
            g_Log.Print(LOG_ERROR, "file list deserialize is failed");
            problem = "not a well-formed JSON document";
        } else {
            g_Log.Print(LOG_ERROR, "invalid file list - %s", problem.c_str());
        }
        if (detail != nullptr) {
            *detail = problem;
        }
        return false;
    }
    // A list of another version returns true without validation; IsInstallerVersion is where it is
    // refused.
    if (list.Version != INSTALLER_VERSION) {
        // Read as far as this version can tell: the caller's version check says the rest.
        g_Log.Print(LOG_INFO, "file list deserialize success");
        return true;
    }
    if (!ValidateFileList(list, &problem)) {
        g_Log.Print(LOG_ERROR, "invalid file list - %s", problem.c_str());
        if (detail != nullptr) {
            *detail = problem;
        }
        return false;
    }
    // A publisher's stale TotalSize is no reason to refuse the list: the sum is what counts.
    if (const uint64_t total = EffectiveTotalSize(list); total != list.TotalSize) {
        g_Log.Print(LOG_WARNING,
                    "file list TotalSize %llu is %s than its files need (%llu): going by %llu",
                    static_cast<unsigned long long>(list.TotalSize),
                    total < list.TotalSize ? "more" : "less",
                    static_cast<unsigned long long>(total), static_cast<unsigned long long>(total));
    }
    g_Log.Print(LOG_INFO, "file list deserialize success");
    return true;
}

bool IsInstallerVersion(const CFileList& list) {
    if (list.Version == INSTALLER_VERSION) {
        return true;
    }
    g_Log.Print(LOG_ERROR, "version is not same so you need re-download on homepage");
    return false;
}
