// The worker that brings an install folder into line with a file list.
// Thread: created, started, stopped and destroyed by its owner; runs on its own thread and
// reaches the owner only through the notify sink, which must outlive the worker. The owner
// calls the setters only while no run is active, except SetNotifySink and SetFileStartTime.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "download/list/file_list.h"
#include "download/list/transfer_error.h"
#include "download/net/http_timeouts.h"
#include "download/net/retry_policy.h"
#include "download/worker/download_notify.h"
#include "download/worker/phase_trace.h"
#include "download/worker/range_fetcher.h"
#include "download/worker/rate_limit.h"
#include "download/worker/take_order.h"
#include "download/worker/thread.h"
#include "platform/message_id.h"

class CConnectionRamp;
class CPieceMap;
class IWorkerSystem;

class CDownloadThread : public CThread {
public:
    // system, when given, must outlive the worker; by default the real one.
    CDownloadThread(const CFileList& fileList, IDownloadNotify* notify, std::string installFolder,
                    const HttpTimeouts& timeouts = HttpTimeouts{}, IWorkerSystem* system = nullptr);
    // Stops a running thread and waits for it; the owner clears the sink first when it is
    // going away.
    ~CDownloadThread() override;

    // One run over the list from CurrentIndex(); true when every file was processed.
    bool DownloadAll();
    // Posts a copy of record with the file clock's start time. False only when it could not
    // be allocated. Without a sink it is dropped.
    bool PostProgress(const DownloadProgress& record);
    bool PostEndOfRun(bool succeeded);

    // Where the records go; null drops them. Any thread.
    void SetNotifySink(IDownloadNotify* sink) { m_hNotifyWnd.store(sink); }
    const CFileList& FileList() const { return m_FileList; }
    const std::string& InstallFolder() const { return m_strInstallFolder; }
    void SetInstallFolder(const std::string& folder) { m_strInstallFolder = folder; }
    // Millisecond clock at which the current file was started; the owner may move it after
    // a stop and a new start to re-base its file clock. Any thread.
    // With several transfers at once the new time holds for the file of the last record.
    uint32_t FileStartTime() const { return m_dwFileStartTime.load(); }
    void SetFileStartTime(uint32_t time);
    // The file the last run was at when it ended. The next run goes on from there when it is
    // on the same folder and the last run did not go through the whole list; otherwise it
    // begins at the first file.
    int32_t CurrentIndex() const { return m_nCurrentIndex; }
    // Bytes of the list present after the last run (skipped, resumed and downloaded).
    uint64_t TotalDone() const { return m_nTotalDone.load(); }
    // Files checked or fetched in the folder by the last run and the runs it went on from,
    // whichever order they finished in. Any thread.
    int32_t FilesInPlace() const { return m_nFilesInPlace.load(); }
    // Message of the error that ended the last failed run; kept until the next failure.
    const std::string& ResultText() const { return m_strResultText; }
    // What failed in words, beside ResultText(); empty when there is nothing to add.
    const std::string& ResultDetail() const { return m_strResultDetail; }

    // A download that fails its checksum is fetched again after these waits (the last one
    // repeats; none: at once; by default CRetryPolicy::ChecksumBackOff); after
    // MAX_CHECKSUM_FAILURES failures in a row on one file the run ends.
    static constexpr int MAX_CHECKSUM_FAILURES = 5;
    void SetRetryDelays(std::vector<std::chrono::milliseconds> delays) {
        m_checksumBackOff = CBackOff(std::move(delays));
    }

    // Automatic retry, off unless set: a failure that may pass (a refused or dropped
    // connection, a time-out, a body cut short, HTTP 408, 429, 500, 502, 503, 504) waits
    // (1, 2, 4 ... 30 s, or the server's Retry-After) and tries the file again, resuming the
    // part on disk, until no byte has arrived for noProgressLimit; only then does the run end
    // as it does without retry. Any byte starts the back-off and the limit anew.
    void SetAutoRetry(bool on, std::chrono::milliseconds noProgressLimit =
                                   CRetryPolicy::DEFAULT_NO_PROGRESS_LIMIT) {
        m_bAutoRetry = on;
        m_noProgressLimit = noProgressLimit;
    }
    bool AutoRetry() const { return m_bAutoRetry; }

