// Checks a file's pieces against the piece map as its bytes arrive in order (fed by a
// CFileHasher), so that a download's verified pieces are known while it runs.
// Thread: Take and End on the hashing thread; Verified from any; Bad once hashing has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "download/list/checksum.h"
#include "download/list/piece_map.h"
#include "download/storage/file_sink.h"

class CPieceVerifier final : public IFileSink {
public:
    // Called on the hashing thread with the number of leading pieces verified, each time it
    // has grown by at least the bytes given to the constructor since the last call (the first
    // time, since the file's start: the pieces before the first one count too).
    using Progress = std::function<void(size_t verified)>;

    // The pieces of a file of size from piece first on (its bytes come from the piece's
    // offset); the pieces before it count as verified.
    CPieceVerifier(uint64_t size, uint64_t pieceSize, const PieceDigest* digests, size_t pieces,
                   size_t first, uint64_t reportBytes, Progress progress);
    ~CPieceVerifier() override;
    CPieceVerifier(const CPieceVerifier&) = delete;
    CPieceVerifier& operator=(const CPieceVerifier&) = delete;

    TransferError Take(const unsigned char* data, size_t size) override;
    TransferError End() override;

    // The pieces from the first that were verified with none failing before them.
    size_t Verified() const { return m_verified.load(); }
    // The pieces that did not match, in order.
    const std::vector<size_t>& Bad() const { return m_bad; }
    // Every piece was taken and matched.
    bool AllMatch() const { return m_ended && m_bad.empty(); }

private:
    TransferError EndPiece();

    const uint64_t m_size;
    const uint64_t m_pieceSize;
    const PieceDigest* const m_digests;
    const size_t m_pieces;
    const uint64_t m_reportBytes;
    const Progress m_progress;
    DigestContext m_ctx;
    size_t m_piece;
    uint64_t m_filled = 0;
    size_t m_reported = 0;
    std::atomic<size_t> m_verified;
    std::vector<size_t> m_bad;
    bool m_ended = false;
};
