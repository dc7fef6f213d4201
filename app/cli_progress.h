// Progress text of the command-line front end: the core's numbers in one terminal line, and
// a line for each finished file, each checksum mismatch and each wait before another attempt.
// Thread: the front end's main thread.
#pragma once

#include <string>
#include <vector>

#include "core/progress_model.h"
#include "download/worker/download_notify.h"
#include "download/list/file_list.h"

class CCliProgress {
public:
    explicit CCliProgress(const CFileList& list);

    // The terminal line for what the progress model shows now (without line control).
    std::string Line(const ProgressTexts& texts) const;
    // The lines a progress record completes, in order. A fetched file is told only once it is
    // known to be right: its line waits for a record of another file or the end of the run,
    // and a checksum mismatch takes its place.
    std::vector<std::string> OnProgress(const DownloadProgress& record);
    // The line for a wait before another attempt ("retrying in 4 s (connection refused)") or
    // for a checksum mismatch of a file.
    std::string OnRetry(const DownloadRetry& record);
    // The line of a file still waiting when the run ends; empty when there is none or the run
    // failed.
    std::string OnEnd(bool succeeded);

private:
    std::string FileLine(int32_t index, const char* what) const;

    const CFileList& m_list;
    std::string m_pending;
    int32_t m_nPendingIndex = -1;
};
