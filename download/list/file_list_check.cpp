/*
 * Checks a parsed CFileList before it is used. The checks cover the URL and mirror addresses, the
 * optional piece-map members, and each counted entry's name, checksum, path length and clashes
 * with other entries. The first problem found is reported as one log line. Describe builds that
 * line, cutting the name short and escaping controls and bidirectional marks. FoldCase upper-cases
 * names so that two entries a case-insensitive file system would treat as one file are refused.
 * Only the first TotalCount entries are checked and summed, the same entries EffectiveTotalSize
 * adds up.
 */
#include "download/list/file_list_check.h"

#include <limits.h>
#include <locale.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <limits>
#include <unordered_map>

#include "download/list/file_url.h"
#include "download/list/piece_map.h"
#include "platform/utf8.h"

namespace {

bool IsForbiddenCharacter(char32_t cp);

// Exactly digits hex digits, the letters from ten ('A' or 'a') on: one case only.
bool IsHexText(const std::string& text, size_t digits, char ten) {
    // The letter range runs from ten up to ten + 5, so passing 'A' accepts A–F and rejects a–f.
    return text.size() == digits && std::all_of(text.begin(), text.end(), [ten](char c) {
               return (c >= '0' && c <= '9') || (c >= ten && c < ten + 6);
           });
}

// "label \"text\": what".
std::string Describe(const std::string& label, const std::string& name, const std::string& what) {
    // Cut between characters, and controls and overrides shown as escapes: the log line
    // must read as what it is.
    const std::string cut = name.substr(0, Utf8CutLength(name.data(), name.size(), 200));
    std::string shown;
    const auto* s = reinterpret_cast<const unsigned char*>(cut.data());
    for (size_t i = 0; i < cut.size();) {
        char32_t cp = 0;
        size_t used = 0;
        const bool decoded = DecodeUtf8Char(s + i, cut.size() - i, cp, used);
        if (decoded && cp != '\\' && IsForbiddenCharacter(cp)) {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, cp < 0x80 ? "\\x%02X" : "\\u%04X",
                          static_cast<unsigned>(cp));
            shown += escaped;
        } else {
            shown.append(cut, i, used);
        }
        i += used;
    }
    return label + " \"" + shown + "\": " + what;
}

std::string Describe(int index, const std::string& name, const std::string& what) {
    // An index of -1 labels the text "URL"; index 3 gives "entry 3 \"name\": what".
    return Describe(index < 0 ? std::string("URL") : "entry " + std::to_string(index), name, what);
}

// C0 and C1 controls, and the bidirectional overrides and isolates, which can make a name
// read as another one in the log or on screen.
bool IsForbiddenCharacter(char32_t cp) {
    return cp < 0x20 || cp == 0x7F || cp == '\\' || (cp >= 0x80 && cp <= 0x9F) ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// This is plain UTF-8 encoding in one to four bytes; for example, U+00E9 becomes 0xC3 0xA9.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The name as a case-insensitive file system compares it: each character upper-cased by
// Unicode's simple mapping (as exFAT's and NTFS's up-case tables do).
std::string FoldCase(const std::string& name) {
    // The locale is built once. If it cannot be made, non-ASCII characters pass through unfolded.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    std::string out;
    out.reserve(name.size());
    const auto* s = reinterpret_cast<const unsigned char*>(name.data());
    for (size_t i = 0; i < name.size();) {
        char32_t cp = 0;
        size_t used = 0;
        // ASCII is folded by hand (a–z minus 32), and bytes that do not decode are copied
        // unchanged.
        if (!DecodeUtf8Char(s + i, name.size() - i, cp, used) || cp < 0x80) {
            out.push_back(static_cast<char>(s[i] >= 'a' && s[i] <= 'z' ? s[i] - 32 : s[i]));
            i += used;
            continue;
        }
        if (utf8 != nullptr) {
            cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
        }
        AppendUtf8(out, cp);
        i += used;
    }
    return out;
}

}  // namespace

std::string DescribeEntry(int index, const std::string& name, const std::string& what) {
    return Describe(index, name, what);
}