    // Files transferred at once, each on its own connection (1, the worker's own default: one
    // after the other). Each file's log lines stay together, in list order; the records show
    // the lowest-numbered file not yet done.
    void SetJobs(int jobs) { m_nJobs = std::clamp(jobs, 1, MAX_JOBS); }
    int Jobs() const { return m_nJobs; }
    // What the programs use unless told otherwise. Over HTTP/1.1 every small file costs a
    // round trip on one of these connections: measured at 60 ms, 24 takes a game's 300 files
    // in 0.8x the time of 16, and 32 gains nothing more.
    static constexpr int DEFAULT_JOBS = 24;
    static constexpr int MAX_JOBS = 32;
    // A number of files at once as the user writes it, from 1 to MAX_JOBS; false for anything
    // else.
    static bool ParseJobs(const std::string& text, int& jobs);
    // With several transfers allowed, a file of at least fileSize bytes still to fetch on its
    // own, from a server whose answer took at least answerMs, comes over up to 16
    // connections in ranges written in order: one connection carries at most a window a
    // round trip. Near servers stay on one connection, which is faster there.
    struct RangeThresholds {
        uint64_t fileSize = 64 * 1024 * 1024;
        uint32_t answerMs = 10;
        // A file on one connection with at least this much still to come, once every file is
        // taken and most lanes have ended (or it is the run's only file), gets the rest in
        // ranges over the ended lanes' connections when at its pace the rest would take more
        // than a second, so that it does not run on alone at one connection's speed.
        uint64_t helpRemaining = 16 * 1024 * 1024;
    };
    void SetRangeThresholds(const RangeThresholds& thresholds) { m_rangeThresholds = thresholds; }
    // With several transfers, files are taken at most this far past the first one not done:
    // a slow file early in a long list must not leave the others holding the records and log
    // lines of every file after it.
    void SetLookahead(int32_t files) { m_nLookahead = std::max<int32_t>(files, 1); }
    // A cap on the bytes per second of every transfer together; 0: none.
    void SetRateLimit(uint64_t bytesPerSecond) { m_rateLimit.Set(bytesPerSecond); }
    // The base addresses the files come from, the list's URL first (see
    // CMirrorSet::CombineBases); none: the list's URL and its Mirrors.
    void SetMirrors(std::vector<std::string> bases) { m_bases = std::move(bases); }
    // The address the list came from and how long its server took to begin the answer (0: not
    // known). A file that would be split into ranges after its own answer, from that same
    // server when it is the run's only address, is split from its first byte instead: the
    // list already showed the server far, and the file's own answer would cost two round
    // trips more before the ranges.
    void SetListServer(std::string url, uint32_t answerMs) {
        m_strListUrl = std::move(url);
        m_nListAnswerMs = answerMs;
    }
    const std::string& ListUrl() const { return m_strListUrl; }
    uint32_t ListAnswerMs() const { return m_nListAnswerMs; }
    // A hash per piece of every listed file (null, the default: none). With it, a file on disk
    // whose size or content is not the listed one is checked piece by piece on several threads
    // and mended in place: only the pieces that differ, and a missing tail, are fetched.
    void SetPieceMap(std::shared_ptr<const CPieceMap> map) { m_pieceMap = std::move(map); }
    // Where each file's phases are marked as they happen; null (the default) marks nothing.
    // It must outlive every run.
    void SetPhaseTrace(IPhaseTrace* trace) { m_pTrace = trace; }

    // Message id of the error that ended the last run; 0 when it succeeded or was stopped,
    // FOLDER_IN_USE when another run holds the install folder. Read once the run has ended.
    static constexpr int FOLDER_IN_USE = IDS_ALREADY_RUNNING;
    int ResultMessageId() const { return m_nResultId; }

protected:
    void Run() override;

private:
    struct RunShared;
    struct RunContext;
    struct FileTask;
    struct Pool;
    // What a step leaves the run to do next.
    enum class Next {
        Step,   // the file's next step
        File,   // the next file: this one is done, skipped, or left behind by a stop
        Again,  // this file once more, from its decision
        End,    // nothing: the run is over (a failure with its message, or a stop)
    };
    enum class Check { Fetch, Replace, Resume, Skip, Repair, Stopped };

