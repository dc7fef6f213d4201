/*
 * Builds the publisher's side of a download for tests: a file list with sizes and MD5s, an
 * optional piece map of per-piece SHA-256 digests, the list as indented JSON, and FaultServer
 * routes serving each file's bytes. Calling AddPieceMap on a MakeList result before ListDocument
 * puts the map's name, piece size and digest into the published document. Today gives the local
 * date in the daily log's name format.
 */
#include "support/test_list.h"

#include <json/json.h>

#include <ctime>

#include "download/net/list_fetch.h"
#include "support/test_data.h"

CFileList MakeList(const std::string& url, const std::vector<TestFile>& files) {
    CFileList list;
    list.Version = INSTALLER_VERSION;
    list.URL = url;
    for (const TestFile& file : files) {
        // Each entry holds the name, the byte count and the Md5Hex of the bytes; TotalSize sums
        // the counts.
        list.FileList.push_back({file.name, file.bytes.size(), Md5Hex(file.bytes)});
        list.TotalSize += file.bytes.size();
    }
    list.TotalCount = static_cast<int32_t>(files.size());
    return list;
}

std::vector<PieceDigest> PiecesOf(std::string_view bytes, uint64_t pieceSize) {
    std::vector<PieceDigest> pieces;
    // substr stops at the end, so the last piece may be short: 10 bytes at pieceSize 4 give pieces
    // of 4, 4 and 2; empty bytes give no pieces.
    for (size_t at = 0; at < bytes.size(); at += pieceSize) {
        pieces.push_back(Sha256Digest(bytes.substr(at, pieceSize)));
    }
    return pieces;
}

std::string AddPieceMap(CFileList& list, const std::vector<TestFile>& files, uint64_t pieceSize) {
    std::vector<std::vector<PieceDigest>> digests;
    for (const TestFile& file : files) {
        digests.push_back(PiecesOf(file.bytes, pieceSize));
    }
    std::string map = CPieceMap::Write(pieceSize, digests);
    list.PieceSize = pieceSize;
    // Only the name, piece size and digest go into the list; the caller serves the returned map
    // bytes itself.
    list.PieceMap = "filelist.pieces";
    list.PieceMapSHA256 = Sha256Text(map);
    return map;
}

std::string ListDocument(const CFileList& list) {
    // Serialize runs on a copy, so the caller's list stays as passed.
    CFileList copy = list;
    Json::Value root;
    copy.Serialize(root);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    return Json::writeString(builder, root) + "\n";
}

void ServeFiles(FaultServer& server, const std::vector<TestFile>& files, const std::string& prefix,
                const std::function<void(const TestFile&, FaultRoute&)>& shape) {
    for (const TestFile& file : files) {
        FaultRoute route;
        route.body = file.bytes;
        if (shape) {
            shape(file, route);
        }
        // By now shape has edited the route, which is moved into the server under prefix plus the
        // file name.
        server.SetRoute(prefix + file.name, std::move(route));
    }
}

std::string Today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    // Eight digits and the terminator fit the 16-byte buffer.
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}
