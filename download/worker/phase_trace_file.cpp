/*
 * Writes each mark as one tab-separated text line to the file Open made, timed on the steady clock
 * from that Open. A mutex lets marks from many threads share the file, and marks made while no
 * file is open are dropped.
 */
#include "download/worker/phase_trace_file.h"

#include <cerrno>
#include <cinttypes>

const char* IPhaseTrace::Name(Phase phase) {
    switch (phase) {
        case Phase::Begin:
            return "begin";
        case Phase::Answer:
            return "answer";
        case Phase::FirstByte:
            return "first-byte";
        case Phase::Ranges:
            return "ranges";
        case Phase::LastByte:
            return "last-byte";
        case Phase::Flushed:
            return "flushed";
        case Phase::Hashed:
            return "hashed";
        case Phase::Verified:
            return "verified";
        case Phase::RunFlushed:
            return "run-flushed";
    }
    // A value outside the enum, as from a cast, is named "?".
    return "?";
}

CPhaseTraceFile::~CPhaseTraceFile() {
    if (m_file != nullptr) {
        std::fclose(m_file);
    }
}

// A failed open leaves any earlier file and its clock as they were and returns errno. Only a
// success closes the old file and restarts the clock, so later times count from this Open.
int CPhaseTraceFile::Open(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "we");
    if (file == nullptr) {
        return errno;
    }
    if (m_file != nullptr) {
        std::fclose(m_file);
    }
    m_file = file;
    m_start = std::chrono::steady_clock::now();
    return 0;
}

void CPhaseTraceFile::Mark(int32_t file, Phase phase, uint64_t bytes, uint64_t value) {
    // The time is read before the lock is taken, so it is the moment of the call rather than of
    // the write.
    const std::chrono::duration<double, std::milli> at = std::chrono::steady_clock::now() - m_start;
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_file != nullptr) {
        std::fprintf(m_file, "%.3f\t%" PRId32 "\t%s\t%" PRIu64 "\t%" PRIu64 "\n", at.count(), file,
                     Name(phase), bytes, value);
    }
}
