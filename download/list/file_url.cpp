/*
 * Builds a listed file's address by appending its name, percent-encoded byte by byte, to the
 * list's base, and tells an address's scheme by its prefix.
 */
#include "download/list/file_url.h"

#include <strings.h>

namespace {

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string MakeFileUrl(const std::string& base, const std::string& name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url;
    url.reserve(base.size() + name.size() * 3);
    url = base;
    for (unsigned char c : name) {
        // Unreserved bytes and '/' are copied as they are, so the name's folders stay path
        // segments.
        if (IsUnreserved(c) || c == '/') {
            url.push_back(static_cast<char>(c));
        } else {
            url.push_back('%');
            // The high nibble comes first, in upper case: a space (0x20) becomes "%20".
            url.push_back(kHex[c >> 4]);
            url.push_back(kHex[c & 0x0F]);
        }
    }
    return url;
}

UrlScheme SchemeOf(const std::string& url) {
    if (strncasecmp(url.c_str(), "https:", 6) == 0) {
        return UrlScheme::Https;
    }
    if (strncasecmp(url.c_str(), "http:", 5) == 0) {
        return UrlScheme::Http;
    }
    return UrlScheme::Other;
}
