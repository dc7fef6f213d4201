// How many connections several lanes may have open to one server: a few at first, one more for
// each lane let in whose first connection the server accepted promptly (so the allowance
// doubles each round), and back to what was working, for the rest of the run, once a connect
// stalls or is refused while other connections are up. A small server's listen queue drops the
// connection attempts that do not fit, and each dropped attempt costs the kernel's one-second
// retransmit.
// Thread: any; every lane of a run shares one object. A lane names itself by any address of
// its own, the same in every call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "download/list/transfer_error.h"
#include "download/net/connect_watch.h"

class CConnectionRamp final : public IConnectWatch {
public:
    static constexpr int INITIAL = 4;
    // A connect is cut short (and counted as stalled) once it takes STALL_FACTOR times the
    // fastest one seen and at least STALL_FLOOR: a dropped SYN waits a second for its
    // retransmit, far longer than a connect to the same server otherwise takes.
    static constexpr int STALL_FACTOR = 3;
    static constexpr std::chrono::milliseconds STALL_FLOOR{100};
    // A connect counts as prompt up to STALL_FACTOR times the fastest one plus this slack, so
    // that the scheduling noise of a near server does not stop the growth.
    static constexpr std::chrono::milliseconds PROMPT_SLACK{10};

    // A lane's request that got no answer.
    struct Failure {
        bool reached = false;    // its connection was made: the failure came after
        bool refused = false;    // the connection was refused or could not be made
        bool timedOut = false;   // the request timed out
        bool cutByRamp = false;  // with the limit of ConnectLimit, below the caller's own
    };
    enum class Verdict {
        Go,     // the failure stands, as it would without the ramp
        Retry,  // the lane's slot is given back: try the file again once Admit lets it
    };
    // The failure as the HTTP client reports it: its error, whether the connection was made,
    // and whether the request went out under the limit of ConnectLimit.
    static Failure Describe(const TransferError& error, bool reached, bool limited);

    // limit: the most connections at once (the lanes); initial: the allowance to begin with.
    explicit CConnectionRamp(int limit, int initial = INITIAL);

    // Waits until the lane may hold a connection, giving way at once when going turns false
    // (false then). A lane holds its slot across files, whether it keeps its connection or
    // opens a new one for each file. A lane that has no file yet (withFile false) gives up
    // too once NothingLeft was called.
    bool Admit(const void* lane, const std::atomic<bool>& going, bool withFile = true);
    // Every file is taken: lanes that wait for a slot without a file end.
    void NothingLeft();
    // After a file: true when the lane keeps its slot, false when it gave it back because the
    // allowance went down (it then asks Admit before its next file).
    bool Keep(const void* lane);
    // A lane gives its slot back.
    void Leave(const void* lane);

    // The connect time-out for the next request of a lane that holds a slot: shorter than
    // connectMs only once a connect has completed and other connections are up.
    long ConnectLimit(long connectMs) const;

    // The lanes' connects, as their clients see them (who: the lane).
    void ConnectBegun(const void* who) override;
    void ConnectEnded(const void* who, bool made) override;
    // A new connection of the lane was ready after took. While another connect has been
    // under way for more than STALL_FACTOR times the fastest one, its SYN was likely dropped:
    // the growth this one earns waits until none is, and is lost if that one stalls.
    void Connected(const void* lane, std::chrono::microseconds took);
    // A request of a lane that holds a slot got no answer. A connect cut short here, or
    // refused while other connections are up, gives the slot back (Retry).
    Verdict Failed(const Failure& failure);

    int Allowance() const;
    int Held() const;
    // A connect stalled or was refused: the allowance no longer grows.
    bool Settled() const;

private:
    using Clock = std::chrono::steady_clock;

    // The allowance drops to the connections that are up besides the failed one.
    void FallBack();
    // Whether a connect under way has taken longer than any should; with m_lock held.
    bool Overtaken(Clock::time_point now) const;

    const int m_nLimit;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    int m_nAllowance;
    int m_nHeld = 0;
    bool m_bSettled = false;
    bool m_bNothingLeft = false;
    int m_nWithheld = 0;                     // growth earned while a connect was overtaken
    std::chrono::microseconds m_fastest{0};  // 0: no connect completed yet
    std::map<const void*, Clock::time_point> m_connecting;
    std::set<const void*> m_unproven;  // lanes let in that have not connected since
};
