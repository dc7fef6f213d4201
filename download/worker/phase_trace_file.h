// A phase trace written to a file, one line a mark, tab-separated:
//   milliseconds since Open (three decimals), file index, phase name, bytes, value
// Lines go out in the order the marks were taken; the file is complete once the trace is
// destroyed.
// Thread: Mark from any thread; Open and the destructor while no run marks.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "download/worker/phase_trace.h"

class CPhaseTraceFile : public IPhaseTrace {
public:
    CPhaseTraceFile() = default;
    ~CPhaseTraceFile() override;
    CPhaseTraceFile(const CPhaseTraceFile&) = delete;
    CPhaseTraceFile& operator=(const CPhaseTraceFile&) = delete;

    // Creates or empties path; 0 or errno.
    int Open(const std::string& path);
    void Mark(int32_t file, Phase phase, uint64_t bytes, uint64_t value) override;

private:
    std::mutex m_lock;
    std::FILE* m_file = nullptr;
    std::chrono::steady_clock::time_point m_start;
};
