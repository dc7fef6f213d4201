// The download worker's private parts, shared by its units (download_thread*.cpp) and by no
// one else: the constants of its policy, what a run, a connection and a file hold, and how a
// step ends the run. Thread: the worker's thread and its lanes; Pool only under its lock
// (its flags excepted).
#pragma once

#ifndef QB_DOWNLOAD_WORKER_UNIT
#error "only the download worker's units include this header"
#endif

#include "download/worker/download_thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "download/list/checksum.h"
#include "download/list/file_list_check.h"
#include "download/list/file_url.h"
#include "download/list/piece_map.h"
#include "download/net/connection_ramp.h"
#include "download/net/http_client.h"
#include "download/net/transfer_hub.h"
#include "download/storage/file_hasher.h"
#include "download/storage/file_helpers.h"
#include "download/storage/install_dir.h"
#include "download/storage/missing_bytes.h"
#include "download/storage/piece_check.h"
#include "download/storage/piece_journal.h"
#include "download/storage/piece_verifier.h"
#include "download/storage/target_file.h"
#include "download/worker/lane_records.h"
#include "download/worker/mirror_set.h"
#include "download/worker/range_fetcher.h"
#include "download/worker/take_order.h"
#include "download/worker/worker_system.h"
#include "platform/file_io.h"
#include "platform/log.h"
#include "platform/message_id.h"

namespace worker_detail {

inline constexpr const char* kUserAgent = "Quellbridger";
// Larger files are hashed while they arrive, on a second thread; for small ones a thread
// costs more than reading the file once more.
inline constexpr uint64_t kPipelinedHashSize = 4 * 1024 * 1024;
// The journal of verified pieces is brought up to date about sixteen times a file, within
// these bounds: each time waits for a flush of the file's data.
inline constexpr uint64_t kJournalMinStep = 1024 * 1024;
inline constexpr uint64_t kJournalMaxStep = 64 * 1024 * 1024;
// Writeback is started every so many bytes, so the flush before success finds little to do.
inline constexpr uint64_t kWritebackStep = 16 * 1024 * 1024;
// With several lanes, a complete file from this size on is flushed on its own lane while the
// others go on. A flush per small file would cost a journal commit each.
inline constexpr uint64_t kFlushOnItsOwnSize = 4 * 1024 * 1024;
// With a hub, files from this size on come over a connection of their own: a connection's
// window caps what all its streams bring together.
inline constexpr uint64_t kOwnConnectionSize = 1024 * 1024;
inline constexpr int kRangeConnections = 16;
// A range connection starts with a small range and grows it as it shows its pace, up to
// kRangeSize; the first answer of a split file brings kRangeSize.
inline constexpr uint64_t kFirstRangeSize = 256 * 1024;
inline constexpr uint64_t kRangeSize = 2 * 1024 * 1024;
inline constexpr int kRangeWaitMs = 50;
// How often a file on one connection asks whether ranges could help it along.
inline constexpr uint64_t kHelpCheckStep = 1024 * 1024;
inline constexpr uint32_t kHelpRateWindowMs = 500;
inline constexpr uint64_t kHelpMinRestMs = 1000;

// At most max characters of UTF-8 text, never cutting a character in half.
inline std::string CutCharacters(const std::string& text, size_t max) {
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == max) {
                return text.substr(0, i);
            }
            ++chars;
        }
    }
    return text;
}

inline bool IsDiskFull(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

inline TransferError ChecksumBeneath(const CInstallDir& folder, const std::string& name,
                                     std::string& checksum, const std::atomic<bool>* running) {
    checksum.clear();
    // O_NONBLOCK: a pipe swapped in must not hold the read.
    const int fd = folder.OpenBeneath(name, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        return TransferError::System(errno);
    }
    const TransferError error = GetFileChecksum(fd, checksum, running);
    ::close(fd);
    return error;
}

}  // namespace worker_detail

// The lanes of a run: which file the next lane takes, the records and log lines let out in
// list order, and how the lanes end. One file at a time is a run with one lane.
struct CDownloadThread::Pool {
    explicit Pool(int32_t count) : records(count) {}

    std::mutex lock;
    // Signalled when the shown file moves on or the run ends.
    std::condition_variable moved;
    std::optional<CTakeOrder> order;  // which file the next lane takes
    CLaneRecords records;
    int laneCount = 1;  // the lanes the run began with
    int lanes = 0;      // lanes not yet ended
    bool failed = false;
    // Cleared by the first failure, and with several lanes by a stop: the lanes end.
    std::atomic<bool> go{true};
    // What transfers and waits watch: the worker's running flag with one lane (on its own
    // thread), go with several (a stop reaches them through it, within a poll).
    const std::atomic<bool>* stop = &go;
};

// What every file of a run shares.
struct CDownloadThread::RunShared {
    explicit RunShared(int32_t count) : pool(count) {}

