#include "download/worker/range_sizer.h"

#include <algorithm>

namespace {

uint64_t RoundUp(uint64_t bytes, uint64_t step) {
    return bytes > UINT64_MAX - step ? UINT64_MAX / step * step : (bytes + step - 1) / step * step;
}

}  // namespace

CRangeSizer::CRangeSizer(uint64_t smallest, uint64_t largest)
    : m_nSmallest(RoundUp(std::max<uint64_t>(smallest, 1), kStep)),
      m_nLargest(std::max(RoundUp(largest, kStep), m_nSmallest)),
      m_nNext(m_nSmallest) {}

void CRangeSizer::Fetched(uint64_t bytes, uint32_t answerMs, uint32_t bodyMs) {
    uint64_t want = 0;
    if (answerMs == 0) {
        // A round trip below the clock's step costs nothing worth sizing for: the window has
        // grown with this range, so the next may be larger, and fewer requests cost less.
        want = m_nNext > m_nLargest / 2 ? m_nLargest : m_nNext * 2;
    } else {
        // The bytes this connection brings in kRoundTripsPerRange round trips at the pace it
        // showed; a body within one clock step counts as taking one.
        const uint64_t body = std::max<uint32_t>(bodyMs, 1);
        const uint64_t trips = kRoundTripsPerRange * answerMs;
        want = bytes > UINT64_MAX / trips ? UINT64_MAX : bytes * trips / body;
    }
    m_nNext = std::clamp(RoundUp(want, kStep), m_nSmallest, m_nLargest);
}
