// Repair by the piece: a file on disk checked against the piece map on several threads, and
// only the pieces that differ fetched by range, checked, and written where they stand.
// Thread: the worker's thread, or a lane's with several transfers at once.
#define QB_DOWNLOAD_WORKER_UNIT
#include "download/worker/download_thread_parts.h"

using namespace worker_detail;

namespace {

// Threads that hash one file's pieces: the machine's cores, up to eight.
int PieceThreads() {
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
}

}  // namespace

uint64_t CDownloadThread::ReadHeld(RunContext& run, const FileTask& file, uint64_t offset,
                                   uint64_t size, std::vector<unsigned char>& buffer) {
    const int fd = run.folder.OpenBeneath(file.entry.Name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        return 0;
    }
    uint64_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, buffer.data() + got, static_cast<size_t>(size - got),
                                  static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<uint64_t>(n);
    }
    ::close(fd);
    // Anything short of all of them: the piece comes whole.
    return got == size ? got : 0;
}

bool CDownloadThread::HasPieces(const FileTask& file) const {
    return m_pieceMap != nullptr && file.entry.Size > 0 &&
           static_cast<size_t>(file.index) < m_pieceMap->Files();
}

bool CDownloadThread::Journaled(const FileTask& file) const {
    return HasPieces(file) && !m_noJournal.contains(file.entry.Name);
}

void CDownloadThread::DropJournal(RunContext& run, const FileTask& file) const {
    if (!m_noJournal.contains(file.entry.Name)) {
        CPieceJournal::Remove(run.folder, file.entry.Name);
    }
}

void CDownloadThread::BeginHashing(RunContext& run, FileTask& file) {
    const FileEntry& entry = file.entry;
    file.pieceHasher.Abandon();
    file.verifier.reset();
    file.journal.reset();
    file.piecesOnly = false;
    file.pipelined = false;
    if (file.overflow || file.total < kPipelinedHashSize) {
        return;
    }
    if (Journaled(file)) {
        const CPieceMap& map = *m_pieceMap;
        const size_t index = static_cast<size_t>(file.index);
        const CPieceJournal::Pieces pieces{entry.Size, map.PieceSize(), &map.Digest(index, 0),
                                           map.Pieces(index)};
        // The pieces held before a resume were all checked, or vouched for by the journal; the
        // verifier's first report records them, on its own thread, as a flush may take a while.
        const size_t first = WholePieces(entry.Size, file.done, map.PieceSize());
        const int flushFd = run.folder.OpenBeneath(entry.Name, O_RDONLY | O_NONBLOCK);
        const int readFd = run.folder.OpenBeneath(entry.Name, O_RDONLY | O_NONBLOCK);
        if (flushFd >= 0 && readFd >= 0) {
            file.journal =
                std::make_unique<CPieceJournal>(run.folder, entry.Name, flushFd, pieces,
                                                [this](int fd) { return m_system.FlushFile(fd); });
            CPieceJournal* journal = file.journal.get();
            file.verifier = std::make_unique<CPieceVerifier>(
                entry.Size, map.PieceSize(), pieces.digests, pieces.count, first,
                std::clamp<uint64_t>(entry.Size / 16, kJournalMinStep, kJournalMaxStep),
                [journal](size_t verified) { journal->Record(verified); });
            // Resumed, the pieces are the file's verdict; fetched from its start, they only feed
            // the journal, on cores the download and the file's MD5 leave idle.
            file.piecesOnly = file.done > 0;
            if (!file.pieceHasher.Begin(readFd, PieceOffset(first, map.PieceSize()), file.done,
                                        StopFlag(run), *file.verifier,
                                        file.piecesOnly ? nullptr : &file.hasher)) {
                file.verifier.reset();
                file.piecesOnly = false;
            }
        } else {
            for (const int fd : {flushFd, readFd}) {
                if (fd >= 0) {
                    ::close(fd);
                }
            }
        }
    }
    if (!file.piecesOnly) {
        file.pipelined = file.hasher.Begin(
            run.folder.OpenBeneath(entry.Name, O_RDONLY | O_NONBLOCK), file.done, StopFlag(run));
    }
}