    // Every path below the folder is opened through this descriptor, following no link.
    CInstallDir folder;
    // Bytes not on disk when the run began, and bytes the run has written since.
    uint64_t missing = 0;
    std::atomic<uint64_t> written{0};
    // The lanes' requests to an https server, so that they share its connections (streams of
    // one connection over HTTP/2); null over http, where each lane keeps its own.
    std::unique_ptr<CTransferHub> hub;
    // Without a hub: how many lanes may have a connection of their own at once.
    std::unique_ptr<CConnectionRamp> ramp;
    // Where the files come from: the list's URL and its mirrors.
    std::optional<CMirrorSet> mirrors;
    Pool pool;
};

// What one connection holds from its start to its end: the whole run, or one transfer lane.
struct CDownloadThread::RunContext {
    RunContext(const HttpTimeouts& timeouts, RunShared& s)
        : client(timeouts), shared(s), folder(s.folder) {}

    CHttpClient client;
    RunShared& shared;
    CInstallDir& folder;
    // Checksum failures in a row, of the file at failedIndex.
    int32_t failedIndex = -1;
    int failures = 0;
    // A stop ended a transfer: the run goes no further and reports no success.
    bool stopped = false;
    // Automatic retry: failed attempts in a row at the file retryIndex, and the clock of its
    // last byte (or of its beginning).
    int32_t retryIndex = -1;
    // A file whose ranges failed goes on over one connection.
    int32_t plainIndex = -1;
    int retries = 0;
    uint32_t progressAt = 0;
    // A lane that holds one of the ramp's connections.
    bool slot = false;
};

// One file's way through the steps.
struct CDownloadThread::FileTask {
    FileTask(int32_t i, const FileEntry& e) : index(i), entry(e) {}
    // A file left unfinished keeps in its journal every piece verified until now.
    ~FileTask() {
        pieceHasher.Abandon();
        if (!finished && journal && verifier) {
            journal->Record(verifier->Verified());
        }
    }
    FileTask(const FileTask&) = delete;
    FileTask& operator=(const FileTask&) = delete;

    const int32_t index;
    const FileEntry& entry;
    // The millisecond clock when the file was begun.
    uint32_t startTime = 0;
    // Skipped as valid, or downloaded and verified.
    bool finished = false;
    // Decide and Open: the bytes on disk the transfer goes on from, when resumed.
    bool resume = false;
    uint64_t localSize = 0;
    uint64_t contentLength = 0;
    // Transfer: the size the file grows to (never past the listed one) and what it holds.
    uint64_t total = 0;
    uint64_t done = 0;
    bool overflow = false;
    // Larger files are hashed while they arrive.
    bool pipelined = false;
    CFileHasher hasher;
    // And, with pieces, checked piece by piece on a thread of their own, each verified piece
    // journaled; piecesOnly: resumed, so the pieces alone decide. Declared in the order
    // that ends the hashing before what it reports to.
    bool piecesOnly = false;
    std::unique_ptr<CPieceJournal> journal;
    std::unique_ptr<CPieceVerifier> verifier;
    CFileHasher pieceHasher;
    // Where the bytes go: opened once the answer is here, closed when the file's steps end.
    CTargetFile target;
    uint64_t writebackFrom = 0;
    int percent = 0;
    bool complete = false;
    // Open: the mirror asked, and milliseconds from the request to its answer.
    size_t mirror = 0;
    uint32_t answerMs = 0;
    // The mirror's speed is sampled about once a second from here.
    uint32_t sampleAt = 0;
    uint64_t sampleFrom = 0;
    // Transfer measures its speed over a while from here, to see whether ranges would help.
    uint64_t nextHelpCheck = 0;
    uint32_t rateSince = 0;
    uint64_t rateFrom = 0;
    // About one progress record a second.
    bool posted = false;
    uint32_t lastPost = 0;
    // For the phase trace: this attempt's first byte marked, and the time the ranges spent
    // waiting for the next bytes in order.
    bool firstByteMarked = false;
    uint32_t orderWaitMs = 0;
    // Decide: the pieces a repair fetches, when the file is mended in place.
    bool repairing = false;
    PieceRepair repair;
    // Repair: the bytes kept in place, counted as present; total and done then count only
    // the bytes fetched.
    uint64_t kept = 0;
    // The bytes of the file on disk then (at most its size): a piece cut by their end needs
    // only the rest of it from the server.
    uint64_t held = 0;
};

template <typename... Args>
CDownloadThread::Next CDownloadThread::EndWithDetail(RunContext& run, const std::string& detail,
                                                     MessageId<Args...> message,
                                                     std::type_identity_t<Args>... args) {
    // The first transfer to fail ends the others; their failures are only its echo.
    std::lock_guard<std::mutex> lock(run.shared.pool.lock);
    if (run.shared.pool.failed) {
        return Next::End;
    }
    run.shared.pool.failed = true;
    run.shared.pool.go.store(false);
    m_nResultId = message.id;
    m_strResultText = FormatMessageText(message, args...);
    m_strResultDetail = detail;
    return Next::End;
}

template <typename... Args>
CDownloadThread::Next CDownloadThread::EndWith(RunContext& run, MessageId<Args...> message,
                                               std::type_identity_t<Args>... args) {
    return EndWithDetail(run, std::string(), message, args...);
}
