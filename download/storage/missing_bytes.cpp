/*
 * Sums the bytes each listed entry still lacks below folder, one lstat per entry, and saturates at
 * the largest uint64_t instead of wrapping.
 */
#include "download/storage/missing_bytes.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

uint64_t MissingBytes(const CFileList& list, const std::string& folder) {
    // A negative TotalCount counts as none, and a count past the vector stops at its end.
    const size_t count =
        std::min(static_cast<size_t>(std::max(list.TotalCount, 0)), list.FileList.size());
    uint64_t missing = 0;
    for (size_t i = 0; i < count; ++i) {
        const FileEntry& entry = list.FileList[i];
        uint64_t present = 0;
        struct stat st {};
        if (::lstat((folder + "/" + entry.Name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            present = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), entry.Size);
        }
        // This cannot underflow, because present was capped at Size.
        const uint64_t left = entry.Size - present;
        missing = left > std::numeric_limits<uint64_t>::max() - missing
                      ? std::numeric_limits<uint64_t>::max()
                      : missing + left;
    }
    return missing;
}
