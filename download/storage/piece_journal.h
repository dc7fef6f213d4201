// A small record beside a partial file of how many of its leading pieces were verified and
// are on disk, so that a run after a crash, a kill or a stop does not hash them again.
// Each record is written only after the file's data is flushed; a torn, stale or foreign
// record is never trusted (its own SHA-256, the file's device and inode, size and the
// digests it vouches for are all checked).
// Thread: Record on the hashing thread; the rest on the thread running the file's steps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "download/list/piece_map.h"

class CInstallDir;

class CPieceJournal {
public:
    // The journal's name for a file's name.
    static std::string NameFor(const std::string& fileName);

    // What a journal must agree with to be trusted: the file's listed size, the piece size
    // and the digests of its pieces.
    struct Pieces {
        uint64_t size = 0;
        uint64_t pieceSize = 0;
        const PieceDigest* digests = nullptr;
        size_t count = 0;
    };

    // The leading pieces the journal of fileName vouches for, for the file open as dataFd,
    // of which available bytes are on disk; 0 when there is none or it cannot be trusted.
    static size_t Read(const CInstallDir& folder, const std::string& fileName, int dataFd,
                       uint64_t available, const Pieces& pieces);
    // Removes fileName's journal; a missing one is no failure.
    static void Remove(const CInstallDir& folder, const std::string& fileName);

    // Flushes a file's data and then records what was verified. Takes dataFd over (a
    // descriptor of the file, for flushing; read-only is enough). flush gives 0 or errno.
    CPieceJournal(const CInstallDir& folder, std::string fileName, int dataFd, Pieces pieces,
                  std::function<int(int fd)> flush);
    ~CPieceJournal();
    CPieceJournal(const CPieceJournal&) = delete;
    CPieceJournal& operator=(const CPieceJournal&) = delete;

    // Pieces [0, verified) are verified: once the data is flushed, the journal says so. No
    // more than it already says is not written again; a failure leaves the journal as it was,
    // which only costs a later run some hashing. One thread at a time.
    void Record(size_t verified);

private:
    const CInstallDir& m_folder;
    const std::string m_name;
    int m_dataFd;
    const Pieces m_pieces;
    const std::function<int(int fd)> m_flush;
    size_t m_recorded = 0;
};
