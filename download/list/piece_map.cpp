/*
 * Reads and writes a piece map: a 40-byte header, then one digest per piece of each processed
 * entry, in list order. Read checks the header against the list's piece size, processed entry
 * count and piece count. It then checks the whole length and the list's SHA-256, and only then
 * copies the digests and records where each file's pieces begin. Write lays out the same header
 * for the digests it is given. The piece-size parsing and the SHA-256 helpers serve both.
 */
#include "download/list/piece_map.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// "QBPIECES", then little-endian: u32 format 1, u32 zero, u64 piece size, u64 files, u64
// pieces; then the digests.
constexpr std::string_view kMagic = "QBPIECES";
constexpr uint32_t kFormat = 1;
constexpr size_t kHeaderBytes = 40;

// Walks from the last byte down, so the first byte ends up least significant: 01 00 00 00 gives 1.
uint64_t LoadLe(const unsigned char* at, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = bytes; i-- > 0;) {
        value = (value << 8) | at[i];
    }
    return value;
}

// Appends the low byte first, the inverse of LoadLe: 1 in 4 bytes appends 01 00 00 00.
void StoreLe(std::string& out, uint64_t value, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>(value & 0xFF));
        value >>= 8;
    }
}

// Only the first TotalCount entries count. A negative TotalCount gives zero, and a list shorter
// than TotalCount gives its own length.
size_t ProcessedEntries(const CFileList& list) {
    return std::min(list.FileList.size(),
                    static_cast<size_t>(std::max<int32_t>(list.TotalCount, 0)));
}

}  // namespace

// Rounds up: a size of 10 in pieces of 4 gives 2 + 1 = 3, and an empty file gives none. pieceSize
// must not be zero.
uint64_t PieceCount(uint64_t size, uint64_t pieceSize) {
    return size / pieceSize + (size % pieceSize != 0 ? 1 : 0);
}

uint64_t CPieceMap::ExpectedBytes(const CFileList& list) {
    if (list.PieceSize == 0) {
        return 0;
    }
    constexpr uint64_t kMostPieces = (MAX_PIECE_MAP_BYTES - kHeaderBytes) / PIECE_DIGEST_BYTES;
    uint64_t pieces = 0;
    for (size_t i = 0; i < ProcessedEntries(list); ++i) {
        pieces += PieceCount(list.FileList[i].Size, list.PieceSize);
        if (pieces > kMostPieces) {
            return 0;  // also keeps the sum from overflowing
        }
    }
    // A list whose files are all empty still gives 40, a header alone, so 0 only ever means no
    // pieces named or too large a map.
    return kHeaderBytes + pieces * PIECE_DIGEST_BYTES;
}

