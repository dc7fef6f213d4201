// Which base a file goes to: the turn, back-offs, drops and slow mirrors, on a clock the test
// moves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "download/worker/mirror_set.h"
#include "support/log_capture.h"
#include "support/sandbox.h"

namespace {

using Failure = CMirrorSet::Failure;
using State = CMirrorSet::State;

// One thing that happens to the set, and what it must answer.
struct Step {
    enum Op {
        Pick,   // expects mirror (and allLeft)
        Fail,   // mirror failed
        Bad,    // mirror's bytes failed their checksum; expects dropped
        Bytes,  // mirror sent bytes over ms
        Wait,   // the clock moves ms on
        Is,     // expects state of mirror
    } op;
    size_t mirror = 0;
    uint64_t bytes = 0;
    uint32_t ms = 0;
    bool flag = false;  // Pick: allLeft; Bad: dropped
    State state = State::Ready;
    int times = 1;  // Bytes: samples alike in a row
};

Step PickIs(size_t mirror, bool allLeft = false) {
    return {Step::Pick, mirror, 0, 0, allLeft};
}
Step Fail(size_t mirror) {
    return {Step::Fail, mirror};
}
Step Bad(size_t mirror, bool dropped) {
    return {Step::Bad, mirror, 0, 0, dropped};
}
Step Bytes(size_t mirror, uint64_t bytes, uint32_t ms) {
    return {Step::Bytes, mirror, bytes, ms};
}
// Samples of a second each; three are enough for the rate to count.
Step Rate(size_t mirror, uint64_t bytesPerSecond, int times = 3) {
    return {Step::Bytes, mirror, bytesPerSecond, 1000, false, State::Ready, times};
}
Step Wait(uint32_t ms) {
    return {Step::Wait, 0, 0, ms};
}
Step Is(size_t mirror, State state) {
    return {Step::Is, mirror, 0, 0, false, state};
}

struct Scenario {
    const char* label;
    size_t mirrors;
    std::vector<Step> steps;
    uint32_t start = 1000;
};

const std::vector<std::string> kBases = {"http://a.example/game/", "http://b.example/game/",
                                         "https://c.example/game/", "http://d.example/game/"};

TEST(MirrorSet, ChoosesAsTheScenarioRequires) {
    const Scenario scenarios[] = {
        {"in turn, the list's URL first", 3, {PickIs(0), PickIs(1), PickIs(2), PickIs(0)}},
        {"a failed mirror is left for the back-off, then takes files again",
         3,
         {PickIs(0), Fail(1), Is(1, State::Left), PickIs(2), PickIs(0), PickIs(2), Wait(4999),
          PickIs(0), Wait(1), Is(1, State::Ready), PickIs(1), PickIs(2)}},
        {"failures in a row double the back-off up to its cap",
         2,
         {Fail(1), Wait(5000), Is(1, State::Ready), Fail(1), Wait(9999), Is(1, State::Left),
          Wait(1), Is(1, State::Ready), Fail(1), Fail(1), Fail(1), Fail(1), Fail(1), Fail(1),
          Wait(119999), Is(1, State::Left), Wait(1), Is(1, State::Ready)}},
        {"a byte ends the row: the next failure waits the first back-off again",
         2,
         {Fail(1), Wait(5000), Fail(1), Wait(10000), Bytes(1, 1, 10), Fail(1), Wait(5000),
          Is(1, State::Ready)}},
        {"bytes failing a checksum drop the mirror for the run",
         3,
         {Bad(1, true), Is(1, State::Dropped), PickIs(0), PickIs(2), PickIs(0), Wait(3600000),
          PickIs(2), Fail(1), Is(1, State::Dropped), PickIs(0)}},
        {"the last mirror not dropped stays for the worker's own mismatch rule",
         2,
         {Bad(0, true), Bad(1, false), Is(1, State::Ready), PickIs(1), PickIs(1)}},
        {"every mirror left: the failure has nowhere to go, the one back soonest is named",
         3,
         {Fail(0), Wait(1000), Fail(2), Wait(1000), Bad(1, true), PickIs(0, true), Wait(3000),
          PickIs(0), PickIs(0)}},
        {"a mirror under a quarter of the best rate gets no new files",
         2,
         {Rate(0, 400000), Rate(1, 99999), Is(1, State::Slow), PickIs(0), PickIs(0), PickIs(0)}},
        {"a quarter of the best is not slow",
         2,
         {Rate(0, 400000), Rate(1, 100000), Is(1, State::Ready), PickIs(0), PickIs(1), PickIs(0)}},
        {"a slow mirror still takes files when it is the only one not left",
         2,
         {Rate(0, 400000), Rate(1, 1000), PickIs(0), Fail(0), PickIs(1), PickIs(1), Wait(5000),
          PickIs(0)}},
        {"no judgement before both have enough samples",
         2,
         {Rate(0, 400000), Rate(1, 1000, 2), Is(1, State::Ready), PickIs(0), PickIs(1),
          Rate(1, 1000, 1), Is(1, State::Slow), PickIs(0), PickIs(0)}},
        {"nor before the samples cover two seconds",
         2,
         {Rate(0, 400000), Bytes(1, 1, 600), Bytes(1, 1, 600), Bytes(1, 1, 600),
          Is(1, State::Ready), Bytes(1, 1, 200), Is(1, State::Slow)}},
        {"a rate not sampled for a minute is forgotten, and the slow mirror tried again",
         2,
         {Rate(0, 400000), Rate(1, 1000), PickIs(0), PickIs(0), Wait(60000), Is(1, State::Slow),
          Wait(1), Is(1, State::Ready), PickIs(1)}},
        {"the rate follows the mirror: an old slow stretch weighs less and less",
         2,
         {Rate(0, 400000), Rate(1, 1000, 20), Is(1, State::Slow), Rate(1, 400000, 5),
          Is(1, State::Ready)}},
        {"a dropped mirror's rate no longer sets the bar",
         3,
         {Rate(0, 400000), Rate(1, 1000), Rate(2, 1000), Is(1, State::Slow), Bad(0, true),
          Is(1, State::Ready), Is(2, State::Ready), PickIs(1), PickIs(2)}},
        {"a single base is always the choice, whatever it did",
         1,
         {PickIs(0), Fail(0), PickIs(0, true), Bad(0, false), Is(0, State::Left), Wait(5000),
          PickIs(0), Rate(0, 1), PickIs(0)}},
        {"back-offs measured across the clock's wrap",
         2,
         {Fail(1), Is(1, State::Left), Wait(4999), Is(1, State::Left), Wait(1),
          Is(1, State::Ready)},
         UINT32_MAX - 2000},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.label);
        uint32_t now = s.start;
        CMirrorSet set(std::vector<std::string>(kBases.begin(), kBases.begin() + s.mirrors),
                       [&now] { return now; });
        for (size_t i = 0; i < s.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = s.steps[i];
            switch (step.op) {
                case Step::Pick: {
                    const CMirrorSet::Choice choice = set.Pick();
                    EXPECT_EQ(choice.mirror, step.mirror);
                    EXPECT_EQ(choice.allLeft, step.flag);
                    break;
                }
                case Step::Fail:
                    set.Failed(step.mirror, Failure::Refused);
                    break;
                case Step::Bad:
                    EXPECT_EQ(set.BadBytes(step.mirror), step.flag);
                    break;
                case Step::Bytes:
                    for (int n = 0; n < step.times; ++n) {
                        set.Transferred(step.mirror, step.bytes, step.ms);
                    }
                    break;
                case Step::Wait:
                    now += step.ms;
                    break;
                case Step::Is:
                    EXPECT_EQ(set.StateOf(step.mirror), step.state);
                    break;
            }
        }
    }
}

