// How many connections the lanes may have at once: the allowance grows with each new connection
// the server accepts promptly and falls back, for good, once a connect stalls or is refused while
// others are up; a failure with no other connection up stands as it is.
#include "download/connection_ramp.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using Verdict = CConnectionRamp::Verdict;
using std::chrono::microseconds;
using std::chrono::milliseconds;

CConnectionRamp::Connect Fresh(int64_t us) {
    return CConnectionRamp::Describe(true, true, us, 0, false);
}
// A lane's later connection (its server closes each one after the answer).
CConnectionRamp::Connect Again(int64_t us) {
    return CConnectionRamp::Describe(true, true, us, 0, false, false);
}
CConnectionRamp::Connect Reused() {
    return CConnectionRamp::Describe(true, false, 0, 0, false);
}
// A connect the ramp's own limit cut short.
CConnectionRamp::Connect Cut() {
    return CConnectionRamp::Describe(false, false, 0, CURLE_OPERATION_TIMEDOUT, true);
}
// The caller's own connect time-out.
CConnectionRamp::Connect TimedOut() {
    return CConnectionRamp::Describe(false, false, 0, CURLE_OPERATION_TIMEDOUT, false);
}
CConnectionRamp::Connect Refused() {
    return CConnectionRamp::Describe(false, false, 0, CURLE_COULDNT_CONNECT, false);
}
// An answer that was no file (a 404), over a connection made for it.
CConnectionRamp::Connect NotFound() {
    return CConnectionRamp::Describe(false, true, 300, 404, false);
}

struct Step {
    const char* what;
    int admit;  // lanes admitted before the report
    CConnectionRamp::Connect connect;
    Verdict verdict;
    int allowance;  // after the report
    int held;
};

void Play(CConnectionRamp& ramp, const std::vector<Step>& steps) {
    const std::atomic<bool> going{true};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (int i = 0; i < step.admit; ++i) {
            ASSERT_TRUE(ramp.Admit(going));
        }
        EXPECT_EQ(ramp.Report(step.connect), step.verdict);
        EXPECT_EQ(ramp.Allowance(), step.allowance);
        EXPECT_EQ(ramp.Held(), step.held);
    }
}

TEST(ConnectionRamp, GrowsWithPromptConnectsAndFallsBackForGood) {
    CConnectionRamp ramp(8);
    EXPECT_EQ(ramp.Allowance(), CConnectionRamp::INITIAL);
    Play(ramp, {
                   {"first connect", 4, Fresh(500), Verdict::Go, 5, 4},
                   {"prompt", 0, Fresh(900), Verdict::Go, 6, 4},
                   {"a kept-alive connection proves nothing", 0, Reused(), Verdict::Go, 6, 4},
                   {"nor does a lane's next one", 0, Again(300), Verdict::Go, 6, 4},
                   {"an answer that is no file still counts its connect", 0, NotFound(),
                    Verdict::Go, 7, 4},
                   {"prompt", 3, Fresh(400), Verdict::Go, 8, 7},
                   {"never past the lanes", 1, Fresh(400), Verdict::Go, 8, 8},
                   {"cut short by the ramp", 0, Cut(), Verdict::Retry, 7, 7},
                   {"settled: no more growth", 0, Fresh(300), Verdict::Go, 7, 7},
                   {"refused while others are up", 0, Refused(), Verdict::Retry, 6, 6},
                   {"the caller's own time-out stands", 0, TimedOut(), Verdict::Go, 6, 6},
               });
    EXPECT_TRUE(ramp.Settled());
}

