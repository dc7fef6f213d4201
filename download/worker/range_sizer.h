// How much a range connection asks for next. A new connection's window is still small, so it
// starts with a small range; after each range the next one is sized from what that range
// showed, large enough that the round trip every request costs (the connection idles while
// the request travels) stays a small share of the range's time, and small where the
// connection is slow, so that fewer bytes wait in memory and a stop drops less.
// Thread: one range connection's.
#pragma once

#include <cstdint>

class CRangeSizer {
public:
    // Sizes stay within [smallest, largest]; both are rounded to whole steps of kStep.
    CRangeSizer(uint64_t smallest, uint64_t largest);

    uint64_t Next() const { return m_nNext; }
    // One range fetched: its bytes, the ms from its request to its first byte (the round trip
    // and the server's time) and the ms from there to its last byte.
    void Fetched(uint64_t bytes, uint32_t answerMs, uint32_t bodyMs);

    // A range lasts about this many of its request's round trips, so the connection idles at
    // most a ninth of its time.
    static constexpr uint64_t kRoundTripsPerRange = 8;
    static constexpr uint64_t kStep = 64 * 1024;

private:
    uint64_t m_nSmallest;
    uint64_t m_nLargest;
    uint64_t m_nNext;
};
