/*
 * Fetches the bytes [from, end) of one URL on several threads, each running Fetch with its own
 * HTTP client. A thread claims the next range under the lock by moving m_nNext on, asks for it
 * with a Range header, reads the body into a buffer and files it in m_ready by its offset. Next
 * hands a range out only when the one starting at m_nTaken is there, so the caller gets bytes
 * strictly in order, and Recycle puts written buffers in m_spare for later ranges. m_bGo,
 * m_bFailed and m_bRefused each end the fetchers; the first failure's details stay for the
 * accessors.
 */
#include "download/worker/range_fetcher.h"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>

#include "download/net/http_client.h"
#include "download/worker/range_sizer.h"
#include "download/worker/rate_limit.h"
#include "download/worker/worker_system.h"

CRangeFetcher::CRangeFetcher(Settings settings, CRateLimit* limit, IWorkerSystem& system)
    : m_settings(std::move(settings)),
      m_pLimit(limit),
      m_system(system),
      m_nNext(m_settings.from),
      m_nTaken(m_settings.from) {}

CRangeFetcher::~CRangeFetcher() {
    Stop();
}

bool CRangeFetcher::Start() {
    try {
        // At least one thread, even when connections is 0 or negative. If creating a thread throws
        // after some exist, those keep running and Start still returns true; it returns false only
        // when none started.
        for (int i = 0; i < std::max(m_settings.connections, 1); ++i) {
            m_threads.emplace_back(&CRangeFetcher::Fetch, this);
        }
    } catch (const std::system_error&) {
        if (m_threads.empty()) {
            return false;
        }
    }
    return true;
}

void CRangeFetcher::Stop() {
    {
        // m_bGo is cleared under the lock so a fetcher between checking its wait predicate and
        // sleeping cannot miss the notify; the same flag is each HTTP client's stop flag.
        std::lock_guard<std::mutex> lock(m_lock);
        m_bGo.store(false);
    }
    m_changed.notify_all();
    for (std::thread& thread : m_threads) {
        thread.join();
    }
    m_threads.clear();
}

CRangeFetcher::Result CRangeFetcher::Next(std::vector<unsigned char>& bytes,
                                          std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_lock);
    // Wakes on the range at m_nTaken, a failure or a refusal; a timeout with none of these gives
    // Waiting.
    m_changed.wait_for(lock, wait,
                       [this] { return m_bFailed || m_bRefused || m_ready.count(m_nTaken) > 0; });
    // What arrived in order goes out before a later range's failure.
    if (const auto ready = m_ready.find(m_nTaken); ready != m_ready.end()) {
        bytes = std::move(ready->second);
        m_ready.erase(ready);
        // Moving m_nTaken on frees room in the read-ahead window, and the notify wakes fetchers
        // blocked on it.
        m_nTaken += bytes.size();
        lock.unlock();
        m_changed.notify_all();
        return Result::Range;
    }
    if (m_bRefused) {
        return Result::Refused;
    }
    return m_bFailed ? Result::Failed : Result::Waiting;
}

void CRangeFetcher::Recycle(std::vector<unsigned char>&& bytes) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Kept at its full size: the next range writes over it without zeroing it first.
    bytes.resize(bytes.capacity());
    m_spare.push_back(std::move(bytes));
}

void CRangeFetcher::Fail(const TransferError& error, const std::string& detail, bool request,
                         int64_t retryAfter, int osError) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Only the first failure is kept; later ones from other connections are dropped.
        if (!m_bFailed) {
            m_bFailed = true;
            m_error = error;
            m_strDetail = detail;
            m_bRequestFailed = request;
            m_nRetryAfter = retryAfter;
            m_nOsError = osError;
        }
    }
    m_changed.notify_all();
}

