/*
 * Computes a file's MD5 as upper-case hex text and, in a single read, that MD5 together with one
 * SHA-256 per fixed-size piece. Files are read in 256 KiB chunks, and reads interrupted by EINTR
 * are retried. The checksum-only path feeds OpenSSL 1,024 bytes at a time so that it can poll the
 * caller's stop flag between blocks. DigestContext owns each OpenSSL context and frees it through
 * DigestContextFree. FinishChecksum and ChecksumText turn a finished MD5 context into the list's
 * text. Outputs are cleared first, so a failed call leaves them empty.
 */
#include "download/list/checksum.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace {

// This sets how often the stop flag is polled: a full 256 KiB read is hashed as 256 updates, with
// a check before each one.
constexpr size_t kHashBlock = 1024;
// Read from disk in large pieces for speed; the stop test still runs per 1,024-byte block.
constexpr size_t kReadSize = 256 * 1024;

// The destructor closes the descriptor on every return path; a negative fd from a failed open is
// skipped.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// A null flag means the caller gave no way to stop, so this never reports a stop. Otherwise a stop
// is a flag that reads false.
bool Stopped(const std::atomic<bool>* running) {
    return running != nullptr && !running->load(std::memory_order_relaxed);
}

}  // namespace

void DigestContextFree::operator()(evp_md_ctx_st* ctx) const {
    EVP_MD_CTX_free(ctx);
}

// Null when EVP_MD_CTX_new fails; every caller tests for that before using the context.
DigestContext NewDigestContext() {
    return DigestContext(EVP_MD_CTX_new());
}

TransferError GetFileChecksum(const std::string& path, std::string& checksum,
                              const std::atomic<bool>* running) {
    checksum.clear();
    // O_CLOEXEC keeps the descriptor out of any process this one execs.
    FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        return TransferError::System(errno);
    }
    // The descriptor overload does the hashing; FdCloser closes the file once it returns.
    return GetFileChecksum(file.fd, checksum, running);
}

TransferError GetFileChecksum(int fd, std::string& checksum, const std::atomic<bool>* running) {
    // The fadvise result is ignored because it is only a hint. The checksum is cleared again
    // because this overload is also called directly.
    checksum.clear();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    const DigestContext ctx = NewDigestContext();
    // A failed allocation and a failed init are both reported as ENOMEM.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
        return TransferError::System(ENOMEM);
    }
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadSize]);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.get(), kReadSize);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return TransferError::System(errno);
        }
        if (got == 0) {
            // A stopped worker never gets a checksum, not even of an empty file.
            if (Stopped(running)) {
                return STOPPED_BY_REQUEST;
            }
            break;
        }
        // With got = 2,500 the updates are 1,024, 1,024 and 452 bytes, and the stop flag is
        // checked before each one.
        for (size_t offset = 0; offset < static_cast<size_t>(got); offset += kHashBlock) {
            if (Stopped(running)) {
                return STOPPED_BY_REQUEST;
            }
            const size_t n = std::min(kHashBlock, static_cast<size_t>(got) - offset);
            if (EVP_DigestUpdate(ctx.get(), buffer.get() + offset, n) != 1) {
                return TransferError::System(EIO);
            }
        }
    }
    return FinishChecksum(ctx.get(), checksum);
}

TransferError FinishChecksum(evp_md_ctx_st* md5, std::string& checksum) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // MD5 yields 16 bytes, so ChecksumText always writes exactly 32 characters on success.
    if (EVP_DigestFinal_ex(md5, digest, &length) != 1 || length != 16) {
        return TransferError::System(EIO);
    }
    checksum = ChecksumText(digest, length);
    return TransferError{};
}

std::string ChecksumText(const unsigned char* digest, unsigned int length) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // The high nibble comes first, so byte 0x3C becomes "3C".
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0F]);
    }
    return text;
}

TransferError HashFilePieces(const std::string& path, uint64_t pieceSize, std::string& checksum,
                             std::vector<PieceDigest>& pieces) {
    checksum.clear();
    pieces.clear();
    // With a size of zero no piece could ever fill, so the call is refused before the file is
    // opened.
    if (pieceSize == 0) {
        return TransferError::System(EINVAL);
    }
    FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        return TransferError::System(errno);
    }
    ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // One context takes the whole file's MD5; the other is re-initialised as SHA-256 at the start
    // of each piece.
    const DigestContext md5 = NewDigestContext();
    const DigestContext piece = NewDigestContext();
    if (!md5 || !piece || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1) {
        return TransferError::System(ENOMEM);
    }
    std::vector<PieceDigest> digests;
    uint64_t inPiece = 0;  // bytes of the current piece hashed so far
    // Finishes the current piece into a fixed-size digest and resets inPiece, so the next slice
    // starts a fresh piece.
    auto endPiece = [&]() {
        PieceDigest digest{};
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(piece.get(), digest.data(), &length) != 1 ||
            length != PIECE_DIGEST_BYTES) {
            return false;
        }
        digests.push_back(digest);
        inPiece = 0;
        return true;
    };
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadSize]);
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer.get(), kReadSize);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return TransferError::System(errno);
        }
        if (got == 0) {
            break;
        }
        // The whole chunk goes into the MD5 in one update; this function has no stop flag to poll.
        if (EVP_DigestUpdate(md5.get(), buffer.get(), static_cast<size_t>(got)) != 1) {
            return TransferError::System(EIO);
        }
        for (size_t at = 0; at < static_cast<size_t>(got);) {
            // The SHA-256 is initialised only when a piece actually starts, so a file that ends
            // exactly on a piece boundary gets no empty trailing piece.
            if (inPiece == 0 && EVP_DigestInit_ex(piece.get(), EVP_sha256(), nullptr) != 1) {
                return TransferError::System(ENOMEM);
            }
            // With pieceSize 307,200 and 262,144-byte reads, the first read fills 262,144 bytes of
            // piece 0. The second read takes 45,056 bytes to end that piece, and its remaining
            // 217,088 bytes begin piece 1.
            const size_t n = static_cast<size_t>(
                std::min<uint64_t>(pieceSize - inPiece, static_cast<size_t>(got) - at));
            if (EVP_DigestUpdate(piece.get(), buffer.get() + at, n) != 1) {
                return TransferError::System(EIO);
            }
            at += n;
            inPiece += n;
            if (inPiece == pieceSize && !endPiece()) {
                return TransferError::System(EIO);
            }
        }
    }
    // This closes the shorter last piece. An empty file produces no pieces, because inPiece is
    // still zero.
    if (inPiece != 0 && !endPiece()) {
        return TransferError::System(EIO);
    }
    if (const TransferError error = FinishChecksum(md5.get(), checksum); error.Failed()) {
        return error;
    }
    // The pieces are handed over only after the MD5 has also succeeded, so a failure leaves pieces
    // empty.
    pieces = std::move(digests);
    return TransferError{};
}
