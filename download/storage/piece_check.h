// Which pieces of a file on disk match the piece map, read and hashed on several threads at
// once, so that checking a large file is not held to one core's speed.
// Thread: the caller's; the threads it starts have ended when it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "download/list/piece_map.h"
#include "download/list/transfer_error.h"

struct PieceCheck {
    int fd = -1;             // open for reading; read with pread, left open
    uint64_t size = 0;       // the file's listed size
    uint64_t available = 0;  // bytes of it on disk; a piece not wholly within them is missing
    uint64_t pieceSize = 0;
    const PieceDigest* digests = nullptr;  // one per piece of size
    size_t pieces = 0;
    // Pieces before this one are taken as good without reading: verified earlier.
    size_t trusted = 0;
    int threads = 1;
    const std::atomic<bool>* running = nullptr;  // read between reads; a stop ends the check
};

// good[i] says whether piece i is on disk and matches; no failure, or an errno value
// (System) for a read that failed, or STOPPED_BY_REQUEST.
TransferError CheckPieces(const PieceCheck& check, std::vector<bool>& good);

// What a file on disk needs from the server, from which of its pieces are good.
struct PieceRepair {
    // Runs of adjacent pieces to fetch, as [first, last] piece numbers, in order.
    std::vector<std::pair<size_t, size_t>> runs;
    size_t pieces = 0;   // pieces to fetch
    uint64_t bytes = 0;  // their bytes
};
PieceRepair PlanRepair(const std::vector<bool>& good, uint64_t size, uint64_t pieceSize);

// How many pieces of a file of size lie wholly within its first available bytes.
size_t WholePieces(uint64_t size, uint64_t available, uint64_t pieceSize);

// The bytes of piece i of a file of size: [offset, offset + length).
uint64_t PieceOffset(size_t piece, uint64_t pieceSize);
uint64_t PieceLength(size_t piece, uint64_t size, uint64_t pieceSize);
