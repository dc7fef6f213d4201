// Reading a file once for both its MD5 and the SHA-256 of each of its pieces.
// Thread: any; stateless.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "download/list/piece_map.h"
#include "download/list/transfer_error.h"

// The file's MD5 in the list's form and one digest per piece of pieceSize bytes (the last
// one shorter); an errno value and nothing filled in when the file cannot be read.
TransferError HashFilePieces(const std::string& path, uint64_t pieceSize, std::string& checksum,
                             std::vector<PieceDigest>& pieces);
