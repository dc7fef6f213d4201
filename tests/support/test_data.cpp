/*
 * Turns byte strings into what download tests compare and serve: an upper-case hex MD5, a
 * same-length copy with every byte changed, seeded pseudo-random contents and a whole file read
 * back. The functions share no state and may be called in any order.
 */
#include "support/test_data.h"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

std::string Md5Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // MD5 fills 16 of the buffer's bytes, so the loop writes 32 digits; a byte 0xA7 becomes "A7".
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("EVP_Digest(md5) failed");
    }
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0F]);
    }
    return hex;
}

std::string Corrupted(std::string_view bytes) {
    std::string out(bytes);
    for (char& c : out) {
        // XOR with a nonzero constant alters every byte and undoes itself: 0x41 becomes 0x1B, and
        // Corrupted(Corrupted(x)) equals x.
        c = static_cast<char>(c ^ 0x5A);
    }
    return out;
}

std::string MakeBytes(size_t n, uint32_t seed) {
    // splitmix64: cheap, well mixed, and stable across platforms.
    uint64_t state = 0x9E3779B97F4A7C15ull * (static_cast<uint64_t>(seed) + 1);
    std::string out;
    out.resize(n);
    // Each round yields one 64-bit word, spread low byte first over eight bytes; for n = 10 the
    // second word supplies only bytes 8 and 9.
    for (size_t i = 0; i < n; i += 8) {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (size_t k = 0; k < 8 && i + k < n; ++k) {
            out[i + k] = static_cast<char>(z >> (8 * k));
        }
    }
    return out;
}

std::string ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A missing file and an empty one both give an empty string.
        return {};
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
