// The records and log lines of a run's files, let out in list order. Several lanes work on
// files side by side, but the views show one file, the lowest-numbered one not yet done, and
// the log reads as if the files had come one after another.
// Thread: not synchronised; the lanes call it under the lock they share.
#pragma once

#include <cstdint>
#include <vector>

#include "download/worker/download_notify.h"
#include "platform/log.h"

class CLaneRecords {
public:
    // About one record a second counts every transfer's bytes.
    static constexpr uint32_t POST_INTERVAL_MS = 1000;

    explicit CLaneRecords(int32_t count);

    // A run begins at first: nothing shown or held yet.
    void Begin(int32_t first);

    // The file the records show: the lowest-numbered one not yet done (count when all are).
    int32_t Shown() const { return m_nShown; }

    // A file's newest record, made at now. True when a record is due: out is then the shown
    // file's, with the bytes of the later files begun. The shown file's first and last go out
    // at once, and any file's record once a second has passed.
    bool Offer(const DownloadProgress& record, uint32_t now, DownloadProgress& out);

    // A file's lines are complete (lines: those held back, if any). Gives the lines now due,
    // in list order: those of every file up to the first whose lines are not complete.
    std::vector<HeldLogLine> Logged(int32_t index, std::vector<HeldLogLine> lines);

    // A file is done. Gives the records due as the shown file moves on past the files done:
    // the last of each that did not go out as it is, then the new shown file's so far.
    std::vector<DownloadProgress> Done(int32_t index, uint32_t now);

    // At the end of a run: the lines of the files cut short, in list order.
    std::vector<HeldLogLine> Rest();

private:
    DownloadProgress TakeShown();

    const int32_t m_nEnd;
    int32_t m_nShown;
    int32_t m_nFlushed;  // the files before this have their lines out
    std::vector<bool> m_done;
    std::vector<DownloadProgress> m_latest;  // each file's newest record, when it has one
    std::vector<bool> m_has;
    std::vector<bool> m_posted;  // the newest record went out as it is
    std::vector<std::vector<HeldLogLine>> m_logs;
    std::vector<bool> m_logged;  // the file's lines are complete
    // Bytes present of the files after the shown one that have a record, kept as they change:
    // a sum over the list per record would cost a long list's length each time.
    uint64_t m_nOtherDone = 0;
    bool m_bPostedAny = false;
    uint32_t m_nLastPost = 0;
};