bool IsHttpUrl(const std::string& url) {
    const UrlScheme scheme = SchemeOf(url);
    if (scheme == UrlScheme::Other) {
        return false;
    }
    const size_t colon = scheme == UrlScheme::Https ? 5 : 4;
    if (url.compare(colon, 3, "://") != 0) {
        return false;
    }
    const size_t host = colon + 3;
    if (host >= url.size() || url[host] == '/' || url[host] == '?' || url[host] == '#') {
        return false;
    }
    // Any space, control or DEL byte anywhere in the address refuses it.
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

uint64_t EffectiveTotalSize(const CFileList& list) {
    uint64_t sum = 0;
    // A negative TotalCount counts no entries. If the sum would overflow, the list's own TotalSize
    // is returned instead.
    const size_t count =
        std::min(list.FileList.size(), static_cast<size_t>(std::max(list.TotalCount, 0)));
    for (size_t i = 0; i < count; ++i) {
        if (list.FileList[i].Size > std::numeric_limits<uint64_t>::max() - sum) {
            return list.TotalSize;
        }
        sum += list.FileList[i].Size;
    }
    return sum;
}

bool IsSafeRelativeName(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.back() == '/') {
        return false;
    }
    // "C:..." would name a drive where the files are also served to Windows clients.
    if (name.size() >= 2 && name[1] == ':') {
        return false;
    }
    size_t start = 0;
    // Each part between slashes is checked. "a//b" fails on its empty part; a trailing slash has
    // already been refused above.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        const std::string_view part(name.data() + start, end - start);
        if (part.empty() || part == "." || part == ".." || part.size() > 255) {
            return false;
        }
        for (size_t i = 0; i < part.size();) {
            const auto* at = reinterpret_cast<const unsigned char*>(part.data()) + i;
            char32_t cp = 0;
            size_t used = 0;
            // Bytes that are not UTF-8 are taken as they are, as the file system does.
            if (!DecodeUtf8Char(at, part.size() - i, cp, used)) {
                cp = *at;
                used = 1;
                // A stray byte of 0x80 or above is skipped, while an undecodable ASCII byte is
                // still tested.
                if (cp >= 0x80) {
                    i += used;
                    continue;
                }
            }
            if (IsForbiddenCharacter(cp)) {
                return false;
            }
            i += used;
        }
        start = end + 1;
    }
    return true;
}

bool IsValidChecksumText(const std::string& checksum) {
    return IsHexText(checksum, 32, 'A');
}

namespace {

// What is wrong with the list's piece members, or nothing: they come as a set of three.
std::string PiecesProblem(const CFileList& list) {
    // The checks run in a fixed order and only the first failure is reported.
    if (!IsValidPieceSize(list.PieceSize)) {
        return "PieceSize " + std::to_string(list.PieceSize) + " is not a multiple of " +
               std::to_string(PIECE_SIZE_STEP) + " from " + std::to_string(MIN_PIECE_SIZE) +
               " to " + std::to_string(MAX_PIECE_SIZE);
    }
    if (!IsSafeRelativeName(list.PieceMap)) {
        return Describe("PieceMap", list.PieceMap, "unsafe name");
    }
    if (!IsHexText(list.PieceMapSHA256, 2 * PIECE_DIGEST_BYTES, 'a')) {
        return "PieceMapSHA256 is not 64 lower-case hex digits";
    }
    // A zero from ExpectedBytes is reported as a map that would exceed MAX_PIECE_MAP_BYTES.
    if (CPieceMap::ExpectedBytes(list) == 0) {
        return "the listed files need a piece map over " + std::to_string(MAX_PIECE_MAP_BYTES) +
               " bytes";
    }
    return {};
}

}  // namespace

