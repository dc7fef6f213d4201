// MD5 of a file in the file list's form, and the SHA-256 of its pieces.
// Thread: any; the stop flag is owned by the caller (the worker) and only read here.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download/list/piece_map.h"
#include "download/list/transfer_error.h"

struct evp_md_ctx_st;

// An OpenSSL digest context (EVP_MD_CTX) that frees itself.
struct DigestContextFree {
    void operator()(evp_md_ctx_st* ctx) const;
};
using DigestContext = std::unique_ptr<evp_md_ctx_st, DigestContextFree>;
// A new context; null when OpenSSL could not make one.
DigestContext NewDigestContext();

// No failure and 32 upper-case hex digits in checksum, or an errno value (System) or
// STOPPED_BY_REQUEST with an empty checksum. When running is given, a stop is seen within one
// 1,024-byte block.
TransferError GetFileChecksum(const std::string& path, std::string& checksum,
                              const std::atomic<bool>* running = nullptr);
// The same for an open file, read from its current offset to its end; fd stays open.
TransferError GetFileChecksum(int fd, std::string& checksum,
                              const std::atomic<bool>* running = nullptr);

// The 16-byte digest as the list writes it: 32 upper-case hex digits, high nibble first.
std::string ChecksumText(const unsigned char* digest, unsigned int length);

// The MD5 a digest context has taken in, as ChecksumText writes it; EIO when it cannot be had.
TransferError FinishChecksum(evp_md_ctx_st* md5, std::string& checksum);

// One read of a file for both its MD5 in the list's form and one SHA-256 per piece of
// pieceSize bytes (the last one shorter); an errno value and nothing filled in when the file
// cannot be read.
TransferError HashFilePieces(const std::string& path, uint64_t pieceSize, std::string& checksum,
                             std::vector<PieceDigest>& pieces);
