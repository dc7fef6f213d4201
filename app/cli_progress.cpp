/*
 * Turns the worker's progress and retry records into command-line text: one status line from the
 * progress model's texts, and lines for individual files. A fetched file's line is parked in
 * m_pending with its index. It is released only when a record for another file arrives
 * (OnProgress) or the run succeeds (OnEnd). A checksum mismatch for that file (OnRetry) discards
 * it.
 */
#include "app/cli_progress.h"

#include <cctype>
#include <cstdio>

#include "core/installer_session.h"
#include "platform/text_format.h"

CCliProgress::CCliProgress(const CFileList& list) : m_list(list) {}

std::string CCliProgress::Line(const ProgressTexts& texts) const {
    // snprintf truncates at 1023 characters, so a very long file name shortens the line instead of
    // overrunning the buffer.
    char line[1024];
    std::snprintf(line, sizeof line, "[%d/%d] %s  %3d%%  total %3d%%  %s of %s  %s  %s left",
                  texts.fileIndex + 1, m_list.TotalCount, texts.fileName.c_str(), texts.filePercent,
                  texts.totalPercent, texts.totalDone.c_str(), texts.totalSize.c_str(),
                  texts.speed.c_str(), texts.timeLeft.c_str());
    return line;
}

std::string CCliProgress::FileLine(int32_t index, const char* what) const {
    // An index outside the list, such as -1 or the list's size, gives an empty line, which the
    // callers drop.
    if (index < 0 || static_cast<size_t>(index) >= m_list.FileList.size()) {
        return {};
    }
    const FileEntry& entry = m_list.FileList[static_cast<size_t>(index)];
    char line[1024];
    std::snprintf(line, sizeof line, "[%d/%d] %s %s", index + 1, m_list.TotalCount,
                  entry.Name.c_str(), what);
    return line;
}

std::vector<std::string> CCliProgress::OnProgress(const DownloadProgress& record) {
    std::vector<std::string> lines;
    // The parked line is released first whenever the record names another file, so lines come out
    // in the order files finish.
    if (record.nFileIndex != m_nPendingIndex && !m_pending.empty()) {
        lines.push_back(std::move(m_pending));
        m_pending.clear();
    }
    // A file still in transfer adds nothing; a file counts as finished when done reaches total, or
    // at once when skipped.
    if (!record.bSkipped && record.nFileDone < record.nFileTotal) {
        return lines;
    }
    std::string size = "(";
    size += FormatSizeText(record.nFileTotal);
    size += ')';
    // A skipped file is printed at once instead of being parked.
    if (record.bSkipped) {
        if (std::string line = FileLine(record.nFileIndex, ("already complete " + size).c_str());
            !line.empty()) {
            lines.push_back(std::move(line));
        }
        return lines;
    }
    // For a repair, nFileTotal is what was fetched and total plus kept is the whole file: with 3
    // MiB fetched and 7 MiB kept, the line names 3 MiB of 10 MiB.
    const std::string what =
        record.bRepair ? "repaired (" + FormatSizeText(record.nFileTotal) + " of " +
                             FormatSizeText(record.nFileTotal + record.nFileKept) + " fetched)"
                       : "downloaded " + size;
    m_pending = FileLine(record.nFileIndex, what.c_str());
    m_nPendingIndex = record.nFileIndex;
    return lines;
}

std::string CCliProgress::OnRetry(const DownloadRetry& record) {
    // An nMismatchTry of 0 marks a plain wait; any other value is a checksum mismatch.
    if (record.nMismatchTry == 0) {
        // The window's words, as a line of their own.
        std::string line = CInstallerSession::RetryText(record);
        if (!line.empty()) {
            line[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
        }
        return line;
    }
    // A mismatch on the parked file drops its line, since that file did not verify.
    if (record.nFileIndex == m_nPendingIndex) {
        m_pending.clear();
    }
    std::string what = "checksum mismatch (try " + std::to_string(record.nMismatchTry) + " of " +
                       std::to_string(record.nMismatchTries) + ")";
    // Only tries before the last announce another fetch: try 2 of 3 adds ", fetching it again",
    // and try 3 of 3 does not.
    if (record.nMismatchTry < record.nMismatchTries) {
        what += ", fetching it again";
        if (record.nWaitSeconds > 0) {
            what += " in " + std::to_string(record.nWaitSeconds) + " s";
        }
    }
    return FileLine(record.nFileIndex, what.c_str());
}

std::string CCliProgress::OnEnd(bool succeeded) {
    std::string line = succeeded ? std::move(m_pending) : std::string();
    m_pending.clear();
    // State is reset either way, so no parked line or index carries past the end.
    m_nPendingIndex = -1;
    return line;
}