bool ValidateFileList(const CFileList& list, std::string* problem,
                      const std::string* installFolder) {
    auto fail = [problem](std::string text) {
        if (problem != nullptr) {
            *problem = std::move(text);
        }
        return false;
    };
    // Requiring TotalCount to be at most the list's size keeps every index below within FileList;
    // entries past TotalCount are ignored.
    if (list.TotalCount < 0 || static_cast<size_t>(list.TotalCount) > list.FileList.size()) {
        return fail("TotalCount " + std::to_string(list.TotalCount) + " for " +
                    std::to_string(list.FileList.size()) + " entries");
    }
    // A list with no counted files needs no URL, but every mirror must still be an address.
    if (list.TotalCount > 0 && !IsHttpUrl(list.URL)) {
        return fail(Describe(-1, list.URL, "URL is not an absolute http or https address"));
    }
    // Every mirror stands in for URL, files or not.
    for (size_t i = 0; i < list.Mirrors.size(); ++i) {
        if (!IsHttpUrl(list.Mirrors[i])) {
            return fail(Describe("Mirrors[" + std::to_string(i) + "]", list.Mirrors[i],
                                 "not an absolute http or https address"));
        }
    }
    // Setting any one of the three piece members requires all three to be valid.
    if (list.PieceSize != 0 || !list.PieceMap.empty() || !list.PieceMapSHA256.empty()) {
        if (const std::string why = PiecesProblem(list); !why.empty()) {
            return fail(why);
        }
    }
    // Folded names of files and of the folders they make, with the entry that made each.
    std::unordered_map<std::string, int> files;
    std::unordered_map<std::string, int> folders;
    files.reserve(static_cast<size_t>(list.TotalCount));
    uint64_t sum = 0;
    for (int i = 0; i < list.TotalCount; ++i) {
        const FileEntry& entry = list.FileList[static_cast<size_t>(i)];
        if (!IsSafeRelativeName(entry.Name)) {
            return fail(Describe(i, entry.Name, "unsafe name"));
        }
        if (!IsValidChecksumText(entry.CheckSum)) {
            return fail(Describe(i, entry.Name, "checksum is not 32 upper-case hex digits"));
        }
        // The install folder, a slash, the name and a terminating zero must fit in PATH_MAX.
        if (installFolder != nullptr &&
            installFolder->size() + 1 + entry.Name.size() + 1 > static_cast<size_t>(PATH_MAX)) {
            return fail(Describe(i, entry.Name, "path too long in the install folder"));
        }
        const std::string folded = FoldCase(entry.Name);
        // If emplace fails, an earlier entry folds to the same key. Identical spelling is reported
        // as a duplicate, and otherwise as a clash when case is ignored.
        if (const auto [at, added] = files.emplace(folded, i); !added) {
            const std::string& other = list.FileList[static_cast<size_t>(at->second)].Name;
            return fail(Describe(i, entry.Name,
                                 other == entry.Name
                                     ? "listed twice"
                                     : "same name as \"" + other + "\" where case is ignored"));
        }
        // Order does not matter. With "Data/x" first, the later "data" finds "DATA" in folders;
        // with "data" first, "Data/x" finds "DATA" in files at the loop below.
        if (const auto at = folders.find(folded); at != folders.end()) {
            return fail(Describe(i, entry.Name,
                                 "is also a folder of \"" +
                                     list.FileList[static_cast<size_t>(at->second)].Name + "\""));
        }
        for (size_t slash = folded.find('/'); slash != std::string::npos;
             slash = folded.find('/', slash + 1)) {
            const std::string folder = folded.substr(0, slash);
            if (const auto at = files.find(folder); at != files.end()) {
                return fail(Describe(i, entry.Name,
                                     "needs \"" +
                                         list.FileList[static_cast<size_t>(at->second)].Name +
                                         "\" as a folder, which is a file"));
            }
            folders.emplace(folder, i);
        }
        // Sizes are summed only to refuse a list whose total cannot fit in 64 bits.
        if (entry.Size > std::numeric_limits<uint64_t>::max() - sum) {
            return fail(Describe(i, entry.Name, "sizes overflow"));
        }
        sum += entry.Size;
    }
    // TotalSize is not checked: the free-space checks count the missing bytes, and the labels
    // and the total bar go by the sum of the sizes (see EffectiveTotalSize).
    return true;
}
