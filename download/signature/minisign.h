// minisign's public key and signature files, read strictly, and the check of a signature
// with OpenSSL's Ed25519 and BLAKE2b-512. No network, no files: the caller brings the text.
// Thread: any; stateless.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// A key or signature file is a few hundred bytes; anything far longer is not one.
constexpr size_t MAX_MINISIGN_FILE_BYTES = 4096;

using MinisignKeyId = std::array<uint8_t, 8>;

struct MinisignPublicKey {
    MinisignKeyId keyId{};
    std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
    // "ED": the signature covers the BLAKE2b-512 of the data; "Ed" (older minisign): the data.
    bool prehashed = true;
    MinisignKeyId keyId{};
    std::array<uint8_t, 64> signature{};
    // The text after "trusted comment: ", covered by globalSignature together with signature.
    std::string trustedComment;
    std::array<uint8_t, 64> globalSignature{};
};

// "untrusted comment: ..." and the base64 of "Ed", key id and key, each on a line of its own.
// False with what is wrong in problem (when given) for anything else: other lines, other
// lengths, base64 that is not canonical, NUL or control bytes, more than
// MAX_MINISIGN_FILE_BYTES.
bool ParseMinisignPublicKey(std::string_view text, MinisignPublicKey& key,
                            std::string* problem = nullptr);

// The four lines of a .minisig file: untrusted comment, signature, trusted comment, global
// signature. Line ends may be LF or CR LF; the last may be missing. As strict as the key.
bool ParseMinisignSignature(std::string_view text, MinisignSignature& signature,
                            std::string* problem = nullptr);

// The key id as minisign prints it: the little-endian number in upper-case hex, without
// leading zeros (up to 16 digits).
std::string MinisignKeyIdText(const MinisignKeyId& id);

enum class MinisignCheck {
    Valid,
    OtherKey,        // signed by a key with another id
    DataChanged,     // the signature does not cover these bytes (or not with this key)
    CommentChanged,  // the global signature does not cover the signature and trusted comment
};

// Checks in minisign's order: key id, the signature over data, then the global signature.
MinisignCheck VerifyMinisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::string_view data);