    // ---- The steps of a run, in order ----
    // Checks the list, opens and locks the install folder.
    bool OpenRun(RunContext& run);
    // The file to begin with, in the folder the run holds; resets the run's counts.
    int32_t FirstIndex(const RunContext& run);
    // One attempt at a file: begin, decide, open, transfer, verify, as far as each lets it go.
    Next ProcessFile(RunContext& run, FileTask& file);
    // Room for the rest, the log line, the file clock and the file's folders.
    Next BeginFile(RunContext& run, FileTask& file);
    // Skip, resume, replace or fetch, from the local file.
    Next Decide(RunContext& run, FileTask& file);
    // The request (with its range, once more without it after a 416) and the local file.
    Next Open(RunContext& run, FileTask& file);
    // The target below the held folder, truncated or appended to as the file's decision says.
    Next OpenTarget(RunContext& run, FileTask& file);
    // Body to disk, at most the listed size, with progress records and the pipelined hash.
    Next Transfer(RunContext& run, FileTask& file);
    // The counts, the clocks and the pipelined hash of an answer about to be read; true when
    // it announces more than the listed size.
    bool BeginBody(RunContext& run, FileTask& file);
    // After Open, for a large file from a far server: the body over several connections in
    // ranges, written in order (see SetRangeThresholds). Nothing when the server does not
    // answer ranges: the file then goes through Open and Transfer once more.
    bool UsesRanges(const RunContext& run, const FileTask& file) const;
    // Before Open: a fresh file UsesRanges would split, from the list's own far server (see
    // SetListServer).
    bool RangesFromStart(const RunContext& run, const FileTask& file) const;
    // Whether a file alone in its run, from a server that answered in answerMs, is split.
    bool SplitsAlone(const RunContext& run, const FileTask& file, uint32_t answerMs) const;
    // Also called from Transfer with the file open, for the rest of it (see HelpConnections).
    // head: bytes the open answer still brings, from where the file stands, before the ranges.
    std::optional<Next> TransferRanges(RunContext& run, FileTask& file, int connections,
                                       uint64_t head = 0);
    // The open answer's bytes up to upTo, while the ranges after them are fetched; nothing
    // while the file goes on (also after a stop, which the caller sees).
    std::optional<Next> ReadHead(RunContext& run, FileTask& file, uint64_t upTo);
    // The ranges still missing from the file; helping: it is open, with its bytes so far.
    CRangeFetcher::Settings RangeSettings(const RunContext& run, const FileTask& file,
                                          int connections, bool helping) const;
    // The server answered a range with something else. helpedNothing: the file was open
    // and no range came, so it goes on over one connection; nothing when it was not open yet
    // (Open and Transfer take it instead).
    std::optional<Next> RangesRefused(RunContext& run, FileTask& file, bool helpedNothing);
    // A range's request or body failed (the target closed): as a failed transfer.
    Next RangesFailed(RunContext& run, FileTask& file, const CRangeFetcher& fetcher);
    // The next range in order to disk, the target opened before the first one; nothing while
    // the file goes on.
    std::optional<Next> WriteRange(RunContext& run, FileTask& file, CRangeFetcher& fetcher,
                                   std::vector<unsigned char>& bytes);
    // The connections that would fetch the rest of a file on one connection in ranges; 0 while
    // that would not help (see RangeThresholds::helpRemaining).
    int HelpConnections(const RunContext& run, const FileTask& file) const;
    // Every so often during Transfer: true when the rest of the file would take more than a
    // second at the speed of the last half second.
    bool HelpWanted(FileTask& file);
    // The file once more from what is on disk, over one connection only (target closed).
    Next PlainAgain(RunContext& run, FileTask& file);
    // How a transfer step failed.
    enum class Failure {
        Request,   // the request got no usable answer
        Read,      // the body broke off with an error
        CutShort,  // the body ended before its length
        Write,     // the file could not be written
    };
    // After a failed request, body or write (target closed): another attempt after a wait when
    // automatic retry takes the failure (never for a write), else the end of the run with the
    // step's log line and message.
    // With several mirrors, a failed request or body moves the file to another that is not
    // backing off (resumed from what is on disk); nothing when there is none.
    std::optional<Next> FailOver(RunContext& run, FileTask& file, Failure failure,
                                 const TransferError& error, int osError);
    Next EndTransfer(RunContext& run, FileTask& file, Failure failure, const TransferError& error,
                     const std::string& detail = std::string(), int64_t retryAfterSeconds = 0,
                     int osError = 0);
    // Bytes just written: the counts, the pipelined hash, writeback and about one progress
    // record a second. False when a record could not be made.
    bool CountWritten(RunContext& run, FileTask& file, uint32_t got);
    // One read of the open answer into the file, at most room bytes (room 0: a read to see
    // the body's end), counted and paced; got is what was written, 0 at the body's end and
    // after a stop (run.stopped set). Nothing unless the read, the write or the record failed.
    std::optional<Next> PassOn(RunContext& run, FileTask& file, uint64_t room, uint32_t& got);
    // The phase reached, when a trace is set.
    void Mark(const FileTask& file, IPhaseTrace::Phase phase, uint64_t value = 0) const;
    // Steady milliseconds for the trace's durations; 0 without a trace, so that no clock is
    // read for nothing (the worker's own clock may be a test's).
    uint64_t TraceClock() const;
    // A complete file's bytes towards the disk: flushed on the spot when it is large and
    // other lanes go on meanwhile, else writeback started. 0 or errno.
    int WriteOut(int fd, FileTask& file);
    // The MD5 of the bytes on disk; a mismatch fetches again after a wait, a few times.
    Next Verify(RunContext& run, FileTask& file);
    // A file's bytes did not match the list: another try after a wait, or the end of the run
    // after the last. fromOneMirror: the bytes came whole from file.mirror, which is dropped.
    Next Mismatch(RunContext& run, FileTask& file, bool fromOneMirror);

