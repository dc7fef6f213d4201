/*
 * Hashes a file's bytes as they stream in and compares each piece with its digest. Take splits
 * data at piece boundaries and starts a fresh SHA-256 on each piece's first byte. EndPiece records
 * a mismatch, or advances the verified count and progress. End requires the stream to stop exactly
 * at the last piece's end.
 */
#include "download/storage/piece_verifier.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>

#include "download/storage/piece_check.h"

CPieceVerifier::CPieceVerifier(uint64_t size, uint64_t pieceSize, const PieceDigest* digests,
                               size_t pieces, size_t first, uint64_t reportBytes, Progress progress)
    : m_size(size),
      m_pieceSize(pieceSize),
      m_digests(digests),
      m_pieces(pieces),
      m_reportBytes(reportBytes),
      m_progress(std::move(progress)),
      m_piece(std::min(first, pieces)),
      m_verified(m_piece) {}

CPieceVerifier::~CPieceVerifier() = default;

TransferError CPieceVerifier::Take(const unsigned char* data, size_t size) {
    while (size > 0) {
        if (m_piece >= m_pieces) {
            return TransferError::System(EIO);  // more bytes than the map has pieces for
        }
        if (m_filled == 0) {
            if (!m_ctx) {
                m_ctx = NewDigestContext();
            }
            if (!m_ctx || EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr) != 1) {
                return TransferError::System(ENOMEM);
            }
        }
        const uint64_t length = PieceLength(m_piece, m_size, m_pieceSize);
        // n never crosses the piece's end, so the rest of data goes to the next piece on the next
        // pass.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size, length - m_filled));
        if (EVP_DigestUpdate(m_ctx.get(), data, n) != 1) {
            return TransferError::System(EIO);
        }
        data += n;
        size -= n;
        m_filled += n;
        if (m_filled == length) {
            if (const TransferError error = EndPiece(); error.Failed()) {
                return error;
            }
        }
    }
    return TransferError{};
}

TransferError CPieceVerifier::EndPiece() {
    PieceDigest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_ctx.get(), digest.data(), &length) != 1 || length != digest.size()) {
        return TransferError::System(EIO);
    }
    if (digest != m_digests[m_piece]) {
        m_bad.push_back(m_piece);
    } else if (m_bad.empty()) {
        m_verified.store(m_piece + 1);
        // For example, with pieceSize 1 MiB, reportBytes 4 MiB and nothing reported yet, progress
        // fires with 4 when piece 3 ends.
        const uint64_t grown =
            PieceOffset(m_piece + 1, m_pieceSize) - PieceOffset(m_reported, m_pieceSize);
        if (m_progress && grown >= m_reportBytes) {
            m_reported = m_piece + 1;
            m_progress(m_reported);
        }
    }
    ++m_piece;
    m_filled = 0;
    return TransferError{};
}

TransferError CPieceVerifier::End() {
    // The file ends where its last piece does, or the map and the file disagree.
    if (m_filled != 0 || m_piece != m_pieces) {
        return TransferError::System(EIO);
    }
    m_ended = true;
    return TransferError{};
}
