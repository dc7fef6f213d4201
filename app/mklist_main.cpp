// quellbridger-mklist [--pieces SIZE] DIR URL: prints the file list document for the files
// below DIR, served at URL (a folder address ending in '/'). With --pieces, also writes the
// piece map into DIR and names it in the list.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <json/writer.h>

#include "download/list/checksum.h"
#include "download/list/file_list.h"
#include "download/list/file_list_check.h"
#include "download/list/piece_map.h"
#include "platform/atomic_file.h"
#include "platform/build_info.h"

namespace {

// Beside the list in the folder it describes, and never listed itself.
constexpr const char* kListName = "filelist.json";
constexpr const char* kMapName = "filelist.pieces";

// Status 2 marks a usage error, as the installer's command line does.
int Usage() {
    std::fprintf(stderr, "Usage: quellbridger-mklist [--pieces SIZE] DIR URL > filelist.json\n");
    return 2;
}

// The list's own files, and what a run killed while it wrote the map left behind
// (WriteFileAtomically's temporary name).
bool IsListFile(const std::string& name) {
    // Names are relative to DIR, so only root-level matches are skipped: "sub/filelist.json" is
    // still listed, while a root ".filelist.pieces.<suffix>" is not.
    return name == kListName || name == kMapName ||
           name.starts_with(std::string(".") + kMapName + ".");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("quellbridger-mklist %s\n", QB_VERSION);
        return 0;
    }
    uint64_t pieceSize = 0;
    // --pieces is recognized only as the first argument; anywhere else it breaks the argument
    // count and gives the usage error.
    if (argc >= 2 && std::string(argv[1]) == "--pieces") {
        if (argc < 3 || !ParsePieceSize(argv[2], pieceSize)) {
            std::fprintf(stderr,
                         "quellbridger-mklist: --pieces takes a multiple of 4K from 64K to 64M, "
                         "such as 1M\n");
            return 2;
        }
        // Shifts past the option and its value so that argv[1] is DIR and argv[2] is URL, as
        // without the option.
        argc -= 2;
        argv += 2;
    }
    if (argc != 3) {
        return Usage();
    }
    const std::filesystem::path root = argv[1];
    CFileList list;
    list.Version = INSTALLER_VERSION;
    list.URL = argv[2];
    // A URL ending in "dl" becomes "dl/"; an empty URL stays empty.
    if (!list.URL.empty() && list.URL.back() != '/') {
        list.URL += '/';
    }
    std::vector<std::string> names;
    std::error_code error;
    // Iteration stops at the first error. Symlinks and other non-regular entries are left out, and
    // names are relative to DIR with '/' separators.
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file() && !it->is_symlink()) {
            const std::string name = it->path().lexically_relative(root).generic_string();
            if (!IsListFile(name)) {
                names.push_back(name);
            }
        }
    }
    if (error) {
        std::fprintf(stderr, "quellbridger-mklist: %s: %s\n", argv[1], error.message().c_str());
        return 1;
    }
    // Sorting removes the directory iteration order, so the same tree always gives the same
    // document.
    std::sort(names.begin(), names.end());
    std::vector<std::vector<PieceDigest>> pieces;
    for (const std::string& name : names) {
        // Names are checked after the whole walk, and a bad name ends the run before anything is
        // printed.
        if (!IsSafeRelativeName(name)) {
            std::fprintf(stderr, "quellbridger-mklist: %s: name cannot be listed\n", name.c_str());
            return 1;
        }
        FileEntry entry;
        entry.Name = name;
        entry.Size = std::filesystem::file_size(root / name);
        // With pieces, emplace_back adds one digest vector per file, in the same order as
        // FileList.
        const TransferError error = pieceSize != 0
                                        ? HashFilePieces((root / name).string(), pieceSize,
                                                         entry.CheckSum, pieces.emplace_back())
                                        : GetFileChecksum((root / name).string(), entry.CheckSum);
        if (error.Failed()) {
            std::fprintf(stderr, "quellbridger-mklist: %s: error %ld\n", name.c_str(), error.code);
            return 1;
        }
        // The size is read before hashing. If the piece count disagrees with PieceCount for that
        // size, the file changed in between, for instance by growing.
        if (pieceSize != 0 && pieces.back().size() != PieceCount(entry.Size, pieceSize)) {
            std::fprintf(stderr, "quellbridger-mklist: %s: changed while it was read\n",
                         name.c_str());
            return 1;
        }
        list.TotalSize += entry.Size;
        list.FileList.push_back(std::move(entry));
    }
    list.TotalCount = static_cast<int32_t>(list.FileList.size());
    if (pieceSize != 0) {
        const std::string map = CPieceMap::Write(pieceSize, pieces);
        // The limit is checked before writing, so an oversized map never replaces one already on
        // disk.
        if (map.size() > MAX_PIECE_MAP_BYTES) {
            std::fprintf(stderr,
                         "quellbridger-mklist: the piece map would be %zu bytes, over the %llu "
                         "bytes the installer reads; choose larger pieces\n",
                         map.size(), static_cast<unsigned long long>(MAX_PIECE_MAP_BYTES));
            return 1;
        }
        // Never seen half written, by a server or a run of this tool.
        if (const int error = WriteFileAtomically((root / kMapName).string(), map, 0644);
            error != 0) {
            std::fprintf(stderr, "quellbridger-mklist: %s: %s\n", (root / kMapName).c_str(),
                         std::strerror(error));
            return 1;
        }
        list.PieceSize = pieceSize;
        list.PieceMap = kMapName;
        // The hash ties the list to exactly this map text.
        list.PieceMapSHA256 = Sha256Text(map);
    }
    Json::Value root_value;
    list.Serialize(root_value);
    // Compact: a list of many files stays well within the size the installer reads.
    Json::StreamWriterBuilder builder;
    // An empty indentation makes the writer emit the document without line breaks or indents.
    builder["indentation"] = "";
    std::ostringstream text;
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    writer->write(root_value, &text);
    text << "\n";
    const std::string document = text.str();
    // An oversized list only gets a warning: the document is still printed and the exit status
    // stays 0.
    if (document.size() > MAX_FILE_LIST_BYTES) {
        std::fprintf(stderr,
                     "quellbridger-mklist: warning: the list is %zu bytes, over the %zu bytes the "
                     "installer reads; it will refuse it\n",
                     document.size(), MAX_FILE_LIST_BYTES);
    }
    std::cout << document;
    return 0;
}
