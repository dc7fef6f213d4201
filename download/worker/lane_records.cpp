/*
 * Releases per-file progress records and log lines in list order while several files are worked on
 * at once. Offer posts only the shown file's record, with nOtherDone holding the present bytes of
 * later files. Done advances the shown file and Logged advances the flush point, each over the run
 * of finished files from there. Until Begin, both points sit at the end.
 */
#include "download/worker/lane_records.h"

#include <utility>

CLaneRecords::CLaneRecords(int32_t count)
    : m_nEnd(count),
      m_nShown(count),
      m_nFlushed(count),
      m_done(static_cast<size_t>(count), false),
      m_latest(static_cast<size_t>(count)),
      m_has(static_cast<size_t>(count), false),
      m_posted(static_cast<size_t>(count), false),
      m_logs(static_cast<size_t>(count)),
      m_logged(static_cast<size_t>(count), false) {}

void CLaneRecords::Begin(int32_t first) {
    m_nShown = first;
    m_nFlushed = first;
    m_nOtherDone = 0;
}

namespace {

// Bytes of a file present so far: a repair's kept bytes with those it fetched.
uint64_t Present(const DownloadProgress& record) {
    return record.nFileDone + record.nFileKept;
}

}  // namespace

bool CLaneRecords::Offer(const DownloadProgress& record, uint32_t now, DownloadProgress& out) {
    const auto index = static_cast<size_t>(record.nFileIndex);
    const bool first = !m_has[index];
    if (record.nFileIndex > m_nShown) {
        // Adding the change since the file's last record keeps the sum exact: present bytes going
        // from 100 to 300 add 200.
        m_nOtherDone += Present(record) - (first ? 0 : Present(m_latest[index]));
    }
    m_latest[index] = record;
    m_latest[index].nOtherDone = 0;
    m_has[index] = true;
    m_posted[index] = false;
    // Unsigned subtraction keeps the interval right across a wrap of the clock.
    const bool due = !m_bPostedAny || now - m_nLastPost >= POST_INTERVAL_MS;
    const bool shown = record.nFileIndex == m_nShown;
    const bool shownDue = shown && (first || record.nFileDone >= record.nFileTotal || due);
    // Another file's record only triggers a post of the shown file's record, and only once that
    // file has a record.
    const bool otherDue = !shown && due && m_has[static_cast<size_t>(m_nShown)];
    if (!shownDue && !otherDue) {
        return false;
    }
    m_nLastPost = now;
    out = TakeShown();
    return true;
}

std::vector<HeldLogLine> CLaneRecords::Logged(int32_t index, std::vector<HeldLogLine> lines) {
    m_logs[static_cast<size_t>(index)] = std::move(lines);
    m_logged[static_cast<size_t>(index)] = true;
    std::vector<HeldLogLine> due;
    while (m_nFlushed < m_nEnd && m_logged[static_cast<size_t>(m_nFlushed)]) {
        std::vector<HeldLogLine>& held = m_logs[static_cast<size_t>(m_nFlushed)];
        for (HeldLogLine& line : held) {
            due.push_back(std::move(line));
        }
        // Assigning a fresh vector frees the moved-from lines' storage.
        held = std::vector<HeldLogLine>();
        ++m_nFlushed;
    }
    return due;
}

std::vector<DownloadProgress> CLaneRecords::Done(int32_t index, uint32_t now) {
    std::vector<DownloadProgress> due;
    m_done[static_cast<size_t>(index)] = true;
    while (m_nShown < m_nEnd && m_done[static_cast<size_t>(m_nShown)]) {
        if (!m_posted[static_cast<size_t>(m_nShown)]) {
            due.push_back(TakeShown());
        }
        ++m_nShown;
        // The file shown now no longer counts among the others.
        if (m_nShown < m_nEnd && m_has[static_cast<size_t>(m_nShown)]) {
            // Its bytes now appear in the shown record itself, so leaving them in the sum would
            // count them twice.
            m_nOtherDone -= Present(m_latest[static_cast<size_t>(m_nShown)]);
        }
    }
    if (m_nShown < m_nEnd && m_has[static_cast<size_t>(m_nShown)] &&
        !m_posted[static_cast<size_t>(m_nShown)]) {
        due.push_back(TakeShown());
        // The new shown file's record goes out now instead of waiting for its next Offer, and the
        // interval restarts.
        m_nLastPost = now;
    }
    return due;
}

std::vector<HeldLogLine> CLaneRecords::Rest() {
    std::vector<HeldLogLine> rest;
    // Unlike Logged, this also takes lines of files whose lines are not yet complete.
    for (; m_nFlushed < m_nEnd; ++m_nFlushed) {
        for (HeldLogLine& line : m_logs[static_cast<size_t>(m_nFlushed)]) {
            rest.push_back(std::move(line));
        }
    }
    return rest;
}

DownloadProgress CLaneRecords::TakeShown() {
    const auto shown = static_cast<size_t>(m_nShown);
    m_posted[shown] = true;
    m_bPostedAny = true;
    DownloadProgress record = m_latest[shown];
    record.nOtherDone = m_nOtherDone;
    return record;
}
