/*
 * Keeps one lock over every lane's state. Admit and Keep or Leave count held slots against an
 * allowance, and the connect watch times each lane's connect. Connected grows the allowance for
 * prompt first connects, and Failed or a stalled connect falls back and settles it. Waiters in
 * Admit wake on m_changed, which each change of the allowance, the held count or NothingLeft
 * signals, or after a short poll. A lane calls Admit before it holds a slot, and gives the slot
 * back once: through Keep, Leave or a Retry from Failed.
 */
#include "download/net/connection_ramp.h"

#include <curl/curl.h>

#include <algorithm>

namespace {

// Lanes wait in short steps: a stop clears their flag without the lock.
constexpr std::chrono::milliseconds kAdmitPoll{50};

}  // namespace

// Only libcurl's could-not-connect and timed-out codes set a flag; an HTTP status or an errno sets
// neither.
CConnectionRamp::Failure CConnectionRamp::Describe(const TransferError& error, bool reached,
                                                   bool limited) {
    Failure failure;
    failure.reached = reached;
    failure.refused = error == TransferError::Curl(CURLE_COULDNT_CONNECT);
    failure.timedOut = error == TransferError::Curl(CURLE_OPERATION_TIMEDOUT);
    failure.cutByRamp = limited;
    return failure;
}

// A limit below 1 becomes 1, and initial is held to 1..limit. For example, limit 2 with the
// default initial 4 lets in 2.
CConnectionRamp::CConnectionRamp(int limit, int initial)
    : m_nLimit(std::max(limit, 1)), m_nAllowance(std::clamp(initial, 1, m_nLimit)) {}

bool CConnectionRamp::Admit(const void* lane, const std::atomic<bool>& going, bool withFile) {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        // going is checked on every poll rather than waited on, because a stop clears it without
        // taking m_lock or notifying.
        if (!going.load() || (!withFile && m_bNothingLeft)) {
            return false;
        }
        if (m_nHeld < m_nAllowance) {
            break;
        }
        m_changed.wait_for(lock, kAdmitPoll);
    }
    ++m_nHeld;
    // The lane stays unproven until its next connect completes, which decides whether it earns one
    // more slot.
    m_unproven.insert(lane);
    return true;
}

void CConnectionRamp::NothingLeft() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bNothingLeft = true;
    m_changed.notify_all();
}

bool CConnectionRamp::Keep(const void* lane) {
    std::lock_guard<std::mutex> lock(m_lock);
    // A slot is given back only while more are held than allowed. For example, after a fall back
    // from 6 held to an allowance of 5, the first lane to finish a file gives one up.
    if (m_nHeld <= m_nAllowance) {
        return true;
    }
    --m_nHeld;
    m_unproven.erase(lane);
    m_changed.notify_all();
    return false;
}

void CConnectionRamp::Leave(const void* lane) {
    std::lock_guard<std::mutex> lock(m_lock);
    // No check is made here; the lane must hold a slot it has not given back through Keep or a
    // Retry.
    --m_nHeld;
    m_unproven.erase(lane);
    m_changed.notify_all();
}

long CConnectionRamp::ConnectLimit(long connectMs) const {
    std::lock_guard<std::mutex> lock(m_lock);
    // Before the first connect there is nothing to compare with; alone, a lane waits as long
    // as a single transfer would.
    if (m_fastest.count() == 0 || m_nHeld <= 1) {
        return connectMs;
    }
    // For example, fastest 40 ms gives 120 ms, and fastest 20 ms gives 60 ms raised to the 100 ms
    // floor. Microseconds are rounded up to whole milliseconds, so the time-out never falls below
    // the stall mark.
    const auto limit = std::max<std::chrono::microseconds>(m_fastest * STALL_FACTOR, STALL_FLOOR);
    const long limitMs = static_cast<long>((limit.count() + 999) / 1000);
    return std::min(connectMs, limitMs);
}

void CConnectionRamp::ConnectBegun(const void* who) {
    std::lock_guard<std::mutex> lock(m_lock);
    // A second begin for the same lane restarts its clock.
    m_connecting[who] = Clock::now();
}

void CConnectionRamp::ConnectEnded(const void* who, bool made) {
    std::chrono::microseconds took{0};
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto found = m_connecting.find(who);
        if (found == m_connecting.end()) {
            // An end without a recorded begin is ignored, so a repeated end counts once.
            return;
        }
        took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - found->second);
        m_connecting.erase(found);
    }
    if (made) {
        // At least 1 µs, so that a measured zero cannot be mistaken for the zero that marks no
        // connect completed yet.
        Connected(who, std::max(took, std::chrono::microseconds(1)));
    }
}

void CConnectionRamp::Connected(const void* lane, std::chrono::microseconds took) {
    std::lock_guard<std::mutex> lock(m_lock);
    // The first completed connect sets fastest before the comparison, so it can never count as a
    // stall itself.
    if (m_fastest.count() == 0) {
        m_fastest = took;
    }
    const bool first = m_unproven.erase(lane) > 0;
    const auto stall = std::max<std::chrono::microseconds>(m_fastest * STALL_FACTOR, STALL_FLOOR);
    // For example, with fastest 10 ms, any connect over 100 ms falls back. A lane's first connect
    // of up to 40 ms (30 plus the 10 ms slack) earns one slot.
    if (took > stall) {
        // Through in the end, but only after a retransmit: as many connections as the server
        // took before this one.
        FallBack();
    } else if (first && !m_bSettled && took <= m_fastest * STALL_FACTOR + PROMPT_SLACK) {
        // Held back while an earlier connect is overtaken: it may be waiting for a retransmit.
        ++m_nWithheld;
    }
    // Once set, fastest only ever shrinks.
    m_fastest = std::min(m_fastest, took);
    // Earned growth is added only while no connect under way is older than STALL_FACTOR times
    // fastest. A FallBack before then clears it.
    if (!m_bSettled && m_nWithheld > 0 && !Overtaken(Clock::now())) {
        m_nAllowance = std::min(m_nLimit, m_nAllowance + m_nWithheld);
        m_nWithheld = 0;
        m_changed.notify_all();
    }
}

CConnectionRamp::Verdict CConnectionRamp::Failed(const Failure& failure) {
    std::lock_guard<std::mutex> lock(m_lock);
    // The cut was ours, not the caller's time-out: the attempt is made again in any case.
    const bool stalled = failure.timedOut && failure.cutByRamp && !failure.reached;
    // A refusal with no other connection up, or any failure that is not a stall cut by the ramp,
    // leaves the slot held and the ramp unchanged.
    if (!stalled && !(failure.refused && m_nHeld > 1)) {
        return Verdict::Go;
    }
    FallBack();
    // A Retry gives the slot back here, so the lane asks Admit again rather than calling Leave.
    --m_nHeld;
    m_changed.notify_all();
    return Verdict::Retry;
}

bool CConnectionRamp::Overtaken(Clock::time_point now) const {
    // This margin has no STALL_FLOOR, unlike the stall mark in Connected and ConnectLimit.
    const auto margin = m_fastest * STALL_FACTOR;
    for (const auto& [who, begun] : m_connecting) {
        if (begun < now - margin) {
            return true;
        }
    }
    return false;
}

void CConnectionRamp::FallBack() {
    // For example, allowance 8 with 5 held drops to 4, and with 1 held it stays clamped at 1.
    // Settling stops all further growth.
    m_nAllowance = std::clamp(std::min(m_nAllowance, m_nHeld - 1), 1, m_nLimit);
    m_bSettled = true;
    m_nWithheld = 0;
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
