#include "download/list/file_list.h"

#include <cstring>
#include <exception>
#include <string_view>

// Json::Reader is the lenient reader (comments, any root, trailing text); newer builders
// are stricter about exactly the documents the server has always been allowed to send.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <json/reader.h>
#pragma GCC diagnostic pop

namespace {

// Found without a copy of the key: the tree's find takes a range of characters.
constexpr std::string_view kFileList = "FileList";
constexpr std::string_view kMirrors = "Mirrors";

}  // namespace

void CFileList::Serialize(Json::Value& root) {
    root["Version"] = Version;
    root["URL"] = URL;
    root["TotalCount"] = static_cast<Json::Int>(TotalCount);
    root["TotalSize"] = static_cast<Json::UInt64>(TotalSize);
    if (!Mirrors.empty()) {
        Json::Value mirrors(Json::arrayValue);
        for (const std::string& mirror : Mirrors) {
            mirrors.append(mirror);
        }
        root["Mirrors"] = mirrors;
    }
    if (PieceSize != 0 || !PieceMap.empty() || !PieceMapSHA256.empty()) {
        root["PieceSize"] = static_cast<Json::UInt64>(PieceSize);
        root["PieceMap"] = PieceMap;
        root["PieceMapSHA256"] = PieceMapSHA256;
    }
    Json::Value list(Json::arrayValue);
    for (const FileEntry& entry : FileList) {
        Json::Value item(Json::objectValue);
        item["Name"] = entry.Name;
        item["Size"] = static_cast<Json::UInt64>(entry.Size);
        item["CheckSum"] = entry.CheckSum;
        list.append(item);
    }
    root["FileList"] = list;
}

void CFileList::Deserialize(Json::Value& root) {
    // Built aside and moved in at the end, so a conversion error changes nothing.
    CFileList next(*this);
    next.Version = root.get("Version", "").asString();
    next.URL = root.get("URL", "").asString();
    next.TotalCount = root.get("TotalCount", 0).asInt();
    next.TotalSize = root.get("TotalSize", 0).asUInt64();
    next.PieceSize = root.get("PieceSize", 0).asUInt64();
    next.PieceMap = root.get("PieceMap", "").asString();
    next.PieceMapSHA256 = root.get("PieceMapSHA256", "").asString();
    std::string problem;
    if (!ReadListMirrors(root.isObject()
                             ? root.find(kMirrors.data(), kMirrors.data() + kMirrors.size())
                             : nullptr,
                         next.Mirrors, problem)) {
        throw Json::LogicError(problem);
    }
    const Json::Value* found =
        root.isObject() ? root.find(kFileList.data(), kFileList.data() + kFileList.size())
                        : nullptr;
    const Json::Value& list = found != nullptr ? *found : Json::Value::nullSingleton();
    if (list.isArray()) {
        next.FileList.reserve(next.FileList.size() + list.size());
        for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
            const Json::Value& item = list[i];
            if (!item.isObject()) {
                continue;
            }
            FileEntry entry;
            entry.Name = item.get("Name", "").asString();
            entry.Size = item.get("Size", 0).asUInt64();
            entry.CheckSum = item.get("CheckSum", "").asString();
            next.FileList.push_back(std::move(entry));
        }
    }
    *this = std::move(next);
}

bool ReadListMirrors(const Json::Value* member, std::vector<std::string>& mirrors,
                     std::string& problem) {
    if (member == nullptr || member->isNull()) {
        mirrors.clear();
        return true;
    }
    if (!member->isArray()) {
        problem = "Mirrors is not an array of addresses";
        return false;
    }
    if (member->size() > MAX_LIST_MIRRORS) {
        problem = "Mirrors names more than " + std::to_string(MAX_LIST_MIRRORS) + " addresses";
        return false;
    }
    std::vector<std::string> read;
    read.reserve(member->size());
    for (Json::ArrayIndex i = 0; i < member->size(); ++i) {
        // Unlike URL, no number or boolean is taken as its text: an address is only ever a
        // string, and anything else is a mistake the publisher should hear about.
        if (!(*member)[i].isString()) {
            problem = "Mirrors[" + std::to_string(i) + "] is not a string";
            return false;
        }
        read.push_back((*member)[i].asString());
    }
    mirrors = std::move(read);
    return true;
}

bool LoadFromJsonText(IJsonSerializable* target, const char* text) {
    if (target == nullptr || text == nullptr) {
        return false;
    }
    try {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        Json::Reader reader;
#pragma GCC diagnostic pop
        Json::Value root;
        // Lists saved on Windows often begin with a byte-order mark.
        if (std::strncmp(text, "\xEF\xBB\xBF", 3) == 0) {
            text += 3;
        }
        if (!reader.parse(text, text + std::strlen(text), root)) {
            return false;
        }
        target->Deserialize(root);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}
