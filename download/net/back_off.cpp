/*
 * Builds the wait schedule and looks up one wait by the count of failures in a row, holding every
 * index inside the steps.
 */
#include "download/net/back_off.h"

#include <algorithm>
#include <utility>

CBackOff::CBackOff(std::vector<std::chrono::milliseconds> steps) : m_steps(std::move(steps)) {}

CBackOff CBackOff::Doubling(std::chrono::milliseconds first, std::chrono::milliseconds cap) {
    std::vector<std::chrono::milliseconds> steps;
    // For example, first 100 ms and cap 1000 ms give 100, 200, 400, 800, then 1000. A first of
    // zero or less adds no doubled steps.
    for (std::chrono::milliseconds step = first; step.count() > 0; step *= 2) {
        if (step >= cap) {
            break;
        }
        steps.push_back(step);
    }
    // cap is always the last step and so the one that repeats.
    steps.push_back(cap);
    return CBackOff(std::move(steps));
}

std::chrono::milliseconds CBackOff::Wait(int index) const {
    if (m_steps.empty()) {
        return std::chrono::milliseconds(0);
    }
    const size_t last = m_steps.size() - 1;
    // A negative index counts as 0, and an index past the end gives the last step.
    return m_steps[std::min(static_cast<size_t>(std::max(index, 0)), last)];
}
