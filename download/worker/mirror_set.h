// The base addresses one run fetches its files from (the list's URL, the list's mirrors and
// the user's), and which of them a file goes to next. A mirror that fails is left alone for a
// while, one that serves bytes failing a checksum is dropped for the run, and one far slower
// than the best gets no new files while others can take them. With a single base every
// choice is that base and nothing is logged: the worker's own retry rules apply as they
// always have.
// Thread: any; the lanes of a run share one object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class CMirrorSet {
public:
    struct Tuning {
        // A mirror that failed is left for firstBackOffMs, twice as long after each failure
        // in a row, up to maxBackOffMs; a byte from it ends the row.
        uint32_t firstBackOffMs = 5000;
        uint32_t maxBackOffMs = 120000;
        // A mirror's rate counts once this many samples over at least this long came in.
        uint32_t samplesNeeded = 3;
        uint32_t sampleMsNeeded = 2000;
        // Below the best measured rate divided by this, a mirror gets no new files.
        uint32_t slowFactor = 4;
        // Samples weigh half once they cover this long, so the rate follows the mirror.
        uint32_t rateWindowMs = 20000;
        // A rate not sampled for this long is forgotten: a mirror held back as slow gets a
        // file again and is measured anew.
        uint32_t rateLifetimeMs = 60000;
    };

    enum class Failure {
        Refused,      // the connection was refused or could not be made
        TimedOut,     // connect or request timed out
        ServerError,  // an HTTP 5xx answer
        Stalled,      // no byte for too long in the middle of a body
    };

    enum class State {
        Ready,    // takes new files
        Slow,     // takes new files only when no mirror that is Ready is there
        Left,     // backing off after a failure
        Dropped,  // served bytes that failed a checksum: not used again in this run
    };

    struct Choice {
        size_t mirror = 0;
        // Every mirror still in the run is backing off: a failure has nowhere else to go, so
        // the worker handles it as it would with one server (its retry wait or the end of
        // the run). mirror is then the one whose back-off ends first.
        bool allLeft = false;
    };

    // bases: the run's addresses, the list's URL first (see CombineBases); none counts as
    // one empty address. now: the worker's wrapping millisecond clock.
    CMirrorSet(std::vector<std::string> bases, std::function<uint32_t()> now);
    CMirrorSet(std::vector<std::string> bases, std::function<uint32_t()> now, const Tuning& tuning);

    // url, then the list's mirrors, then the user's, each once: addresses that differ only
    // in the case of their scheme or host are the same.
    static std::vector<std::string> CombineBases(const std::string& url,
                                                 const std::vector<std::string>& listed,
                                                 const std::vector<std::string>& extra);
    // "host" or "host:port" of an address, in lower case and without user or password, for
    // log lines.
    static std::string ShortName(const std::string& base);
    // Whether two addresses name the same server: scheme, host and port alike in any case,
    // whatever the user name, path or query.
    static bool SameServer(const std::string& a, const std::string& b);
    // The name of each base in log lines: ShortName, with the path added (and then the
    // base's place from 1) where two would read alike.
    static std::vector<std::string> Names(const std::vector<std::string>& bases);

    size_t Count() const { return m_mirrors.size(); }
    const std::string& Base(size_t mirror) const { return m_mirrors[mirror].base; }
    const std::string& Name(size_t mirror) const { return m_mirrors[mirror].name; }
    State StateOf(size_t mirror);

    // The mirror for a file about to be fetched or resumed: in turn among those Ready, else
    // among those Slow, else (allLeft) the one back soonest.
    Choice Pick();

    // A request to the mirror failed in a way another server may not: it backs off.
    void Failed(size_t mirror, Failure failure);
    // Bytes from the mirror failed their checksum: it is dropped and true returned, unless it
    // is the last one not dropped, which stays (false) for the worker's own mismatch rule.
    bool BadBytes(size_t mirror);
    // bytes arrived from the mirror over ms on one connection; rates are compared per
    // connection, however many lanes use a mirror.
    void Transferred(size_t mirror, uint64_t bytes, uint32_t ms);

    // The mirror answered a range request with the whole file (or with anything but the
    // range): its files are not split into ranges again in this run.
    void IgnoresRanges(size_t mirror);
    bool TakesRanges(size_t mirror) const;

private:
    struct Mirror {
        std::string base;
        std::string name;
        bool dropped = false;
        int failuresInRow = 0;
        uint32_t leftAt = 0;
        uint32_t backOffMs = 0;  // 0: not left
        uint64_t bytes = 0;
        uint64_t ms = 0;
        uint32_t samples = 0;
        uint32_t lastSampleAt = 0;
        bool slow = false;
        bool noRanges = false;
    };

    // Ends back-offs that are over, forgets old rates and marks the slow mirrors; with
    // m_lock held.
    void Refresh(uint32_t now);
    bool Measured(const Mirror& mirror) const;
    static uint64_t Rate(const Mirror& mirror);
    // A line of the log, only when there is more than one mirror to tell apart.
    void Log(uint16_t level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    const std::function<uint32_t()> m_now;
    const Tuning m_tuning;
    mutable std::mutex m_lock;
    std::vector<Mirror> m_mirrors;
    size_t m_next = 0;  // where the turn goes on
};