TEST(ConnectionRamp, AConnectThroughOnlyAfterARetransmitFallsBack) {
    struct Case {
        const char* what;
        int64_t fastestUs;
        int64_t tookUs;
        bool fallsBack;
    };
    // Slow means past three times the fastest and past the floor (100 ms).
    const Case cases[] = {
        {"a dropped SYN's second on a near server", 200, 1'000'000, true},
        {"three times the fastest, under the floor", 200, 90'000, false},
        {"past the floor, under three times the fastest", 80'000, 200'000, false},
        {"past both", 80'000, 300'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CConnectionRamp ramp(24);
        Play(ramp, {{"first", 4, Fresh(c.fastestUs), Verdict::Go, 5, 4}});
        EXPECT_EQ(ramp.Report(Fresh(c.tookUs)), Verdict::Go);
        EXPECT_EQ(ramp.Settled(), c.fallsBack);
        // The slow lane keeps its connection; the allowance counts the others.
        EXPECT_EQ(ramp.Allowance(), c.fallsBack ? 3 : c.tookUs <= 3 * c.fastestUs + 10'000 ? 6 : 5);
        EXPECT_EQ(ramp.Held(), 4);
    }
}

// With no other connection up the ramp changes nothing: the failure is the run's, as it would
// be with one transfer at a time.
TEST(ConnectionRamp, AloneAFailureStands) {
    CConnectionRamp ramp(24);
    Play(ramp, {
                   {"refused before any connect", 1, Refused(), Verdict::Go, 4, 1},
                   {"timed out", 0, TimedOut(), Verdict::Go, 4, 1},
               });
    EXPECT_FALSE(ramp.Settled());
    CConnectionRamp two(24);
    Play(two, {
                  {"refused beside another", 2, Refused(), Verdict::Retry, 1, 1},
                  {"then alone", 0, Refused(), Verdict::Go, 1, 1},
              });
}

TEST(ConnectionRamp, ConnectLimitOnlyOnceThereIsSomethingToCompareWith) {
    CConnectionRamp ramp(24);
    const std::atomic<bool> going{true};
    ASSERT_TRUE(ramp.Admit(going));
    EXPECT_EQ(ramp.ConnectLimit(30000), 30000) << "no connect yet";
    ramp.Report(Fresh(50'000));
    EXPECT_EQ(ramp.ConnectLimit(30000), 30000) << "alone";
    ASSERT_TRUE(ramp.Admit(going));
    EXPECT_EQ(ramp.ConnectLimit(30000), 150);
    EXPECT_EQ(ramp.ConnectLimit(120), 120) << "the caller's own is shorter";
    ramp.Report(Fresh(200));
    EXPECT_EQ(ramp.ConnectLimit(30000), 100) << "the floor";
}

TEST(ConnectionRamp, LanesPastTheAllowanceWaitUntilOneIsFree) {
    CConnectionRamp ramp(24, 2);
    std::atomic<bool> going{true};
    ASSERT_TRUE(ramp.Admit(going));
    ASSERT_TRUE(ramp.Admit(going));
    std::atomic<int> admitted{0};
    std::thread third([&] { admitted += ramp.Admit(going) ? 1 : 0; });
    std::thread fourth([&] { admitted += ramp.Admit(going) ? 1 : 0; });
    // A lane that ends lets exactly one of the waiting lanes in.
    ramp.Leave();
    while (ramp.Held() < 2) {
        std::this_thread::yield();
    }
    EXPECT_EQ(ramp.Held(), 2);
    // A stop lets the other one go without a connection.
    going = false;
    third.join();
    fourth.join();
    EXPECT_EQ(admitted.load(), 1);
    EXPECT_EQ(ramp.Held(), 2);
    EXPECT_FALSE(ramp.Admit(going));
}

// A connect still under way that began well before one that has completed waits for its
// retransmit: no lane is let in on the strength of the later one meanwhile.
TEST(ConnectionRamp, NoGrowthWhileAnEarlierConnectIsOvertaken) {
    CConnectionRamp ramp(24);
    const std::atomic<bool> going{true};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(ramp.Admit(going));
    }
    ramp.Report(Fresh(100));
    const int dropped = 0;
    ramp.ConnectBegun(&dropped);
    std::this_thread::sleep_for(milliseconds(2));
    ramp.Report(Fresh(100));
    EXPECT_EQ(ramp.Allowance(), 5);
    ramp.ConnectEnded(&dropped);
    ramp.Report(Fresh(100));
    EXPECT_EQ(ramp.Allowance(), 6);
}

// Once every file is taken a lane without one has nothing to wait for; a lane with a file
// still waits for its place.
TEST(ConnectionRamp, OnceEveryFileIsTakenOnlyLanesWithAFileWait) {
    CConnectionRamp ramp(24, 1);
    const std::atomic<bool> going{true};
    ASSERT_TRUE(ramp.Admit(going));
    ramp.NothingLeft();
    EXPECT_FALSE(ramp.Admit(going, false));
    bool admitted = false;
    std::thread withFile([&] { admitted = ramp.Admit(going, true); });
    ramp.Leave();
    withFile.join();
    EXPECT_TRUE(admitted);
    EXPECT_EQ(ramp.Held(), 1);
}

TEST(ConnectionRamp, ALaneOverTheAllowanceGivesItsSlotBackAfterItsFile) {
    CConnectionRamp ramp(24);
    const std::atomic<bool> going{true};
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(ramp.Admit(going));
    }
    ramp.Report(Fresh(300));
    // Through only after a retransmit: three of the four lanes stay.
    ramp.Report(Fresh(1'000'000));
    EXPECT_EQ(ramp.Allowance(), 3);
    EXPECT_FALSE(ramp.Keep());
    EXPECT_TRUE(ramp.Keep());
    EXPECT_EQ(ramp.Held(), 3);
}

}  // namespace
