/*
 * Reads minisign public key and signature files strictly, and checks a signature with OpenSSL.
 * SplitLines cuts the text into lines and refuses control bytes and empty lines, and FileLines
 * checks the line count and the untrusted first line. DecodeBase64 accepts only the one canonical
 * spelling of exactly the expected number of bytes. The two parsers then check the two-byte
 * algorithm tag and fill the caller's struct only once every check has passed. VerifyMinisign
 * compares key ids, then checks the Ed25519 signature over the data or over its BLAKE2b-512, then
 * the global signature over the signature bytes and the trusted comment.
 */
#include "download/signature/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// A null problem means the caller does not want the reason, so the text is dropped.
void Fail(std::string* problem, std::string text) {
    if (problem != nullptr) {
        *problem = std::move(text);
    }
}

// The value of one base64 digit, or -1.
int Base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Exactly out.size() bytes from canonical base64 (padded, no spaces, unused bits zero), so
// that one signature has one spelling.
bool DecodeBase64(std::string_view text, uint8_t* out, size_t size) {
    // Only the padded length is accepted: 42 bytes need (44 / 3) * 4 = 56 characters, 64 bytes
    // need 88, and 74 bytes need 100.
    if (text.size() != (size + 2) / 3 * 4) {
        return false;
    }
    // The number of '=' in the last group: 64 % 3 = 1 gives 2, 74 % 3 = 2 gives 1, and 42 gives 0.
    const size_t padding = size % 3 == 0 ? 0 : 3 - size % 3;
    size_t written = 0;
    for (size_t i = 0; i < text.size(); i += 4) {
        uint32_t group = 0;
        const bool last = i + 4 == text.size();
        const size_t digits = last ? 4 - padding : 4;
        for (size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            if (j >= digits) {
                if (c != '=') {
                    return false;
                }
                // A padding position still shifts the group, so the digits keep their places in
                // the 24 bits.
                group <<= 6;
                continue;
            }
            const int value = Base64Digit(c);
            if (value < 0) {
                return false;
            }
            group = group << 6 | static_cast<uint32_t>(value);
        }
        // A group of 4 digits gives 3 bytes, and 3 digits give 2. With 2 digits, group is d1<<18 |
        // d2<<12, and the mask for 1 byte is 0xFFFF, so the low 4 bits of d2 must be zero.
        const size_t bytes = digits - 1;
        // Bits below the last byte must be zero.
        if (bytes < 3 && (group & ((1u << (8 * (3 - bytes))) - 1)) != 0) {
            return false;
        }
        for (size_t j = 0; j < bytes; ++j) {
            // The shifts 16, 8 and 0 take the bytes most significant first.
            out[written++] = static_cast<uint8_t>(group >> (16 - 8 * j));
        }
    }
    return written == size;
}

// The lines of a small text file: LF or CR LF ends, the last one optional; nullopt for a file
// that is too long, holds NUL or control bytes (a tab in comments aside) or empty lines.
std::optional<std::vector<std::string_view>> SplitLines(std::string_view text,
                                                        std::string* problem) {
    // Refused here, before the loop, because an empty text would otherwise give zero lines and no
    // reason.
    if (text.empty()) {
        Fail(problem, "empty");
        return std::nullopt;
    }
    if (text.size() > MAX_MINISIGN_FILE_BYTES) {
        Fail(problem, "longer than " + std::to_string(MAX_MINISIGN_FILE_BYTES) + " bytes");
        return std::nullopt;
    }
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        // Only one CR right before the LF is removed, so a CR anywhere else counts as a control
        // byte below.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        for (const char c : line) {
            const auto byte = static_cast<unsigned char>(c);
            // Tab passes here on any line. On a base64 line, DecodeBase64 then refuses it as a
            // non-digit.
            if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
                Fail(problem, "control character in line " + std::to_string(lines.size() + 1));
                return std::nullopt;
            }
        }
        if (line.empty()) {
            Fail(problem, "empty line " + std::to_string(lines.size() + 1));
            return std::nullopt;
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

bool IsUntrustedComment(std::string_view line) {
    // substr clamps at the line's end, so a line shorter than the prefix just does not match.
    return line.substr(0, kUntrustedPrefix.size()) == kUntrustedPrefix;
}

// The lines of a key or signature file of count lines, the first an untrusted comment.
std::optional<std::vector<std::string_view>> FileLines(std::string_view text, size_t count,
                                                       const char* what, std::string* problem) {
    auto lines = SplitLines(text, problem);
    if (!lines) {
        return std::nullopt;
    }
    if (lines->size() != count) {
        Fail(problem, std::string(what) + " has " + std::to_string(count) + " lines, not " +
                          std::to_string(lines->size()));
        return std::nullopt;
    }
    if (!IsUntrustedComment((*lines)[0])) {
        Fail(problem, "the first line is not an untrusted comment");
        return std::nullopt;
    }
    return lines;
}

// The deleters free the OpenSSL objects on every return path of Ed25519Verify.
struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// An Ed25519 key takes no separate digest, so the md is null and EVP_DigestVerify works on the
// whole message in one call. A failure to build the key or the context returns false, the same as
// a signature that does not verify.
bool Ed25519Verify(const std::array<uint8_t, 32>& key, const std::array<uint8_t, 64>& signature,
                   const void* data, size_t size) {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            static_cast<const unsigned char*>(data), size) == 1;
}

}  // namespace