    // ---- Repair by the piece ----
    // Whether the piece map covers the file (a file of at least one byte).
    bool HasPieces(const FileTask& file) const;
    // Whether the file's pieces are journaled as they are verified: it has pieces and its
    // journal's name is not that of a listed file.
    bool Journaled(const FileTask& file) const;
    // Removes the file's journal (never a listed file of that name).
    void DropJournal(RunContext& run, const FileTask& file) const;
    // Starts hashing a file while it arrives: its MD5 when it is fetched from its start, its
    // pieces (journaled as they match) when it has them; a resumed file with pieces is judged
    // by its pieces alone, from the first one not yet verified.
    void BeginHashing(RunContext& run, FileTask& file);
    // Decide for a file on disk of size bytes, by its pieces: Skip when all match, Resume
    // when it is short and every piece it holds matches, else Repair with the pieces to fetch.
    Check DecideByPieces(RunContext& run, FileTask& file, uint64_t size, uint64_t& localSize);
    // The pieces to fetch, by range requests of adjacent pieces, each checked before it is
    // written in place; the file cut or grown to its size. Step when the server does not
    // answer ranges: the file is then fetched whole by the usual steps.
    Next Repair(RunContext& run, FileTask& file);
    // size bytes of the file at offset, as they are on disk, into buffer; size, or 0 when they
    // cannot all be read.
    uint64_t ReadHeld(RunContext& run, const FileTask& file, uint64_t offset, uint64_t size,
                      std::vector<unsigned char>& buffer);
    // One run of adjacent pieces from a mirror; the pieces that did not match go to failed.
    // useHeld: a first piece cut by the end of the bytes on disk is asked only from there.
    std::optional<Next> RepairRun(RunContext& run, FileTask& file, size_t first, size_t last,
                                  bool useHeld, std::vector<unsigned char>& buffer,
                                  std::vector<size_t>& failed, bool& refused);
    // After the last file: the flush before success.
    bool Finish(RunContext& run);
    // A flush that failed ends the run with its line and message.
    Next EndFlush(RunContext& run, int error);

