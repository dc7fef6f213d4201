// What the download worker's tests share: quick settings, running a worker to its end, the
// records of one file, the tree below a folder and waiting for a condition.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "download/net/http_client.h"
#include "download/worker/download_queue.h"
#include "download/worker/download_thread.h"
#include "support/fault_server.h"
#include "support/log_capture.h"
#include "support/test_list.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace worker_test {

// Short enough that nothing in a test waits long; stalls are ended by the tests' stops.
inline const HttpTimeouts kQuick{2000, 5};
// The most one read hands over, so the most the first progress record can show.
inline constexpr uint64_t kChunk = CHttpClient::TRANSFER_BUFFER_SIZE;
inline constexpr auto kRunTimeout = 8000ms;
// The waits before fetching a failed file again, short for tests.
inline const std::vector<std::chrono::milliseconds> kQuickRetries{20ms, 40ms, 60ms, 80ms};

using Item = TestFile;

// The worker's log lines as "LEVEL text", read from a private file.
class LevelLog : public LogCapture {
public:
    explicit LevelLog(const fs::path& folder) : LogCapture(folder, true) {}
};

struct RunOutcome {
    std::unique_ptr<DownloadResult> result;
    std::deque<std::unique_ptr<DownloadProgress>> progress;
};

inline RunOutcome RunToEnd(CDownloadThread& worker, CDownloadQueue& queue) {
    RunOutcome out;
    if (worker.Start()) {
        out.result = queue.WaitFinished(kRunTimeout, &out.progress);
    }
    return out;
}

// Each path answers with its bytes, and nothing else.
inline void ServeBodies(FaultServer& server,
                        std::initializer_list<std::pair<const char*, const std::string&>> bodies) {
    for (const auto& [path, bytes] : bodies) {
        FaultRoute route;
        route.body = bytes;
        server.SetRoute(path, route);
    }
}

inline std::vector<DownloadProgress> ForFile(const RunOutcome& run, int32_t index) {
    std::vector<DownloadProgress> out;
    for (const auto& record : run.progress) {
        if (record->nFileIndex == index) {
            out.push_back(*record);
        }
    }
    return out;
}

// Every entry below root, with the size of each file, for "nothing was written" checks.
inline std::set<std::string> Tree(const fs::path& root) {
    std::set<std::string> out;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::string entry = it->path().lexically_relative(root).string();
        if (it->is_symlink()) {
            entry += " -> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            entry += " " + std::to_string(it->file_size());
        }
        out.insert(entry);
    }
    return out;
}

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Takes records until a progress record of the file arrives; the others are kept in seen.
inline bool WaitForProgress(CDownloadQueue& queue, int32_t index,
                            std::deque<std::unique_ptr<DownloadProgress>>& seen) {
    const auto deadline = Clock::now() + kRunTimeout;
    while (Clock::now() < deadline) {
        CDownloadQueue::Record record;
        if (!queue.Take(record, 100ms)) {
            continue;
        }
        auto* progress = std::get_if<std::unique_ptr<DownloadProgress>>(&record);
        if (progress == nullptr) {
            return false;  // the run ended first
        }
        const bool hit = (*progress)->nFileIndex == index && !(*progress)->bSkipped;
        seen.push_back(std::move(*progress));
        if (hit) {
            return true;
        }
    }
    return false;
}

inline uint64_t FileSize(const fs::path& path) {
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

inline long Ms(Clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace worker_test