TEST(MirrorSet, CombinesTheBasesInOrderEachOnce) {
    struct Case {
        const char* label;
        std::string url;
        std::vector<std::string> listed;
        std::vector<std::string> extra;
        std::vector<std::string> bases;
    };
    const Case cases[] = {
        {"no mirrors", "http://a/g/", {}, {}, {"http://a/g/"}},
        {"the list's, then the user's",
         "http://a/g/",
         {"http://b/g/"},
         {"http://c/g/"},
         {"http://a/g/", "http://b/g/", "http://c/g/"}},
        {"repeats and the URL itself dropped",
         "http://a/g/",
         {"http://b/g/", "http://a/g/", "http://b/g/"},
         {"http://b/g/", "http://a/g/", "http://c/g/"},
         {"http://a/g/", "http://b/g/", "http://c/g/"}},
        {"scheme and host in any case are the same",
         "http://a.example:8080/g/",
         {"HTTP://A.Example:8080/g/"},
         {"http://user@B/g/", "http://user@b/g/"},
         {"http://a.example:8080/g/", "http://user@B/g/"}},
        {"a path, a user, a port or a scheme of its own is another base",
         "http://a/g/",
         {"http://a/G/", "http://a/g", "http://A:81/g/", "https://a/g/", "http://User@a/g/",
          "http://user@a/g/"},
         {},
         {"http://a/g/", "http://a/G/", "http://a/g", "http://A:81/g/", "https://a/g/",
          "http://User@a/g/", "http://user@a/g/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(CMirrorSet::CombineBases(c.url, c.listed, c.extra), c.bases);
    }
}

TEST(MirrorSet, NamesEachMirrorShortlyAndApart) {
    const std::vector<std::string> bases = {
        "http://Files.Example.COM/game/",
        "https://user:secret@b.example:8443/game/?token=x",
        "http://[::1]:18080/",
        "http://c.example/one/",
        "http://c.example/two/",
        "http://d.example/x/?a",
        "http://d.example/x/?b",
    };
    CMirrorSet set(bases, [] { return 0u; });
    const std::vector<std::string> names = {
        "files.example.com", "b.example:8443",   "[::1]:18080",      "c.example/one/",
        "c.example/two/",    "d.example/x/ (6)", "d.example/x/ (7)",
    };
    ASSERT_EQ(set.Count(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(set.Name(i), names[i]);
        EXPECT_EQ(set.Base(i), bases[i]);
    }
    EXPECT_EQ(CMirrorSet::ShortName("https://user@host:1/p@q"), "host:1");
}

// The same server whatever the case of its scheme and host, its user name, path or query; not
// on another scheme, host or port.
TEST(MirrorSet, TellsWhetherTwoAddressesNameTheSameServer) {
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"http://Files.Example.com:8080/game/", "HTTP://files.example.COM:8080/list.json", true},
        {"https://user:pw@host/a/?x", "https://host/b/", true},
        {"http://host/", "https://host/", false},
        {"http://host/", "http://host:8080/", false},
        {"http://host/", "http://other/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " " + c.b);
        EXPECT_EQ(CMirrorSet::SameServer(c.a, c.b), c.same);
        EXPECT_EQ(CMirrorSet::SameServer(c.b, c.a), c.same);
    }
}

TEST(MirrorSet, LogsByShortNameAndOnlyWithMirrors) {
    Sandbox box;
    uint32_t now = 0;
    {
        LogCapture log(box.Path() / "one");
        CMirrorSet one({"http://a.example/"}, [&now] { return now; });
        one.Failed(0, Failure::ServerError);
        EXPECT_FALSE(one.BadBytes(0));
        now += 5000;
        one.Pick();
        EXPECT_TRUE(log.Lines().empty());
    }
    LogCapture log(box.Path() / "two");
    CMirrorSet two({"http://a.example/", "http://u:p@b.example:8080/"}, [&now] { return now; });
    two.Failed(1, Failure::Stalled);
    now += 5000;
    two.Pick();
    two.Failed(0, Failure::TimedOut);
    EXPECT_TRUE(two.BadBytes(1));
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "mirror b.example:8080 is left for 5000 ms (transfer stalled)",
                               "mirror b.example:8080 is tried again",
                               "mirror a.example is left for 5000 ms (timed out)",
                               "mirror b.example:8080 is dropped for this run: its bytes failed "
                               "the checksum",
                           }));
}

