/*
 * Keeps one text file that holds the newest signature timestamp accepted for each key id and
 * address, so that an older signed list can be turned away. Newest scans the whole file for the
 * largest matching timestamp. Record reads the file, drops lines that cannot be parsed or are
 * unfinished, folds every matching line into one new last line and writes the result back with an
 * atomic replace.
 */
#include "download/signature/list_history.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "platform/atomic_file.h"
#include "platform/file_io.h"
#include "platform/shell_folder.h"

namespace {

// Views into the file text being scanned, valid only while that string lives.
struct Line {
    std::string_view keyId;
    int64_t timestamp = 0;
    std::string_view url;
};

// Flags bytes below 0x20 and DEL, because a newline in an address or key id would split its record
// across lines.
bool HasControl(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// One "KEYID TIMESTAMP ADDRESS" line; false for anything else.
bool ParseLine(std::string_view text, Line& line) {
    // Needs a non-empty key id before the first blank, a non-empty run of digits between the two
    // blanks and a non-empty address after them. The address keeps any later blanks, so "K1 1000 a
    // b" gives key K1, timestamp 1000 and address "a b".
    const size_t first = text.find(' ');
    const size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
    if (second == std::string_view::npos || first == 0 || second == first + 1 ||
        second + 1 >= text.size() || second - first - 1 > 19) {
        return false;
    }
    // At most 19 digits cannot overflow uint64_t, so only the int64_t range needs checking after
    // the loop.
    uint64_t number = 0;
    for (const char c : text.substr(first + 1, second - first - 1)) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    if (number > static_cast<uint64_t>(INT64_MAX)) {
        return false;
    }
    line.keyId = text.substr(0, first);
    line.timestamp = static_cast<int64_t>(number);
    line.url = text.substr(second + 1);
    return true;
}

}  // namespace

std::string CListHistory::DefaultPath() {
    std::string base;
    if (!GetShellFolderPath(SHELL_FOLDER_APPDATA, base)) {
        return {};
    }
    return base + "/Quellbridger/signed-lists";
}

std::optional<int64_t> CListHistory::Newest(const std::string& url,
                                            const std::string& keyId) const {
    std::string text;
    // A missing or unreadable file reads as no record.
    if (m_strPath.empty() || ReadSmallFile(m_strPath, MAX_FILE_BYTES, text) != 0) {
        return std::nullopt;
    }
    std::optional<int64_t> newest;
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        // A line without its end was never written whole.
        if (end == std::string_view::npos) {
            break;
        }
        Line line;
        // Several lines may match, and the largest timestamp wins.
        if (ParseLine(rest.substr(0, end), line) && line.keyId == keyId && line.url == url &&
            (!newest || line.timestamp > *newest)) {
            newest = line.timestamp;
        }
        rest.remove_prefix(end + 1);
    }
    return newest;
}

int CListHistory::Record(const std::string& url, const std::string& keyId,
                         int64_t timestamp) const {
    if (m_strPath.empty() || url.empty() || keyId.empty() || HasControl(url) || HasControl(keyId) ||
        keyId.find(' ') != std::string::npos || timestamp < 0) {
        return EINVAL;
    }
    std::string text;
    // A missing file starts an empty history; any other read failure leaves the file as it was.
    if (const int error = ReadSmallFile(m_strPath, MAX_FILE_BYTES, text);
        error != 0 && error != ENOENT) {
        return error;
    }
    const size_t slash = m_strPath.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        // The state folder of a new account may not be there yet; its parents are the user's.
        const std::string folder = m_strPath.substr(0, slash);
        // Makes each prefix up to a slash in turn, starting past the leading slash so the root is
        // skipped. Failures, such as for folders that already exist, are ignored and only the
        // write's result counts.
        for (size_t at = folder.find('/', 1); at != std::string::npos;
             at = folder.find('/', at + 1)) {
            ::mkdir(folder.substr(0, at).c_str(), 0700);
        }
        ::mkdir(folder.c_str(), 0700);
    }
    std::string out;
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        if (end == std::string_view::npos) {
            break;
        }
        const std::string_view raw = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        Line line;
        if (!ParseLine(raw, line)) {
            continue;
        }
        // Matching lines are dropped and their timestamps folded in, so the recorded time never
        // goes down: recording 1500 over 2000 writes 2000 again.
        if (line.keyId == keyId && line.url == url) {
            timestamp = std::max(timestamp, line.timestamp);
            continue;
        }
        out.append(raw).push_back('\n');
    }
    out += keyId + " " + std::to_string(timestamp) + " " + url + "\n";
    // Checked before writing, so a history that would grow past the limit is left untouched.
    if (out.size() > MAX_FILE_BYTES) {
        return EFBIG;
    }
    // Not flushed: a record lost to a power cut only lets the list taken before it in again,
    // and a flush would cost every run with a new list a journal commit or two.
    return WriteFileAtomically(m_strPath, out, 0600, false);
}
