// How many connections several lanes may have open to one server: a few at first, one more for
// each lane let in whose first connection the server accepted promptly (so the allowance
// doubles each round), and back to what was working, for the rest of the run, once a connect
// stalls or is refused while other connections are up. A small server's listen queue drops the
// connection attempts that do not fit, and each dropped attempt costs the kernel's one-second
// retransmit.
// Thread: any; every lane of a run shares one object.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "download/connect_watch.h"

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

    // What became of a request that may have opened a new connection.
    struct Connect {
        bool opened = false;     // an answer came
        bool fresh = false;      // over a connection opened for it (not a kept-alive one)
        bool first = false;      // the lane's first connection since Admit let it in
        bool reached = false;    // the connection was made, whatever happened after
        bool refused = false;    // the connection was refused or could not be made
        bool timedOut = false;   // the request timed out
        bool cutByRamp = false;  // with the limit of ConnectLimit, below the caller's own
        std::chrono::microseconds took{0};  // from the request to a usable connection
    };
    enum class Verdict {
        Go,     // the request stands: its answer, or its failure as it is
        Retry,  // the lane's slot is given back: try the file again once Admit lets it
    };

    // The request as the HTTP client reports it: whether it opened, over a new connection,
    // ready after connectUs (0: never), else the client's error code; limited: under the
    // limit of ConnectLimit.
    static Connect Describe(bool opened, bool fresh, int64_t connectUs, uint32_t error,
                            bool limited, bool first = true);

    // limit: the most connections at once (the lanes); initial: the allowance to begin with.
    explicit CConnectionRamp(int limit, int initial = INITIAL);

    // Waits until the lane may hold a connection, giving way at once when *going turns false
    // (false then). A lane holds its slot across files, whether it keeps its connection or
    // opens a new one for each file.
    // A lane that has no file yet (withFile false) gives up too, with false, once
    // NothingLeft was called.
    bool Admit(const std::atomic<bool>& going, bool withFile = true);
    // Every file is taken: lanes that wait for a slot without a file end.
    void NothingLeft();
    // After a file: true when the lane keeps its slot, false when it gave it back because the
    // allowance went down (it then asks Admit before its next file).
    bool Keep();
    // A lane that holds a slot ends.
    void Leave();

    // The connect time-out for the next request of a lane that holds a slot: shorter than
    // connectMs only once a connect has completed and other connections are up.
    long ConnectLimit(long connectMs) const;
    // Connects under way. Connects to one server complete in about the order they began:
    // while one of them began more than STALL_FACTOR times the fastest connect before one
    // that has completed, its SYN was likely dropped, and the allowance does not grow.
    void ConnectBegun(const void* who) override;
    void ConnectEnded(const void* who) override;

    // What the request of a lane that holds a slot found. A connect cut short here or refused
    // while other connections are up gives the slot back (Retry); with no other connection
    // up, the failure stands, as it would without the ramp.
    Verdict Report(const Connect& connect);

    int Allowance() const;
    int Held() const;
    // A connect stalled or was refused: the allowance no longer grows.
    bool Settled() const;

private:
    using Clock = std::chrono::steady_clock;

    // The allowance drops to the connections that are up besides the failed one.
    void FallBack();
    // Whether a connect under way began well before one that began at start; with m_lock held.
    bool Overtaken(Clock::time_point start) const;

    const int m_nLimit;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    int m_nAllowance;
    int m_nHeld = 0;
    bool m_bSettled = false;
    bool m_bNothingLeft = false;
    std::chrono::microseconds m_fastest{0};  // 0: no connect completed yet
    std::map<const void*, Clock::time_point> m_connecting;
};