    // ---- The lanes ----
    // Every file from first on, by as many lanes as the jobs and the files left allow (one
    // lane: on this thread, in list order); false when a file ended the run or it stopped.
    bool DownloadLanes(RunShared& shared, int32_t first);
    // Several lanes on threads of their own, until all have ended.
    void RunLanes(RunShared& shared, int32_t jobs);
    // One connection taking the next file until none is left or the run ends; with
    // streamsOnly, only files under kOwnConnectionSize, as streams of the hub's connection.
    void Lane(RunShared& shared, bool streamsOnly);
    // The lane's next file, once it is within the look-ahead of the file shown; nothing when
    // none is left or the run ends.
    std::optional<CTakeOrder::Pick> TakeFile(RunContext& run, bool streamsOnly,
                                             CConnectionRamp* ramp);
    // While a run goes on: not stopped, and no other transfer has ended the run.
    bool Going(const RunContext& run) const;
    const std::atomic<bool>* StopFlag(const RunContext& run) const;
    // A progress record of the file; what goes out is the record of the file shown.
    bool PostFile(RunContext& run, const FileTask& file, bool skipped, uint64_t total,
                  uint64_t done);
    // The shown file's record, with the clock its owner set.
    bool PostShown(const DownloadProgress& record);

    // With automatic retry, a failure that may pass (reason not empty) logs, tells the owner,
    // waits and sends the file back to its decision; nothing when the run is to end as it
    // would without retry.
    std::optional<Next> RetryLater(RunContext& run, const FileTask& file,
                                   const TransferError& error, const std::string& reason,
                                   int64_t serverSeconds);
    // The wait before another attempt, when the file is the one shown.
    bool PostRetry(RunContext& run, int32_t index, uint32_t seconds, const std::string& reason);
    // A checksum mismatch of any file: the try that failed, and the wait before the next.
    bool PostMismatch(int32_t index, int tried, std::chrono::milliseconds wait);
    // The retry record of both; false when it could not be allocated.
    bool SendRetry(int32_t index, uint32_t seconds, const std::string& reason, int mismatchTry);

    Check DecideLocalFile(RunContext& run, FileTask& file, uint64_t& localSize);
    // Sets the result text and id from the message (and the detail);
    // returns End.
    template <typename... Args>
    Next EndWith(RunContext& run, MessageId<Args...> message, std::type_identity_t<Args>... args);
    template <typename... Args>
    Next EndWithDetail(RunContext& run, const std::string& detail, MessageId<Args...> message,
                       std::type_identity_t<Args>... args);

    std::atomic<IDownloadNotify*> m_hNotifyWnd{nullptr};
    const CFileList m_FileList;
    std::string m_strInstallFolder;
    std::string m_strResultText;
    std::string m_strResultDetail;
    int32_t m_nCurrentIndex = 0;
    // The folder in which every file before m_nCurrentIndex was checked or fetched (device and
    // inode of the held folder), and whether that run went through the whole list.
    std::optional<std::pair<uint64_t, uint64_t>> m_doneFolder;
    bool m_bListDone = false;
    std::atomic<uint32_t> m_dwFileStartTime{0};
    // The file of the last record, and the start time its owner set for it (index + 1 in the
    // high half; 0: none).
    std::atomic<int32_t> m_nPostedIndex{-1};
    std::atomic<uint64_t> m_nRebasedStart{0};
    std::atomic<uint64_t> m_nTotalDone{0};
    std::atomic<int32_t> m_nFilesInPlace{0};
    CBackOff m_checksumBackOff = CRetryPolicy::ChecksumBackOff();

    HttpTimeouts m_timeouts;
    IWorkerSystem& m_system;
    int m_nResultId = 0;
    int m_nJobs = 1;
    int32_t m_nLookahead = 1024;
    RangeThresholds m_rangeThresholds;
    CRateLimit m_rateLimit;
    std::vector<std::string> m_bases;
    std::string m_strListUrl;
    uint32_t m_nListAnswerMs = 0;
    IPhaseTrace* m_pTrace = nullptr;
    std::shared_ptr<const CPieceMap> m_pieceMap;
    // Files whose journal's name is taken by a listed file: they keep none.
    std::unordered_set<std::string> m_noJournal;
    bool m_bAutoRetry = false;
    std::chrono::milliseconds m_noProgressLimit = CRetryPolicy::DEFAULT_NO_PROGRESS_LIMIT;
    // Set while several transfers run; the flag ends them all.
};
