#include "download/storage/piece_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "download/storage/install_dir.h"
#include "download/storage/piece_check.h"

namespace {

// "QBJOURN1", size, piece size, device, inode, verified pieces, the SHA-256 of those pieces'
// digests from the map, and the SHA-256 of all that; in the machine's byte order, as the
// journal never leaves it.
constexpr char kMagic[8] = {'Q', 'B', 'J', 'O', 'U', 'R', 'N', '1'};
constexpr size_t kFields = 5;
constexpr size_t kBodySize = sizeof(kMagic) + kFields * 8 + PIECE_DIGEST_BYTES;
constexpr size_t kRecordSize = kBodySize + PIECE_DIGEST_BYTES;
using RecordBytes = std::array<unsigned char, kRecordSize>;

PieceDigest DigestOfDigests(const PieceDigest* digests, size_t count) {
    return Sha256Digest(
        std::string_view(reinterpret_cast<const char*>(digests), count * sizeof(PieceDigest)));
}

RecordBytes MakeRecord(const CPieceJournal::Pieces& pieces, const struct stat& st,
                       size_t verified) {
    RecordBytes record{};
    std::memcpy(record.data(), kMagic, sizeof(kMagic));
    const uint64_t fields[kFields] = {pieces.size, pieces.pieceSize,
                                      static_cast<uint64_t>(st.st_dev),
                                      static_cast<uint64_t>(st.st_ino), verified};
    std::memcpy(record.data() + sizeof(kMagic), fields, sizeof(fields));
    const PieceDigest vouched = DigestOfDigests(pieces.digests, verified);
    std::memcpy(record.data() + sizeof(kMagic) + sizeof(fields), vouched.data(), vouched.size());
    const PieceDigest sum =
        Sha256Digest(std::string_view(reinterpret_cast<const char*>(record.data()), kBodySize));
    std::memcpy(record.data() + kBodySize, sum.data(), sum.size());
    return record;
}

}  // namespace

std::string CPieceJournal::NameFor(const std::string& fileName) {
    return fileName + ".qbpieces";
}

size_t CPieceJournal::Read(const CInstallDir& folder, const std::string& fileName, int dataFd,
                           uint64_t available, const Pieces& pieces) {
    const int fd = folder.OpenBeneath(NameFor(fileName), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        return 0;
    }
    RecordBytes record{};
    struct stat journal {};
    const bool read =
        ::fstat(fd, &journal) == 0 && S_ISREG(journal.st_mode) &&
        ::pread(fd, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size());
    ::close(fd);
    struct stat st {};
    if (!read || ::fstat(dataFd, &st) != 0) {
        return 0;
    }
    uint64_t verified = 0;
    std::memcpy(&verified, record.data() + sizeof(kMagic) + (kFields - 1) * 8, sizeof(verified));
    // Only pieces wholly on disk can be vouched for; that they are of this very file, under
    // this map, is the record this file and map would make, byte for byte.
    if (verified > pieces.count ||
        verified > WholePieces(pieces.size, available, pieces.pieceSize)) {
        return 0;
    }
    const size_t count = static_cast<size_t>(verified);
    return MakeRecord(pieces, st, count) == record ? count : 0;
}

void CPieceJournal::Remove(const CInstallDir& folder, const std::string& fileName) {
    folder.RemoveBeneath(NameFor(fileName));
}

CPieceJournal::CPieceJournal(const CInstallDir& folder, std::string fileName, int dataFd,
                             Pieces pieces, std::function<int(int fd)> flush)
    : m_folder(folder),
      m_name(NameFor(fileName)),
      m_dataFd(dataFd),
      m_pieces(pieces),
      m_flush(std::move(flush)) {}

CPieceJournal::~CPieceJournal() {
    if (m_dataFd >= 0) {
        ::close(m_dataFd);
    }
}

void CPieceJournal::Record(size_t verified) {
    verified = std::min(verified, m_pieces.count);
    struct stat st {};
    if (verified <= m_recorded || m_dataFd < 0 || ::fstat(m_dataFd, &st) != 0 ||
        m_flush(m_dataFd) != 0) {
        return;
    }
    const RecordBytes record = MakeRecord(m_pieces, st, verified);
    const int fd = m_folder.OpenBeneath(m_name, O_WRONLY | O_CREAT | O_NONBLOCK, 0644);
    if (fd < 0) {
        return;
    }
    struct stat journal {};
    if (::fstat(fd, &journal) == 0 && S_ISREG(journal.st_mode)) {
        // One write of the whole record at the start: a torn one fails its own check.
        if (::pwrite(fd, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size())) {
            m_recorded = verified;
        }
    }
    ::close(fd);
}
