/*
 * Finds which pieces of an open file match their SHA-256 digests, and which runs of pieces must be
 * fetched again. Each thread takes piece numbers from one shared atomic counter and hashes each
 * piece with pread into its own buffer and digest context. The first failure moves the counter to
 * the end so that every thread stops, and that failure is the one returned.
 */
#include "download/storage/piece_check.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "download/list/checksum.h"

namespace {

// The bytes read per pread; each thread allocates one buffer of this size.
constexpr size_t kReadSize = 256 * 1024;

bool Stopped(const std::atomic<bool>* running) {
    return running != nullptr && !running->load(std::memory_order_relaxed);
}

// Whether the piece's bytes hash to digest; an error when they cannot be read.
TransferError HashPiece(const PieceCheck& check, size_t piece, unsigned char* buffer,
                        EVP_MD_CTX* ctx, bool& matches) {
    matches = false;
    const uint64_t offset = PieceOffset(piece, check.pieceSize);
    const uint64_t length = PieceLength(piece, check.size, check.pieceSize);
    if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        return TransferError::System(ENOMEM);
    }
    for (uint64_t done = 0; done < length;) {
        if (Stopped(check.running)) {
            return STOPPED_BY_REQUEST;
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadSize, length - done));
        const ssize_t got = ::pread(check.fd, buffer, want, static_cast<off_t>(offset + done));
        if (got < 0) {
            // An interrupted read is retried at the same offset.
            if (errno == EINTR) {
                continue;
            }
            return TransferError::System(errno);
        }
        if (got == 0) {
            return TransferError{};  // shorter than it was: the piece is missing
        }
        if (EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(got)) != 1) {
            return TransferError::System(EIO);
        }
        done += static_cast<uint64_t>(got);
    }
    PieceDigest digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx, digest.data(), &size) != 1 || size != digest.size()) {
        return TransferError::System(EIO);
    }
    matches = digest == check.digests[piece];
    return TransferError{};
}

}  // namespace

uint64_t PieceOffset(size_t piece, uint64_t pieceSize) {
    return static_cast<uint64_t>(piece) * pieceSize;
}

// A piece past the end has length 0. For example, with size 10 and pieceSize 4, piece 2 is [8,
// 10), of length 2, and piece 3 has length 0.
uint64_t PieceLength(size_t piece, uint64_t size, uint64_t pieceSize) {
    const uint64_t offset = PieceOffset(piece, pieceSize);
    return offset >= size ? 0 : std::min(pieceSize, size - offset);
}

// For example, with size 10 and pieceSize 4, available 9 gives 2 (pieces 0 and 1), while available
// 10 or more gives PieceCount, which is all 3.
size_t WholePieces(uint64_t size, uint64_t available, uint64_t pieceSize) {
    // Past the end every piece is whole, the last one shorter; before it, only full ones.
    return static_cast<size_t>(available >= size ? PieceCount(size, pieceSize)
                                                 : available / pieceSize);
}

TransferError CheckPieces(const PieceCheck& check, std::vector<bool>& good) {
    // This is char rather than vector<bool>, so threads writing different pieces never share a
    // packed word.
    std::vector<char> matched(check.pieces, 0);
    // Only the pieces wholly on disk are read.
    const size_t present =
        std::min(check.pieces, WholePieces(check.size, check.available, check.pieceSize));
    // A trusted piece that is not wholly on disk is neither marked nor read, so it counts as bad.
    const size_t trusted = std::min(check.trusted, present);
    std::fill_n(matched.begin(), trusted, 1);
    std::atomic<size_t> next{trusted};
    std::mutex lock;
    TransferError failure;
    auto work = [&] {
        const DigestContext ctx = NewDigestContext();
        std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kReadSize]);
        TransferError error = !ctx || !buffer ? TransferError::System(ENOMEM) : TransferError{};
        // fetch_add hands each piece number to exactly one thread; a number at or past present
        // ends that thread's loop.
        for (size_t piece; !error.Failed() && (piece = next.fetch_add(1)) < present;) {
            bool matches = false;
            error = HashPiece(check, piece, buffer.get(), ctx.get(), matches);
            matched[piece] = matches ? 1 : 0;
        }
        if (error.Failed()) {
            next.store(present);  // the others stop at their next piece
            std::lock_guard<std::mutex> guard(lock);
            if (!failure.Failed()) {
                failure = error;
            }
        }
    };
    // At least one thread, and no more than there are pieces to read. For example, threads 8 with
    // 3 unread present pieces gives 3, and the caller's thread is one of them.
    const size_t threads = std::clamp<size_t>(static_cast<size_t>(std::max(check.threads, 1)), 1,
                                              std::max<size_t>(present - trusted, 1));
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < threads; ++i) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads: the work is shared among those that started
        }
    }
    // The caller's thread works too, so the check still runs when no helper could be started.
    work();
    for (std::thread& helper : helpers) {
        helper.join();
    }
    // On failure good is emptied rather than left partly filled.
    if (failure.Failed()) {
        good.clear();
        return failure;
    }
    // Pieces at or past present keep 0 and so count as bad.
    good.assign(check.pieces, false);
    for (size_t i = 0; i < check.pieces; ++i) {
        good[i] = matched[i] != 0;
    }
    return TransferError{};
}

PieceRepair PlanRepair(const std::vector<bool>& good, uint64_t size, uint64_t pieceSize) {
    PieceRepair plan;
    for (size_t i = 0; i < good.size(); ++i) {
        if (good[i]) {
            continue;
        }
        // A bad piece right after the last run extends that run. For example, good {1,0,0,1,0}
        // gives the runs [1,2] and [4,4].
        if (!plan.runs.empty() && plan.runs.back().second + 1 == i) {
            plan.runs.back().second = i;
        } else {
            plan.runs.emplace_back(i, i);
        }
        ++plan.pieces;
        plan.bytes += PieceLength(i, size, pieceSize);
    }
    return plan;
}