CDownloadThread::Check CDownloadThread::DecideByPieces(RunContext& run, FileTask& file,
                                                       uint64_t size, uint64_t& localSize) {
    const FileEntry& entry = file.entry;
    const CPieceMap& map = *m_pieceMap;
    const int fd = run.folder.OpenBeneath(entry.Name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        g_Log.Print(LOG_ERROR, "failed to get file checksum so re-download - (%ld)",
                    static_cast<long>(errno));
        return Check::Replace;
    }
    PieceCheck check;
    check.fd = fd;
    check.size = entry.Size;
    check.available = std::min(size, entry.Size);
    check.pieceSize = map.PieceSize();
    check.digests = &map.Digest(static_cast<size_t>(file.index), 0);
    check.pieces = map.Pieces(static_cast<size_t>(file.index));
    if (Journaled(file)) {
        check.trusted = CPieceJournal::Read(
            run.folder, entry.Name, fd, check.available,
            CPieceJournal::Pieces{entry.Size, check.pieceSize, check.digests, check.pieces});
        if (check.trusted > 0) {
            g_Log.Print(LOG_INFO, "file pieces verified before - %zu of %zu pieces", check.trusted,
                        check.pieces);
        }
    }
    check.threads = PieceThreads();
    check.running = StopFlag(run);
    std::vector<bool> good;
    const TransferError error = CheckPieces(check, good);
    ::close(fd);
    if (error.Is(TransferError::Domain::Stopped)) {
        return Check::Stopped;
    }
    if (error.Failed()) {
        g_Log.Print(LOG_ERROR, "failed to get file checksum so re-download - (%ld)", error.code);
        return Check::Replace;
    }
    PieceRepair plan = PlanRepair(good, entry.Size, map.PieceSize());
    if (plan.pieces == 0 && size == entry.Size) {
        g_Log.Print(LOG_INFO, "file checksum is valid so download skip");
        DropJournal(run, file);
        localSize = size;
        return Check::Skip;
    }
    // A short file whose pieces all match goes on from its end, as without pieces.
    if (size < entry.Size && plan.runs.size() == 1 &&
        plan.runs.front().first == WholePieces(entry.Size, check.available, map.PieceSize())) {
        g_Log.Print(LOG_INFO, "file download relay mode");
        localSize = size;
        return Check::Resume;
    }
    g_Log.Print(LOG_WARNING,
                "local file differs so repair - %zu of %zu pieces, %" PRIu64 " bytes (size %" PRIu64
                ")",
                plan.pieces, check.pieces, plan.bytes, size);
    file.repair = std::move(plan);
    file.held = check.available;
    return Check::Repair;
}

CDownloadThread::Next CDownloadThread::Repair(RunContext& run, FileTask& file) {
    if (!Going(run)) {
        return Next::End;
    }
    const FileEntry& entry = file.entry;
    // Pieces are rewritten where they stand: the journal would vouch for bytes in flux.
    DropJournal(run, file);
    if (const int error = file.target.OpenInPlace(run.folder, entry.Name); error != 0) {
        const std::string detail =
            m_strInstallFolder + "/" + entry.Name + ": " + file.target.ErrorText();
        g_Log.Print(LOG_ERROR, "failed to create(open) file - (%ld): %s", static_cast<long>(error),
                    detail.c_str());
        return EndWithDetail(run, detail, IDS_FILE_CREATE_FAILED, error);
    }
    // A longer file is cut to its size first; a shorter one grows as its last pieces land.
    struct stat st {};
    if (::fstat(file.target.Fd(), &st) != 0 ||
        (static_cast<uint64_t>(st.st_size) > entry.Size &&
         ::ftruncate(file.target.Fd(), static_cast<off_t>(entry.Size)) != 0)) {
        const int error = errno;
        file.target.Close();
        return EndTransfer(run, file, Failure::Write, TransferError::System(error));
    }
    // Shown like a download of the pieces to fetch; the bytes kept count as present at once.
    file.kept = entry.Size - file.repair.bytes;
    file.total = file.repair.bytes;
    file.done = 0;
    m_nTotalDone += file.kept;
    file.writebackFrom = 0;
    file.sampleAt = m_system.Now();
    file.sampleFrom = 0;
    if (!PostFile(run, file, false, file.total, file.done)) {
        file.target.Close();
        return EndWith(run, IDS_NO_MEMORY_MESSAGE);
    }
    std::vector<unsigned char> buffer;
    try {
        buffer.resize(static_cast<size_t>(std::min(m_pieceMap->PieceSize(), entry.Size)));
    } catch (const std::bad_alloc&) {
        file.target.Close();
        return EndWith(run, IDS_NO_MEMORY_MESSAGE);
    }
    std::vector<std::pair<size_t, size_t>> runs = file.repair.runs;
    std::vector<size_t> failed;
    // A piece that does not match is asked once more on its own (from another mirror where
    // there is one); a second failure counts as a checksum mismatch of the file.
    for (int pass = 0; pass < 2 && !runs.empty(); ++pass) {
        failed.clear();
        for (const auto& [first, last] : runs) {
            bool refused = false;
            if (const std::optional<Next> ended =
                    RepairRun(run, file, first, last, pass == 0, buffer, failed, refused)) {
                return *ended;
            }
            if (run.stopped) {
                file.target.Close();
                return Next::File;
            }
            if (refused) {
                g_Log.Print(LOG_WARNING, "range request is answered with the whole file");
                run.shared.mirrors->IgnoresRanges(file.mirror);
                file.target.Close();
                m_nTotalDone -= file.kept + file.done;
                file.repairing = false;
                file.kept = 0;
                file.done = 0;
                return Next::Step;
            }
        }
        runs.clear();
        for (const size_t piece : failed) {
            runs.emplace_back(piece, piece);
        }
    }
    file.target.Close();
    if (!failed.empty()) {
        g_Log.Print(LOG_ERROR, "piece checksum keeps failing - %s (piece %zu)", entry.Name.c_str(),
                    failed.front());
        // The next attempt counts what is on disk again.
        m_nTotalDone -= file.kept + file.done;
        return Mismatch(run, file, false);
    }
    if (file.percent != 100) {
        file.percent = 100;
        if (!PostFile(run, file, false, file.total, file.total)) {
            return EndWith(run, IDS_NO_MEMORY_MESSAGE);
        }
    }
    g_Log.Print(LOG_INFO, "file repair success - %s (%zu pieces, %" PRIu64 " bytes)",
                entry.Name.c_str(), file.repair.pieces, file.repair.bytes);
    run.failures = 0;
    file.finished = true;
    return Next::File;
}

