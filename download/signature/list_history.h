// The newest signed list this user has accepted from each address with each key: the
// timestamps that keep an older list from being taken again. One small text file in the
// user's state folder, replaced atomically (but not flushed to disk); a line per key and
// address, "KEYID TIMESTAMP ADDRESS".
// Thread: the caller's; each call reads or replaces the whole file. Two programs recording at
// the same moment may lose one of the two records, never the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class CListHistory {
public:
    // Far more than a user's lists; a longer file is not read (and not replaced).
    static constexpr size_t MAX_FILE_BYTES = 256 * 1024;

    explicit CListHistory(std::string path) : m_strPath(std::move(path)) {}

    // "$XDG_STATE_HOME/Quellbridger/signed-lists" (else below ~/.local/state); empty when no
    // state folder can be found.
    static std::string DefaultPath();

    // The timestamp recorded for url signed with keyId; nullopt when none is (or the file
    // cannot be read: a line that is not whole is skipped).
    std::optional<int64_t> Newest(const std::string& url, const std::string& keyId) const;

    // Records timestamp for url and keyId unless a later one is recorded; makes the folder
    // (0700) when missing. 0 or an errno: EINVAL for an address or key id with control
    // characters or blanks in the key id, EFBIG when the file is over MAX_FILE_BYTES.
    int Record(const std::string& url, const std::string& keyId, int64_t timestamp) const;

    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
};
