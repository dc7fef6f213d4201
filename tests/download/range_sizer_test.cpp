// The size of a range connection's next range: small on a new connection, then what the
// connection showed it brings in a few round trips, within the bounds.
#include "download/worker/range_sizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

TEST(RangeSizer, FollowsTheRoundTripAndThePaceEachRangeShowed) {
    struct Fetch {
        uint64_t bytes;
        uint32_t answerMs;
        uint32_t bodyMs;
    };
    struct Case {
        const char* name;
        std::vector<Fetch> fetches;
        uint64_t next;
    };
    const Case cases[] = {
        {"a new connection", {}, 256 * KiB},
        // 256 KiB in 40 ms at 20 ms a round trip: 8 round trips bring 1 MiB.
        {"warming up", {{256 * KiB, 20, 40}}, 1 * MiB},
        {"warm", {{256 * KiB, 20, 40}, {1 * MiB, 20, 10}}, 2 * MiB},
        // 2 MiB in 40 s at 60 ms: 8 round trips bring 25 KiB, below the smallest.
        {"slow", {{2 * MiB, 60, 40000}}, 256 * KiB},
        // 1 MiB a second at 60 ms: 8 round trips bring 503,316 bytes, rounded up to whole 64 KiB.
        {"capped", {{1 * MiB, 60, 1000}}, 512 * KiB},
        {"slower after fast", {{256 * KiB, 20, 1}, {2 * MiB, 20, 4000}}, 256 * KiB},
        // A body within one clock step, after a far server's wait: the largest.
        {"body at once", {{256 * KiB, 30, 0}}, 2 * MiB},
        // No measurable round trip: the size doubles, up to the largest.
        {"near", {{256 * KiB, 0, 5}}, 512 * KiB},
        {"near, warm", {{256 * KiB, 0, 5}, {512 * KiB, 0, 5}, {1 * MiB, 0, 5}}, 2 * MiB},
        {"near, at the largest",
         {{256 * KiB, 0, 0}, {512 * KiB, 0, 0}, {1 * MiB, 0, 0}, {2 * MiB, 0, 0}},
         2 * MiB},
        {"no overflow", {{UINT64_MAX / 2, UINT32_MAX, 1}}, 2 * MiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRangeSizer sizer(256 * KiB, 2 * MiB);
        for (const Fetch& f : c.fetches) {
            sizer.Fetched(f.bytes, f.answerMs, f.bodyMs);
        }
        EXPECT_EQ(sizer.Next(), c.next);
    }
}

TEST(RangeSizer, KeepsItsBoundsInWholeSteps) {
    // Bounds off the step are rounded up; a largest below the smallest is the smallest.
    CRangeSizer odd(100 * KiB, 1000 * KiB);
    EXPECT_EQ(odd.Next(), 128 * KiB);
    odd.Fetched(128 * KiB, 30, 0);
    EXPECT_EQ(odd.Next(), 1024 * KiB);
    CRangeSizer inverted(1 * MiB, 64 * KiB);
    inverted.Fetched(1 * MiB, 30, 0);
    EXPECT_EQ(inverted.Next(), 1 * MiB);
    CRangeSizer zero(0, 0);
    EXPECT_EQ(zero.Next(), CRangeSizer::kStep);
}

}  // namespace
