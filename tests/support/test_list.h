// File lists and dates as the tests need them. Thread: any.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "download/list/file_list.h"
#include "download/list/piece_map.h"
#include "support/fault_server.h"

struct TestFile {
    std::string name;
    std::string bytes;
};

// The list of files as the publisher makes it (this installer's version), served below url.
CFileList MakeList(const std::string& url, const std::vector<TestFile>& files);

// One SHA-256 per piece of pieceSize bytes, as the publisher's tool computes them.
std::vector<PieceDigest> PiecesOf(std::string_view bytes, uint64_t pieceSize);

// Names in list the piece map of files (its entries, in order) as "filelist.pieces", with its
// piece size and SHA-256, and returns the map's bytes.
std::string AddPieceMap(CFileList& list, const std::vector<TestFile>& files, uint64_t pieceSize);

// The list as the JSON document the server publishes.
std::string ListDocument(const CFileList& list);

// Serves each file at prefix + its name, as a base address ending in prefix expects; shape,
// when given, changes a file's route (wrong bytes, a 503, a stall) before it is set.
void ServeFiles(FaultServer& server, const std::vector<TestFile>& files,
                const std::string& prefix = "/",
                const std::function<void(const TestFile&, FaultRoute&)>& shape = {});

// Today's local date as "YYYYMMDD", as the daily log file is named.
std::string Today();