bool CPieceMap::Read(std::string_view bytes, const CFileList& list, std::string& problem) {
    if (list.PieceSize == 0) {
        problem = "the list names no pieces";
        return false;
    }
    const uint64_t expected = ExpectedBytes(list);
    if (expected == 0) {
        problem = "the list's files need a piece map over " + std::to_string(MAX_PIECE_MAP_BYTES) +
                  " bytes";
        return false;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() < kHeaderBytes || bytes.substr(0, kMagic.size()) != kMagic) {
        problem = "not a piece map";
        return false;
    }
    // Bytes 8 to 11 hold the format; the zero field at 12 to 15 is not checked.
    if (LoadLe(data + 8, 4) != kFormat) {
        problem = "piece map format " + std::to_string(LoadLe(data + 8, 4)) + " is not known";
        return false;
    }
    const size_t files = ProcessedEntries(list);
    // The piece count is recovered from expected rather than summed again.
    const uint64_t pieces = (expected - kHeaderBytes) / PIECE_DIGEST_BYTES;
    if (LoadLe(data + 16, 8) != list.PieceSize || LoadLe(data + 24, 8) != files ||
        LoadLe(data + 32, 8) != pieces) {
        problem = "piece map is of " + std::to_string(LoadLe(data + 24, 8)) + " files in " +
                  std::to_string(LoadLe(data + 32, 8)) + " pieces of " +
                  std::to_string(LoadLe(data + 16, 8)) + " bytes, the list of " +
                  std::to_string(files) + " files in " + std::to_string(pieces) + " of " +
                  std::to_string(list.PieceSize);
        return false;
    }
    // The length is checked after the header, so a map of another list is reported by its header
    // first.
    if (bytes.size() != expected) {
        problem = "piece map is " + std::to_string(bytes.size()) + " bytes, not " +
                  std::to_string(expected);
        return false;
    }
    // The digest last: the cheap checks above say more about a map of another list.
    if (Sha256Text(bytes) != list.PieceMapSHA256) {
        problem = "piece map does not match its SHA-256 in the list";
        return false;
    }
    // first[i] is the index of file i's first digest, and the last element is the total. For sizes
    // 10 and 0 in pieces of 4, first is {0, 3, 3}, so file i owns digests first[i] up to
    // first[i+1].
    std::vector<size_t> first;
    first.reserve(files + 1);
    size_t at = 0;
    for (size_t i = 0; i < files; ++i) {
        first.push_back(at);
        at += static_cast<size_t>(PieceCount(list.FileList[i].Size, list.PieceSize));
    }
    first.push_back(at);
    std::vector<PieceDigest> digests(at);
    if (at != 0) {
        std::memcpy(digests.data(), data + kHeaderBytes, at * PIECE_DIGEST_BYTES);
    }
    // Members change only after every check has passed, so a failed Read leaves the map as it was.
    m_pieceSize = list.PieceSize;
    m_first = std::move(first);
    m_digests = std::move(digests);
    return true;
}

std::string CPieceMap::Write(uint64_t pieceSize,
                             const std::vector<std::vector<PieceDigest>>& files) {
    size_t pieces = 0;
    for (const auto& file : files) {
        pieces += file.size();
    }
    std::string out;
    out.reserve(kHeaderBytes + pieces * PIECE_DIGEST_BYTES);
    out.append(kMagic);
    StoreLe(out, kFormat, 4);
    StoreLe(out, 0, 4);
    StoreLe(out, pieceSize, 8);
    StoreLe(out, files.size(), 8);
    StoreLe(out, pieces, 8);
    for (const auto& file : files) {
        for (const PieceDigest& digest : file) {
            out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
        }
    }
    return out;
}

bool IsValidPieceSize(uint64_t pieceSize) {
    return pieceSize >= MIN_PIECE_SIZE && pieceSize <= MAX_PIECE_SIZE &&
           pieceSize % PIECE_SIZE_STEP == 0;
}

bool ParsePieceSize(const char* text, uint64_t& pieceSize) {
    // A leading digit is required, which refuses the sign and leading blanks that strtoull would
    // accept.
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(text, &end, 10);
    if (errno != 0) {
        return false;
    }
    uint64_t unit = 1;
    if (*end == 'K' || *end == 'k') {
        unit = 1024;
        ++end;
    } else if (*end == 'M' || *end == 'm') {
        unit = 1024 * 1024;
        ++end;
    }
    // Comparing against MAX_PIECE_SIZE / unit before multiplying keeps the product from
    // overflowing: "4M" is 4 × 1048576.
    if (*end != '\0' || number > MAX_PIECE_SIZE / unit) {
        return false;
    }
    const uint64_t size = number * unit;
    if (!IsValidPieceSize(size)) {
        return false;
    }
    pieceSize = size;
    return true;
}

// If EVP_Digest fails or gives another length, the digest stays zero-filled.
PieceDigest Sha256Digest(std::string_view bytes) {
    PieceDigest digest{};
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr) == 1 &&
        length == digest.size()) {
        std::memcpy(digest.data(), out, digest.size());
    }
    return digest;
}

std::string Sha256Text(std::string_view bytes) {
    const PieceDigest digest = Sha256Digest(bytes);
    // Lower-case hex, the form in which Read compares the text against the list's PieceMapSHA256.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (size_t i = 0; i < digest.size(); ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0F]);
    }
    return text;
}
