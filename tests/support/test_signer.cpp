/*
 * Produces minisign-format public keys and signatures from an Ed25519 key held in memory and
 * generated anew for each TestSigner. The constructor makes the key and a random key id; PublicKey
 * and PublicKeyFile expose the public half. Sign assembles a complete .minisig text from two
 * SignBytes calls: one over the data or its BLAKE2b-512 digest, one over that signature followed
 * by the trusted comment. Base64 and TrustedComment are free helpers for building the same texts
 * by hand.
 */
#include "support/test_signer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

struct TestSigner::Key {
    // Owned by Key and freed in its destructor; EVP_PKEY_free ignores null, so the destructor does
    // nothing after a failed keygen.
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

TestSigner::TestSigner() : m_key(std::make_unique<Key>()) {
    m_key->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    // Either failure throws, and the already built m_key frees whatever key was made.
    if (m_key->pkey == nullptr || RAND_bytes(m_keyId.data(), m_keyId.size()) != 1) {
        throw std::runtime_error("no Ed25519 key");
    }
}

TestSigner::TestSigner(const MinisignKeyId& keyId) : TestSigner() {
    // The delegated constructor makes a random id first, which is then overwritten; the key itself
    // is still new.
    m_keyId = keyId;
}

TestSigner::~TestSigner() = default;

MinisignPublicKey TestSigner::PublicKey() const {
    MinisignPublicKey key;
    key.keyId = m_keyId;
    size_t size = key.key.size();
    // size starts at the array's capacity and OpenSSL sets it to the bytes written.
    EVP_PKEY_get_raw_public_key(m_key->pkey, key.key.data(), &size);
    return key;
}

std::string TestSigner::PublicKeyFile() const {
    const MinisignPublicKey key = PublicKey();
    std::string raw = "Ed";
    // Raw layout is "Ed", the key id, then the raw public key, base64-encoded as the second line.
    raw.append(key.keyId.begin(), key.keyId.end());
    raw.append(key.key.begin(), key.key.end());
    return "untrusted comment: minisign public key " + MinisignKeyIdText(m_keyId) + "\n" +
           Base64(raw.data(), raw.size()) + "\n";
}

std::array<uint8_t, 64> TestSigner::SignBytes(std::string_view message) const {
    std::array<uint8_t, 64> signature{};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, so init passes a null md and EVP_DigestSign signs the
    // whole message in one call.
    size_t size = signature.size();
    const bool ok =
        ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, m_key->pkey) == 1 &&
        EVP_DigestSign(ctx, signature.data(), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    // The context is freed before any throw, so a failure does not keep it.
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        throw std::runtime_error("Ed25519 signing failed");
    }
    return signature;
}

std::string TestSigner::Sign(std::string_view data, std::string_view trustedComment,
                             bool legacy) const {
    std::array<uint8_t, 64> signature{};
    if (legacy) {
        signature = SignBytes(data);
    } else {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // Prehashed mode signs the 64-byte BLAKE2b-512 digest rather than the data; the "ED" or
        // "Ed" prefix below tells a verifier which one was signed.
        EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr);
        signature = SignBytes(std::string_view(reinterpret_cast<const char*>(digest), length));
    }
    std::string raw = legacy ? "Ed" : "ED";
    raw.append(m_keyId.begin(), m_keyId.end());
    raw.append(signature.begin(), signature.end());
    // The global signature covers the 64 signature bytes followed by the trusted comment, so
    // changing either makes the fourth line fail.
    std::string global(signature.begin(), signature.end());
    global += trustedComment;
    const std::array<uint8_t, 64> globalSignature = SignBytes(global);
    return "untrusted comment: signature from minisign secret key\n" +
           Base64(raw.data(), raw.size()) + "\ntrusted comment: " + std::string(trustedComment) +
           "\n" + Base64(globalSignature.data(), globalSignature.size()) + "\n";
}

std::string Base64(const void* data, size_t size) {
    // Four characters per started group of three bytes plus the terminator EVP_EncodeBlock writes:
    // size 5 gives a 9-byte buffer, and n excludes the terminator.
    std::vector<unsigned char> out((size + 2) / 3 * 4 + 1);
    const int n = EVP_EncodeBlock(out.data(), static_cast<const unsigned char*>(data),
                                  static_cast<int>(size));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

std::string TrustedComment(int64_t timestamp, std::string_view more) {
    // With the default more, 42 gives "timestamp:42\tfile:filelist.json".
    return "timestamp:" + std::to_string(timestamp) + std::string(more);
}