std::optional<CDownloadThread::Next> CDownloadThread::RepairRun(
    RunContext& run, FileTask& file, size_t first, size_t last, bool useHeld,
    std::vector<unsigned char>& buffer, std::vector<size_t>& failed, bool& refused) {
    CHttpClient& client = run.client;
    CMirrorSet& mirrors = *run.shared.mirrors;
    const CPieceMap& map = *m_pieceMap;
    const FileEntry& entry = file.entry;
    const size_t index = static_cast<size_t>(file.index);
    const uint64_t pieceSize = map.PieceSize();
    file.mirror = mirrors.Pick().mirror;
    if (mirrors.Count() > 1) {
        g_Log.Print(LOG_INFO, "download from mirror : %s", mirrors.Name(file.mirror).c_str());
    }
    uint64_t from = PieceOffset(first, pieceSize);
    const uint64_t end = PieceOffset(last, pieceSize) + PieceLength(last, entry.Size, pieceSize);
    // The bytes on disk of a first piece cut by their end go into the buffer, and only the
    // rest comes from the server; the whole piece is checked all the same.
    uint64_t kept = 0;
    if (useHeld && file.held > from &&
        file.held < from + PieceLength(first, entry.Size, pieceSize)) {
        kept = ReadHeld(run, file, from, file.held - from, buffer);
        from += kept;
    }
    const std::string range = "Range:bytes=" + std::to_string(from) + "-" + std::to_string(end - 1);
    if (!client.OpenUrl(MakeFileUrl(mirrors.Base(file.mirror), entry.Name), range.c_str(),
                        &file.contentLength, kUserAgent)) {
        if (!Going(run)) {
            run.stopped = true;
            return std::nullopt;
        }
        file.target.Close();
        return EndTransfer(run, file, Failure::Request, client.LastError(), client.ErrorDetail(),
                           client.RetryAfterSeconds(), client.LastOsError());
    }
    // Anything but exactly the bytes asked for: the file comes whole instead.
    if (client.StatusCode() != 206 || file.contentLength != end - from) {
        client.CloseRequest();
        refused = true;
        return std::nullopt;
    }
    const size_t failedBefore = failed.size();
    for (size_t piece = first; piece <= last; ++piece) {
        const uint64_t length = PieceLength(piece, entry.Size, pieceSize);
        for (uint64_t filled = piece == first ? kept : 0; filled < length;) {
            const unsigned char* data = nullptr;
            uint32_t got = 0;
            const uint32_t want = static_cast<uint32_t>(
                std::min<uint64_t>(CHttpClient::TRANSFER_BUFFER_SIZE, length - filled));
            if (!Going(run)) {
                run.stopped = true;
                client.CloseRequest();
                return std::nullopt;
            }
            if (!client.Read(want, data, got)) {
                if (!Going(run)) {
                    run.stopped = true;
                    return std::nullopt;
                }
                file.target.Close();
                return EndTransfer(run, file, Failure::Read, client.LastError(),
                                   client.ReadErrorText());
            }
            if (got == 0) {
                file.target.Close();
                return EndTransfer(run, file, Failure::CutShort, STOPPED_BY_REQUEST);
            }
            got = static_cast<uint32_t>(std::min<uint64_t>(got, length - filled));
            std::memcpy(buffer.data() + filled, data, got);
            filled += got;
            // A stop during the wait is seen before the next read.
            m_rateLimit.Take(got, m_system, *StopFlag(run));
        }
        const std::string_view bytes(reinterpret_cast<const char*>(buffer.data()),
                                     static_cast<size_t>(length));
        if (Sha256Digest(bytes) != map.Digest(index, piece)) {
            g_Log.Print(LOG_WARNING, "invalid piece checksum - %s (piece %zu)", entry.Name.c_str(),
                        piece);
            failed.push_back(piece);
            continue;
        }
        if (const int error =
                WriteAllAt(file.target.Fd(), buffer.data(), static_cast<size_t>(length),
                           PieceOffset(piece, pieceSize));
            error != 0) {
            file.target.Close();
            return EndTransfer(run, file, Failure::Write, TransferError::System(error));
        }
        if (!CountWritten(run, file, static_cast<uint32_t>(length))) {
            file.target.Close();
            return EndWith(run, IDS_NO_MEMORY_MESSAGE);
        }
    }
    client.CloseRequest();
    // A mirror whose bytes fail a piece is dropped for the run, like one failing a checksum.
    if (failed.size() > failedBefore && mirrors.Count() > 1) {
        mirrors.BadBytes(file.mirror);
    }
    return std::nullopt;
}
