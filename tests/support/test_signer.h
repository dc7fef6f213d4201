// An Ed25519 key made for one test, writing minisign's public key and signature files as the
// minisign tool does, so tests need neither the tool nor a key on disk. Thread: any.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "download/signature/minisign.h"

class TestSigner {
public:
    // A new key; its id is random unless given.
    TestSigner();
    explicit TestSigner(const MinisignKeyId& keyId);
    ~TestSigner();
    TestSigner(const TestSigner&) = delete;
    TestSigner& operator=(const TestSigner&) = delete;

    const MinisignKeyId& KeyId() const { return m_keyId; }
    MinisignPublicKey PublicKey() const;
    // "untrusted comment: minisign public key ID" and the key's line.
    std::string PublicKeyFile() const;

    // The .minisig file of data with this trusted comment: "ED" over BLAKE2b-512 of data, or
    // "Ed" over data itself when legacy.
    std::string Sign(std::string_view data, std::string_view trustedComment,
                     bool legacy = false) const;
    // A bare Ed25519 signature of message, for signatures assembled by hand.
    std::array<uint8_t, 64> SignBytes(std::string_view message) const;

private:
    struct Key;
    std::unique_ptr<Key> m_key;
    MinisignKeyId m_keyId{};
};

std::string Base64(const void* data, size_t size);

// "timestamp:N" with minisign's other fields after it, as "minisign -S -t" would write.
std::string TrustedComment(int64_t timestamp, std::string_view more = "\tfile:filelist.json");