// Lanes pick, fail and report at once; under the thread sanitizer this finds any unguarded
// state, and whatever the order, no lane is ever sent to a dropped mirror.
TEST(MirrorSetThreads, LanesShareOneSet) {
    std::atomic<uint32_t> now{0};
    CMirrorSet set(kBases, [&now] { return now.load(); });
    std::atomic<bool> dropped{false};
    std::atomic<int> sentToDropped{0};
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < 4; ++lane) {
        lanes.emplace_back([&, lane] {
            for (int i = 0; i < 2000; ++i) {
                // Read first: once it is seen set, the drop happened before this choice.
                const bool wasDropped = dropped.load();
                const CMirrorSet::Choice choice = set.Pick();
                if (wasDropped && choice.mirror == 3) {
                    sentToDropped.fetch_add(1);
                }
                if (lane == 0 && i == 100) {
                    set.BadBytes(3);
                    dropped.store(true);
                } else if (i % 97 == 0) {
                    set.Failed(choice.mirror, Failure::Refused);
                } else {
                    set.Transferred(choice.mirror, 1000u * (choice.mirror + 1), 10);
                }
                now.fetch_add(7);
            }
        });
    }
    for (std::thread& lane : lanes) {
        lane.join();
    }
    EXPECT_EQ(sentToDropped.load(), 0);
    EXPECT_EQ(set.StateOf(3), State::Dropped);
}

}  // namespace
