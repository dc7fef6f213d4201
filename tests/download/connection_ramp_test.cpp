// How many connections the lanes may have at once: the allowance grows with each lane whose
// first connection the server accepts promptly and falls back, for good, once a connect stalls
// or is refused while others are up; a failure with no other connection up stands as it is.
#include "download/net/connection_ramp.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Verdict = CConnectionRamp::Verdict;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// A connect the ramp's own limit cut short.
const CConnectionRamp::Failure kCut =
    CConnectionRamp::Describe(TransferError::Curl(CURLE_OPERATION_TIMEDOUT), false, true);
// The caller's own connect time-out.
const CConnectionRamp::Failure kTimedOut =
    CConnectionRamp::Describe(TransferError::Curl(CURLE_OPERATION_TIMEDOUT), false, false);
// An answer that stalled once the connection was up, under the ramp's limit.
const CConnectionRamp::Failure kStalledAnswer =
    CConnectionRamp::Describe(TransferError::Curl(CURLE_OPERATION_TIMEDOUT), true, true);
const CConnectionRamp::Failure kRefused =
    CConnectionRamp::Describe(TransferError::Curl(CURLE_COULDNT_CONNECT), false, false);
const CConnectionRamp::Failure kNotFound =
    CConnectionRamp::Describe(TransferError::Http(404), true, false);

// Lanes are named by their addresses.
struct Lanes {
    int lane[24] = {};
    const void* operator[](int i) const { return &lane[i]; }
};

struct Step {
    const char* what;
    int lane;
    microseconds took;  // a connection made after this; 0: the failure instead
    CConnectionRamp::Failure failure;
    Verdict verdict;
    int allowance;  // after the step
    int held;
};

void Play(CConnectionRamp& ramp, const Lanes& lanes, const std::vector<Step>& steps) {
    const std::atomic<bool> going{true};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.took.count() > 0) {
            ramp.Connected(lanes[step.lane], step.took);
        } else {
            EXPECT_EQ(ramp.Failed(step.failure), step.verdict);
        }
        EXPECT_EQ(ramp.Allowance(), step.allowance);
        EXPECT_EQ(ramp.Held(), step.held);
        // Lanes let in as the allowance grows.
        while (ramp.Held() < ramp.Allowance()) {
            ASSERT_TRUE(ramp.Admit(lanes[ramp.Held()], going));
        }
    }
}

void AdmitFirst(CConnectionRamp& ramp, const Lanes& lanes, int count) {
    const std::atomic<bool> going{true};
    for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(ramp.Admit(lanes[i], going));
    }
}

TEST(ConnectionRamp, GrowsWithLanesConnectedPromptlyAndFallsBackForGood) {
    Lanes lanes;
    CConnectionRamp ramp(8);
    EXPECT_EQ(ramp.Allowance(), CConnectionRamp::INITIAL);
    AdmitFirst(ramp, lanes, 4);
    const Verdict go = Verdict::Go;
    Play(ramp, lanes,
         {
             {"first connect", 0, microseconds(500), {}, go, 5, 4},
             {"prompt", 1, microseconds(900), {}, go, 6, 5},
             {"a lane's next connection proves nothing more", 1, microseconds(300), {}, go, 6, 6},
             {"an answer that is no file stands", 2, microseconds(0), kNotFound, go, 6, 6},
             {"a stalled answer is no stalled connect", 2, microseconds(0), kStalledAnswer, go, 6,
              6},
             {"prompt", 2, microseconds(400), {}, go, 7, 6},
             {"prompt", 3, microseconds(400), {}, go, 8, 7},
             {"never past the lanes", 4, microseconds(400), {}, go, 8, 8},
             {"cut short by the ramp", 5, microseconds(0), kCut, Verdict::Retry, 7, 7},
             {"settled: no more growth", 6, microseconds(300), {}, go, 7, 7},
             {"refused while others are up", 7, microseconds(0), kRefused, Verdict::Retry, 6, 6},
             {"the caller's own time-out stands", 7, microseconds(0), kTimedOut, go, 6, 6},
         });
    EXPECT_TRUE(ramp.Settled());
}

