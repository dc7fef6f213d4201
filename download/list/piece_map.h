// The piece map: a SHA-256 for every piece of every listed file, in a file of its own that
// the list names together with the map's own SHA-256 (so a signed list covers it too).
// Thread: any; a value once read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "download/list/file_list.h"

// Pieces are whole multiples of a page, from 64 KiB to 64 MiB.
constexpr uint64_t MIN_PIECE_SIZE = 64 * 1024;
constexpr uint64_t MAX_PIECE_SIZE = 64 * 1024 * 1024;
constexpr uint64_t PIECE_SIZE_STEP = 4096;
// Two million pieces: a 2 TiB game at 1 MiB. A map is read whole into memory.
constexpr uint64_t MAX_PIECE_MAP_BYTES = 64 * 1024 * 1024;
constexpr size_t PIECE_DIGEST_BYTES = 32;

using PieceDigest = std::array<unsigned char, PIECE_DIGEST_BYTES>;

class CPieceMap {
public:
    // The map's size in bytes for list, or 0 when the list has no pieces or its map would be
    // over MAX_PIECE_MAP_BYTES. Known before the map is fetched, so a fetch can be bounded.
    static uint64_t ExpectedBytes(const CFileList& list);

    // Takes bytes as the map of list's processed entries: the right header, one digest per
    // piece of each entry and nothing more, and a SHA-256 equal to list.PieceMapSHA256.
    // Otherwise false with the reason in problem, and the map is left as it was.
    bool Read(std::string_view bytes, const CFileList& list, std::string& problem);

    uint64_t PieceSize() const { return m_pieceSize; }
    size_t Files() const { return m_first.empty() ? 0 : m_first.size() - 1; }
    size_t Pieces(size_t file) const { return m_first[file + 1] - m_first[file]; }
    const PieceDigest& Digest(size_t file, size_t piece) const {
        return m_digests[m_first[file] + piece];
    }

    // The map of files whose digests are given in list order, as the publisher's tool writes
    // it; each file's digests as PieceDigests gives them.
    static std::string Write(uint64_t pieceSize,
                             const std::vector<std::vector<PieceDigest>>& files);

private:
    uint64_t m_pieceSize = 0;
    std::vector<size_t> m_first;  // index of each file's first digest, and the total at the end
    std::vector<PieceDigest> m_digests;
};

// How many pieces of pieceSize a file of size bytes has; an empty file has none.
uint64_t PieceCount(uint64_t size, uint64_t pieceSize);

// Whether a piece size is within the bounds above.
bool IsValidPieceSize(uint64_t pieceSize);

// "1M", "256K" or a number of bytes, within the bounds above; false otherwise.
bool ParsePieceSize(const char* text, uint64_t& pieceSize);

// SHA-256 of bytes, as 64 lower-case hex digits (the list's PieceMapSHA256).
std::string Sha256Text(std::string_view bytes);
// The same as a digest; all zero bytes only if OpenSSL fails.
PieceDigest Sha256Digest(std::string_view bytes);
