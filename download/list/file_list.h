// The file list: what to install, read from the server's JSON document.
// Thread: any; plain values, each owner holds its own copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "platform/build_info.h"

// The list version this installer reads ("2023.08.14.01").
constexpr const char* INSTALLER_VERSION = QB_LIST_VERSION;
// Far above any real list (a few hundred bytes per file) and far below what could hurt.
constexpr size_t MAX_FILE_LIST_BYTES = 16 * 1024 * 1024;

struct FileEntry {
    std::string Name;      // relative path below the install folder and the list's URL
    uint64_t Size = 0;     // bytes of the complete file
    std::string CheckSum;  // MD5, 32 upper-case hex digits
};

class IJsonSerializable {
public:
    virtual ~IJsonSerializable() = default;
    virtual void Serialize(Json::Value& root) = 0;
    virtual void Deserialize(Json::Value& root) = 0;
};

class CFileList : public IJsonSerializable {
public:
    ~CFileList() override = default;

    void Serialize(Json::Value& root) override;
    // Appends the document's entries; Mirrors is replaced. Throws Json::Exception for members
    // that cannot be converted; the list is then left exactly as it was.
    void Deserialize(Json::Value& root) override;

    std::string Version;
    std::string URL;
    // More base addresses serving the same files as URL, in the publisher's order; written
    // only when there are any, so a list without them reads and writes as it always has.
    std::vector<std::string> Mirrors;
    int32_t TotalCount = 0;
    uint64_t TotalSize = 0;
    std::vector<FileEntry> FileList;
    // The piece map (see piece_map.h): the size of a piece, the map's name below URL and its
    // SHA-256 in lower-case hex. All empty for a list without pieces, and then not written.
    uint64_t PieceSize = 0;
    std::string PieceMap;
    std::string PieceMapSHA256;
};

// Parses text (up to its first zero byte) leniently and hands the root to target.
// False for a null target, text that is not JSON, or members of the wrong kind; the target
// is untouched then. Never throws.
bool LoadFromJsonText(IJsonSerializable* target, const char* text);

// A list naming more mirrors than this is refused: no publisher runs that many, and each costs
// the run a connection ramp and a log name.
constexpr size_t MAX_LIST_MIRRORS = 64;

// The document's Mirrors member into mirrors, as both readers read it: missing or null is
// none; anything but an array of at most MAX_LIST_MIRRORS strings is refused (false, the
// reason in problem, mirrors untouched). The addresses are checked with the rest of the list.
bool ReadListMirrors(const Json::Value* member, std::vector<std::string>& mirrors,
                     std::string& problem);
