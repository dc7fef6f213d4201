// A schedule of waits before attempts that follow failures: the first failure waits the
// first step, each further one the next, and the last step repeats. Without steps nothing
// waits.
// Thread: a value; any thread.
#pragma once

#include <chrono>
#include <vector>

class CBackOff {
public:
    CBackOff() = default;
    explicit CBackOff(std::vector<std::chrono::milliseconds> steps);
    // first, twice that, and so on, up to cap, which then repeats.
    static CBackOff Doubling(std::chrono::milliseconds first, std::chrono::milliseconds cap);

    // The wait after failures in a row counted from 0 (0: the first step); 0 without steps.
    std::chrono::milliseconds Wait(int index) const;
    // No steps: the next attempt comes at once, without a wait.
    bool Empty() const { return m_steps.empty(); }

private:
    std::vector<std::chrono::milliseconds> m_steps;
};