void CRangeFetcher::Fetch() {
    CHttpClient client(m_settings.timeouts);
    client.SetStopFlag(&m_bGo);
    // The worker logs the failure that ends the file, once.
    client.SetLogReadErrors(false);
    // ahead bounds how far m_nNext may run past m_nTaken: with 4 connections and 2 MiB ranges, up
    // to 8 MiB may be claimed beyond the next byte to hand out.
    const uint64_t ahead =
        static_cast<uint64_t>(std::max(m_settings.connections, 1)) * m_settings.rangeSize;
    CRangeSizer sizer(m_settings.firstRangeSize, m_settings.rangeSize);
    std::vector<unsigned char> bytes;
    for (;;) {
        uint64_t offset = 0;
        uint64_t length = 0;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            // At most one range per connection beyond the one the writer waits for.
            m_changed.wait(lock, [&] {
                return !m_bGo.load() || m_bFailed || m_bRefused || m_nNext >= m_settings.end ||
                       m_nNext - m_nTaken < ahead;
            });
            // A fetcher ends for good on stop, failure, refusal, or once every range is claimed,
            // while the others may still be reading theirs.
            if (!m_bGo.load() || m_bFailed || m_bRefused || m_nNext >= m_settings.end) {
                return;
            }
            offset = m_nNext;
            // The last range is cut at end: with end 1,000,000, offset 917,504 and a sizer asking
            // 262,144, length is 82,496.
            length = std::min(sizer.Next(), m_settings.end - offset);
            m_nNext += length;
            if (!m_spare.empty()) {
                bytes = std::move(m_spare.back());
                m_spare.pop_back();
            }
        }
        // HTTP byte ranges include their last byte, hence offset + length - 1: offset 0 and length
        // 65,536 ask for bytes=0-65535.
        const std::string range =
            "Range:bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
        uint64_t contentLength = 0;
        const uint32_t asked = m_system.Now();
        // A request that fails while the run goes on records its error; one failing after Stop
        // cleared m_bGo ends without one.
        if (!client.OpenUrl(m_settings.url, range.c_str(), &contentLength, m_settings.userAgent)) {
            if (m_bGo.load()) {
                Fail(client.LastError(), client.ErrorDetail(), true, client.RetryAfterSeconds(),
                     client.LastOsError());
            }
            return;
        }
        // Anything but a 206 of exactly this length sets m_bRefused, which Next reports as Refused
        // and which ends every fetcher at its next check.
        if (client.StatusCode() != 206 || contentLength != length) {
            client.CloseRequest();
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_bRefused = true;
            }
            m_changed.notify_all();
            return;
        }
        const uint32_t answered = m_system.Now();
        const int64_t connectUs = client.ConnectMicros();
        // The body is read straight into the range's buffer. Only a buffer too short is
        // grown (and zeroed, once); a recycled one is written over.
        if (bytes.size() < length) {
            bytes.resize(length);
        }
        size_t filled = 0;
        while (filled < length) {
            uint32_t got = 0;
            // ReadInto takes a 32-bit length, so a range past 4 GiB is read in several calls.
            const uint32_t want =
                static_cast<uint32_t>(std::min<uint64_t>(length - filled, UINT32_MAX));
            if (!client.ReadInto(bytes.data() + filled, want, got)) {
                if (m_bGo.load()) {
                    Fail(client.LastError(), client.ReadErrorText(), false, 0);
                }
                return;
            }
            if (got == 0) {
                // No error: the body ended before its length.
                Fail(TransferError{}, std::string(), false, 0);
                return;
            }
            filled += got;
            if (m_pLimit != nullptr) {
                // Take may sleep here to keep the shared cap, pausing this connection's reading.
                m_pLimit->Take(got, m_system, m_bGo);
            }
        }
        bytes.resize(length);
        // The answer's end, read rather than cut off, leaves its connection for the next range.
        const unsigned char* end = nullptr;
        uint32_t more = 0;
        client.Read(1, end, more);
        client.CloseRequest();
        // The request's own round trip: a new connection's handshakes are not paid again.
        const uint32_t answerMs = answered - asked;
        // Subtracting the connect time keeps a fresh connection's handshake out of the round trip
        // the sizer sees; clamping to answerMs keeps the unsigned difference from wrapping.
        // Example: a 120 ms answer with 80 ms of connecting gives 40 ms.
        const uint32_t connectMs =
            static_cast<uint32_t>(std::min<int64_t>(connectUs / 1000, answerMs));
        // The body time runs from the answer to now, so it includes any waits in the rate limit.
        sizer.Fetched(length, answerMs - connectMs, m_system.Now() - answered);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_ready.emplace(offset, std::move(bytes));
        }
        // bytes was moved into the map; it is reset so the next range starts from a spare buffer
        // or grows a fresh one.
        bytes = std::vector<unsigned char>();
        m_changed.notify_all();
    }
}
