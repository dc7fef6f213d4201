// Where a CFileHasher hands the bytes of a growing file, in order, on its hashing thread.
// Thread: the hashing thread only, between Begin and Finish or Abandon.
#pragma once

#include <cstddef>

#include "download/list/transfer_error.h"

class IFileSink {
public:
    virtual ~IFileSink() = default;
    // The next bytes in the file's order; no failure, or the error that ends the hashing.
    virtual TransferError Take(const unsigned char* data, size_t size) = 0;
    // Every byte up to the file's end has been taken.
    virtual TransferError End() = 0;
};