bool ParseMinisignPublicKey(std::string_view text, MinisignPublicKey& key, std::string* problem) {
    // The second line must decode to 42 bytes: the tag "Ed", the 8-byte key id and the 32-byte
    // key.
    const auto lines = FileLines(text, 2, "a public key", problem);
    if (!lines) {
        return false;
    }
    std::array<uint8_t, 2 + 8 + 32> raw{};
    if (!DecodeBase64((*lines)[1], raw.data(), raw.size())) {
        Fail(problem, "the key is not the base64 of 42 bytes");
        return false;
    }
    // Keys carry only the "Ed" tag, while signatures may also be "ED".
    if (raw[0] != 'E' || raw[1] != 'd') {
        Fail(problem, "not an Ed25519 key");
        return false;
    }
    // key is written only here, after every check, so on false it is left as it was.
    std::copy(raw.begin() + 2, raw.begin() + 10, key.keyId.begin());
    std::copy(raw.begin() + 10, raw.end(), key.key.begin());
    return true;
}

bool ParseMinisignSignature(std::string_view text, MinisignSignature& signature,
                            std::string* problem) {
    // The second line must decode to 74 bytes: the tag, the 8-byte key id and the 64-byte
    // signature.
    const auto lines = FileLines(text, 4, "a signature", problem);
    if (!lines) {
        return false;
    }
    std::array<uint8_t, 2 + 8 + 64> raw{};
    if (!DecodeBase64((*lines)[1], raw.data(), raw.size())) {
        Fail(problem, "the signature is not the base64 of 74 bytes");
        return false;
    }
    if (raw[0] != 'E' || (raw[1] != 'D' && raw[1] != 'd')) {
        Fail(problem, "not an Ed25519 signature");
        return false;
    }
    // Everything after the prefix is kept as it stands, tabs included, because the global
    // signature covers those exact bytes.
    const std::string_view trusted = (*lines)[2];
    if (trusted.substr(0, kTrustedPrefix.size()) != kTrustedPrefix) {
        Fail(problem, "the third line is not a trusted comment");
        return false;
    }
    std::array<uint8_t, 64> global{};
    if (!DecodeBase64((*lines)[3], global.data(), global.size())) {
        Fail(problem, "the global signature is not the base64 of 64 bytes");
        return false;
    }
    // Assigned only after all four lines have passed, so a refused file leaves signature
    // untouched.
    signature.prehashed = raw[1] == 'D';
    std::copy(raw.begin() + 2, raw.begin() + 10, signature.keyId.begin());
    std::copy(raw.begin() + 10, raw.end(), signature.signature.begin());
    signature.trustedComment.assign(trusted.substr(kTrustedPrefix.size()));
    signature.globalSignature = global;
    return true;
}

std::string MinisignKeyIdText(const MinisignKeyId& id) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    // The bytes are read from last to first, so the little-endian id prints its most significant
    // digit first.
    for (size_t i = id.size(); i-- > 0;) {
        text += kHex[id[i] >> 4];
        text += kHex[id[i] & 0xF];
    }
    // The tool prints the number without leading zeros.
    const size_t first = std::min(text.find_first_not_of('0'), text.size() - 1);
    // When every digit is '0', find gives npos, and min keeps the final digit, so the text is
    // never empty.
    return text.substr(first);
}

MinisignCheck VerifyMinisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::string_view data) {
    // The ids are compared first, so a list signed with another key is reported as such and not as
    // changed data.
    if (key.keyId != signature.keyId) {
        return MinisignCheck::OtherKey;
    }
    bool covered = false;
    if (signature.prehashed) {
        // EVP_MAX_MD_SIZE holds BLAKE2b-512's 64 bytes, and length receives the size actually
        // written.
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        covered =
            EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr) == 1 &&
            Ed25519Verify(key.key, signature.signature, digest, length);
    } else {
        covered = Ed25519Verify(key.key, signature.signature, data.data(), data.size());
    }
    if (!covered) {
        return MinisignCheck::DataChanged;
    }
    // The global signature covers the 64 signature bytes followed by the trusted comment, without
    // its prefix or any line end.
    std::string global(signature.signature.begin(), signature.signature.end());
    global += signature.trustedComment;
    // This is reached only once the data signature holds, so CommentChanged always means the data
    // itself was covered.
    if (!Ed25519Verify(key.key, signature.globalSignature, global.data(), global.size())) {
        return MinisignCheck::CommentChanged;
    }
    return MinisignCheck::Valid;
}
