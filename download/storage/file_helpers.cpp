/*
 * Makes sure a folder exists, creating every missing level, and returns true only if a folder is
 * there afterwards.
 */
#include "download/storage/file_helpers.h"

#include <filesystem>
#include <system_error>

bool CreateInstallFolder(const std::string& folder) {
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) {
        return true;
    }
    std::filesystem::create_directories(folder, error);
    return !error && std::filesystem::is_directory(folder, error);
}