TEST(ConnectionRamp, AConnectThroughOnlyAfterARetransmitFallsBack) {
    struct Case {
        const char* what;
        int64_t fastestUs;
        int64_t tookUs;
        int allowance;  // 4 lanes in, one of them connected in fastestUs, one in tookUs
    };
    // Slow means past three times the fastest and past the floor (100 ms).
    const Case cases[] = {
        {"a dropped SYN's second on a near server", 200, 1'000'000, 3},
        {"three times the fastest and more, under the floor", 200, 90'000, 5},
        {"past the floor, under three times the fastest", 80'000, 200'000, 6},
        {"past both", 80'000, 300'000, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lanes lanes;
        CConnectionRamp ramp(24);
        AdmitFirst(ramp, lanes, 4);
        ramp.Connected(lanes[0], microseconds(c.fastestUs));
        ramp.Connected(lanes[1], microseconds(c.tookUs));
        // The slow lane keeps its connection; the allowance counts the others.
        EXPECT_EQ(ramp.Allowance(), c.allowance);
        EXPECT_EQ(ramp.Settled(), c.allowance == 3);
        EXPECT_EQ(ramp.Held(), 4);
    }
}

// With no other connection up the ramp changes nothing: the failure is the run's, as it would
// be with one transfer at a time.
TEST(ConnectionRamp, AloneAFailureStands) {
    Lanes lanes;
    CConnectionRamp ramp(24);
    AdmitFirst(ramp, lanes, 1);
    Play(ramp, lanes,
         {
             {"refused before any connect", 0, microseconds(0), kRefused, Verdict::Go, 4, 1},
         });
    EXPECT_FALSE(ramp.Settled());
    CConnectionRamp two(24, 2);
    AdmitFirst(two, lanes, 2);
    Play(two, lanes,
         {
             {"refused beside another", 1, microseconds(0), kRefused, Verdict::Retry, 1, 1},
             {"then alone", 0, microseconds(0), kRefused, Verdict::Go, 1, 1},
         });
}

TEST(ConnectionRamp, ConnectLimitOnlyOnceThereIsSomethingToCompareWith) {
    Lanes lanes;
    CConnectionRamp ramp(24);
    AdmitFirst(ramp, lanes, 1);
    EXPECT_EQ(ramp.ConnectLimit(30000), 30000) << "no connect yet";
    ramp.Connected(lanes[0], microseconds(50'000));
    EXPECT_EQ(ramp.ConnectLimit(30000), 30000) << "alone";
    const std::atomic<bool> going{true};
    ASSERT_TRUE(ramp.Admit(lanes[1], going));
    EXPECT_EQ(ramp.ConnectLimit(30000), 150);
    EXPECT_EQ(ramp.ConnectLimit(120), 120) << "the caller's own is shorter";
    ramp.Connected(lanes[1], microseconds(200));
    EXPECT_EQ(ramp.ConnectLimit(30000), 100) << "the floor";
}

// While a connect has been under way for far longer than the others take, it is likely waiting
// for a retransmit: the growth the others earn meanwhile waits, and comes once it is through,
// or is lost once it stalls.
TEST(ConnectionRamp, GrowthWaitsWhileAConnectIsOvertaken) {
    for (const bool stalls : {false, true}) {
        SCOPED_TRACE(stalls);
        Lanes lanes;
        CConnectionRamp ramp(24);
        AdmitFirst(ramp, lanes, 4);
        ramp.Connected(lanes[0], microseconds(100));
        EXPECT_EQ(ramp.Allowance(), 5);
        ramp.ConnectBegun(lanes[1]);
        std::this_thread::sleep_for(milliseconds(2));
        ramp.Connected(lanes[2], microseconds(100));
        ramp.Connected(lanes[3], microseconds(100));
        EXPECT_EQ(ramp.Allowance(), 5);
        if (stalls) {
            ramp.ConnectEnded(lanes[1], false);
            EXPECT_EQ(ramp.Failed(kCut), Verdict::Retry);
            EXPECT_EQ(ramp.Allowance(), 3);
        } else {
            ramp.ConnectEnded(lanes[1], false);
            ramp.Connected(lanes[1], microseconds(150));
            EXPECT_EQ(ramp.Allowance(), 8);
        }
    }
}

TEST(ConnectionRamp, LanesPastTheAllowanceWaitUntilOneIsFree) {
    Lanes lanes;
    CConnectionRamp ramp(24, 2);
    std::atomic<bool> going{true};
    AdmitFirst(ramp, lanes, 2);
    std::atomic<int> admitted{0};
    std::thread third([&] { admitted += ramp.Admit(lanes[2], going) ? 1 : 0; });
    std::thread fourth([&] { admitted += ramp.Admit(lanes[3], going) ? 1 : 0; });
    // A lane that ends lets exactly one of the waiting lanes in.
    ramp.Leave(lanes[0]);
    while (ramp.Held() < 2) {
        std::this_thread::yield();
    }
    // A stop lets the other one go without a connection.
    going = false;
    third.join();
    fourth.join();
    EXPECT_EQ(admitted.load(), 1);
    EXPECT_EQ(ramp.Held(), 2);
    EXPECT_FALSE(ramp.Admit(lanes[4], going));
}

// Once every file is taken a lane without one has nothing to wait for; a lane with a file
// still waits for its place.
TEST(ConnectionRamp, OnceEveryFileIsTakenOnlyLanesWithAFileWait) {
    Lanes lanes;
    CConnectionRamp ramp(24, 1);
    const std::atomic<bool> going{true};
    AdmitFirst(ramp, lanes, 1);
    ramp.NothingLeft();
    EXPECT_FALSE(ramp.Admit(lanes[1], going, false));
    bool admitted = false;
    std::thread withFile([&] { admitted = ramp.Admit(lanes[2], going, true); });
    ramp.Leave(lanes[0]);
    withFile.join();
    EXPECT_TRUE(admitted);
    EXPECT_EQ(ramp.Held(), 1);
}

TEST(ConnectionRamp, ALaneOverTheAllowanceGivesItsSlotBackAfterItsFile) {
    Lanes lanes;
    CConnectionRamp ramp(24);
    AdmitFirst(ramp, lanes, 4);
    ramp.Connected(lanes[0], microseconds(300));
    // Through only after a retransmit: three of the four lanes stay.
    ramp.Connected(lanes[1], microseconds(1'000'000));
    EXPECT_EQ(ramp.Allowance(), 3);
    EXPECT_FALSE(ramp.Keep(lanes[1]));
    EXPECT_TRUE(ramp.Keep(lanes[2]));
    EXPECT_EQ(ramp.Held(), 3);
}

}  // namespace
