/*
 * Counts the connection slots that lanes hold against an allowance that starts small and can grow
 * up to the limit. Admit waits under the lock for a free slot, while Keep, Leave and a Retry
 * verdict give slots back and wake the waiters. Report takes the measured connect times. The
 * fastest fresh connect sets the stall bound, which ConnectLimit also uses to shorten time-outs. A
 * prompt first connect raises the allowance by one, and a stalled or refused one lowers it through
 * FallBack and stops further growth.
 */
#include "download/connection_ramp.h"

#include <curl/curl.h>

#include <algorithm>

namespace {

// Lanes wait in short steps: a stop clears their flag without the lock.
constexpr std::chrono::milliseconds kAdmitPoll{50};

}  // namespace

CConnectionRamp::Connect CConnectionRamp::Describe(bool opened, bool fresh, int64_t connectUs,
                                                   uint32_t error, bool limited, bool first) {
    Connect connect;
    connect.first = first;
    connect.opened = opened;
    connect.fresh = fresh;
    connect.took = std::chrono::microseconds(connectUs);
    connect.reached = connectUs > 0;
    connect.refused = !opened && error == CURLE_COULDNT_CONNECT;
    connect.timedOut = !opened && error == CURLE_OPERATION_TIMEDOUT;
    connect.cutByRamp = limited;
    return connect;
}

CConnectionRamp::CConnectionRamp(int limit, int initial)
    : m_nLimit(std::max(limit, 1)), m_nAllowance(std::clamp(initial, 1, m_nLimit)) {}

bool CConnectionRamp::Admit(const std::atomic<bool>& going, bool withFile) {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        if (!going.load() || (!withFile && m_bNothingLeft)) {
            return false;
        }
        if (m_nHeld < m_nAllowance) {
            break;
        }
        // The wait is bounded because a lane's going flag can be cleared without a notify.
        m_changed.wait_for(lock, kAdmitPoll);
    }
    ++m_nHeld;
    return true;
}

void CConnectionRamp::NothingLeft() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bNothingLeft = true;
    m_changed.notify_all();
}

bool CConnectionRamp::Keep() {
    std::lock_guard<std::mutex> lock(m_lock);
    // After FallBack, held can exceed the allowance. With 5 held and an allowance of 4, the lane
    // that asks gives its slot back.
    if (m_nHeld <= m_nAllowance) {
        return true;
    }
    --m_nHeld;
    m_changed.notify_all();
    return false;
}

void CConnectionRamp::Leave() {
    std::lock_guard<std::mutex> lock(m_lock);
    --m_nHeld;
    m_changed.notify_all();
}

long CConnectionRamp::ConnectLimit(long connectMs) const {
    std::lock_guard<std::mutex> lock(m_lock);
    // Before the first connect there is nothing to compare with; alone, a lane waits as long
    // as a single transfer would.
    if (m_fastest.count() == 0 || m_nHeld <= 1) {
        return connectMs;
    }
    const auto limit = std::max<std::chrono::microseconds>(m_fastest * STALL_FACTOR, STALL_FLOOR);
    // The limit is rounded up to whole milliseconds. With a fastest connect of 20 ms, 3×20 = 60 ms
    // is below the floor, so 100 ms is used. A bound of 60001 µs would give 61 ms.
    const long limitMs = static_cast<long>((limit.count() + 999) / 1000);
    return std::min(connectMs, limitMs);
}

CConnectionRamp::Verdict CConnectionRamp::Report(const Connect& connect) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (connect.fresh && connect.reached && connect.took.count() > 0) {
        const std::chrono::microseconds took = connect.took;
        if (m_fastest.count() == 0) {
            m_fastest = took;
        }
        const auto stall =
            std::max<std::chrono::microseconds>(m_fastest * STALL_FACTOR, STALL_FLOOR);
        // With a fastest connect of 40 ms the bound is 120 ms, so a connect that waited about a
        // second for a retransmit counts as stalled.
        if (took > stall) {
            // Through in the end, but only after a retransmit: as many connections as the
            // server took before this one.
            FallBack();
        } else if (connect.first && !m_bSettled &&
                   took <= m_fastest * STALL_FACTOR + PROMPT_SLACK && m_nAllowance < m_nLimit &&
                   !Overtaken(Clock::now() - took)) {
            ++m_nAllowance;
            m_changed.notify_all();
        }
        // The fastest time is updated only after the checks, so each connect is judged against
        // earlier ones.
        m_fastest = std::min(m_fastest, took);
        return Verdict::Go;
    }
    if (connect.opened || connect.reached) {
        return Verdict::Go;
    }
    // The cut was ours, not the caller's time-out: the attempt is made again in any case.
    const bool stalled = connect.timedOut && connect.cutByRamp;
    // A refusal counts only when other connections are up; alone, it stands as the caller's
    // failure.
    if (!stalled && !(connect.refused && m_nHeld > 1)) {
        return Verdict::Go;
    }
    FallBack();
    // On Retry the lane's slot is released here, so the caller must not call Leave as well.
    --m_nHeld;
    m_changed.notify_all();
    return Verdict::Retry;
}

void CConnectionRamp::ConnectBegun(const void* who) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_connecting[who] = Clock::now();
}

void CConnectionRamp::ConnectEnded(const void* who) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_connecting.erase(who);
}

bool CConnectionRamp::Overtaken(Clock::time_point start) const {
    const auto margin = m_fastest * STALL_FACTOR;
    for (const auto& [who, begun] : m_connecting) {
        if (begun < start - margin) {
            return true;
        }
    }
    return false;
}

void CConnectionRamp::FallBack() {
    // With 5 held and an allowance of 8, the allowance becomes 4. With 1 held it would be 0, which
    // the clamp raises to 1.
    m_nAllowance = std::clamp(std::min(m_nAllowance, m_nHeld - 1), 1, m_nLimit);
    m_bSettled = true;
}

int CConnectionRamp::Allowance() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nAllowance;
}

int CConnectionRamp::Held() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nHeld;
}

bool CConnectionRamp::Settled() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_bSettled;
}
