/*
 * Holds the run's mirror bases with per-mirror back-off, drop, rate and range state, and chooses
 * the mirror for each file. Failed, BadBytes and Transferred feed that state, and Pick and StateOf
 * read it, each under m_lock. Refresh runs under the lock inside them to end finished back-offs,
 * forget stale rates and re-mark slow mirrors, so states update only when a method is called. The
 * static helpers split addresses by hand into scheme, user and host to build dedupe keys and log
 * names.
 */
#include "download/worker/mirror_set.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "platform/log.h"

namespace {

// Where the authority of an address begins (after "scheme://") and ends (at its path, query
// or fragment); begin is 0 for text without a scheme.
struct Authority {
    size_t begin;
    size_t end;
};

Authority AuthorityOf(const std::string& base) {
    const size_t scheme = base.find("://");
    const size_t begin = scheme == std::string::npos ? 0 : scheme + 3;
    return {begin, std::min(base.find_first_of("/?#", begin), base.size())};
}

void ToLower(std::string& text, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        if (text[i] >= 'A' && text[i] <= 'Z') {
            text[i] = static_cast<char>(text[i] - 'A' + 'a');
        }
    }
}

// The address with its scheme and host in lower case: what tells two bases apart. A user name
// keeps its case; the path always does.
std::string SameBaseKey(const std::string& base) {
    std::string key = base;
    const Authority authority = AuthorityOf(base);
    // The last '@' in the authority starts the host, so an '@' inside a password is passed over.
    const size_t at = key.rfind('@', authority.end);
    const size_t host = at != std::string::npos && at >= authority.begin ? at + 1 : authority.begin;
    ToLower(key, 0, authority.begin);
    ToLower(key, host, authority.end);
    return key;
}

const char* FailureText(CMirrorSet::Failure failure) {
    switch (failure) {
        case CMirrorSet::Failure::Refused:
            return "connection refused";
        case CMirrorSet::Failure::TimedOut:
            return "timed out";
        case CMirrorSet::Failure::ServerError:
            return "server error";
        case CMirrorSet::Failure::Stalled:
            return "transfer stalled";
    }
    return "failed";
}

}  // namespace

CMirrorSet::CMirrorSet(std::vector<std::string> bases, std::function<uint32_t()> now)
    : CMirrorSet(std::move(bases), std::move(now), Tuning{}) {}

CMirrorSet::CMirrorSet(std::vector<std::string> bases, std::function<uint32_t()> now,
                       const Tuning& tuning)
    : m_now(std::move(now)), m_tuning(tuning) {
    // An empty list becomes one empty base, so Count is at least 1 and Pick's modulo never divides
    // by zero.
    if (bases.empty()) {
        bases.emplace_back();
    }
    std::vector<std::string> names = Names(bases);
    m_mirrors.resize(bases.size());
    for (size_t i = 0; i < bases.size(); ++i) {
        m_mirrors[i].base = std::move(bases[i]);
        m_mirrors[i].name = std::move(names[i]);
    }
}

std::vector<std::string> CMirrorSet::CombineBases(const std::string& url,
                                                  const std::vector<std::string>& listed,
                                                  const std::vector<std::string>& extra) {
    // url is kept unconditionally; a later address with a key already seen is skipped, so the
    // first spelling wins and listed entries come before extra ones.
    std::vector<std::string> bases{url};
    std::vector<std::string> keys{SameBaseKey(url)};
    for (const std::vector<std::string>* group : {&listed, &extra}) {
        for (const std::string& base : *group) {
            std::string key = SameBaseKey(base);
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
                keys.push_back(std::move(key));
                bases.push_back(base);
            }
        }
    }
    return bases;
}

std::string CMirrorSet::ShortName(const std::string& base) {
    const Authority authority = AuthorityOf(base);
    const size_t at = base.rfind('@', authority.end);
    const size_t host = at != std::string::npos && at >= authority.begin ? at + 1 : authority.begin;
    std::string name = base.substr(host, authority.end - host);
    ToLower(name, 0, name.size());
    return name;
}

bool CMirrorSet::SameServer(const std::string& a, const std::string& b) {
    // Each scheme part includes "://"; text without a scheme has an empty one, which matches only
    // another scheme-less address.
    std::string schemeA = a.substr(0, AuthorityOf(a).begin);
    std::string schemeB = b.substr(0, AuthorityOf(b).begin);
    ToLower(schemeA, 0, schemeA.size());
    ToLower(schemeB, 0, schemeB.size());
    return schemeA == schemeB && ShortName(a) == ShortName(b);
}

std::vector<std::string> CMirrorSet::Names(const std::vector<std::string>& bases) {
    std::vector<std::string> names;
    names.reserve(bases.size());
    for (const std::string& base : bases) {
        names.push_back(ShortName(base));
    }
    auto alike = [](const std::vector<std::string>& all) {
        std::vector<bool> out(all.size());
        for (size_t i = 0; i < all.size(); ++i) {
            out[i] = std::count(all.begin(), all.end(), all[i]) > 1;
        }
        return out;
    };
    const std::vector<bool> sameHost = alike(names);
    for (size_t i = 0; i < names.size(); ++i) {
        if (sameHost[i]) {
            const Authority authority = AuthorityOf(bases[i]);
            const size_t end =
                std::min(bases[i].find_first_of("?#", authority.end), bases[i].size());
            names[i] += bases[i].substr(authority.end, end - authority.end);
        }
    }
    const std::vector<bool> samePath = alike(names);
    for (size_t i = 0; i < names.size(); ++i) {
        if (samePath[i]) {
            names[i] += " (" + std::to_string(i + 1) + ")";
        }
    }
    return names;
}

CMirrorSet::State CMirrorSet::StateOf(size_t mirror) {
    std::lock_guard<std::mutex> lock(m_lock);
    Refresh(m_now());
    const Mirror& m = m_mirrors[mirror];
    if (m.dropped) {
        return State::Dropped;
    }
    if (m.backOffMs != 0) {
        return State::Left;
    }
    return m.slow ? State::Slow : State::Ready;
}

CMirrorSet::Choice CMirrorSet::Pick() {
    std::lock_guard<std::mutex> lock(m_lock);
    const uint32_t now = m_now();
    Refresh(now);
    const size_t count = m_mirrors.size();
    // In turn, so that every mirror is measured and the load is shared.
    for (const bool slowToo : {false, true}) {
        for (size_t step = 0; step < count; ++step) {
            const size_t i = (m_next + step) % count;
            const Mirror& m = m_mirrors[i];
            if (!m.dropped && m.backOffMs == 0 && (slowToo || !m.slow)) {
                m_next = (i + 1) % count;
                return {i, false};
            }
        }
    }
    // Reached only when every undropped mirror is backing off. Refresh just ended each back-off
    // that was over, so every rest is at least 1 and cannot wrap; ties go to the lowest index.
    // BadBytes never drops the last undropped mirror, so one is always chosen.
    Choice choice{0, true};
    uint32_t soonest = std::numeric_limits<uint32_t>::max();
    for (size_t i = 0; i < count; ++i) {
        const Mirror& m = m_mirrors[i];
        if (m.dropped) {
            continue;
        }
        const uint32_t rest = m.backOffMs - static_cast<uint32_t>(now - m.leftAt);
        if (rest < soonest) {
            soonest = rest;
            choice.mirror = i;
        }
    }
    return choice;
}

void CMirrorSet::Failed(size_t mirror, Failure failure) {
    std::lock_guard<std::mutex> lock(m_lock);
    Mirror& m = m_mirrors[mirror];
    if (m.dropped) {
        return;
    }
    // The caps keep the shift within 20 so the doubling cannot overflow. With the defaults the
    // waits run 5000, 10000, 20000, 40000, 80000, then 120000 ms from the sixth failure in a row.
    m.failuresInRow = std::min(m.failuresInRow + 1, 32);
    const uint64_t backOff = static_cast<uint64_t>(m_tuning.firstBackOffMs)
                             << std::min(m.failuresInRow - 1, 20);
    m.backOffMs = static_cast<uint32_t>(
        std::max<uint64_t>(std::min<uint64_t>(backOff, m_tuning.maxBackOffMs), 1));
    m.leftAt = m_now();
    Log(LOG_WARNING, "mirror %s is left for %u ms (%s)", m.name.c_str(), m.backOffMs,
        FailureText(failure));
}

bool CMirrorSet::BadBytes(size_t mirror) {
    std::lock_guard<std::mutex> lock(m_lock);
    Mirror& m = m_mirrors[mirror];
    if (m.dropped) {
        return true;
    }
    const bool another = std::any_of(m_mirrors.begin(), m_mirrors.end(),
                                     [&m](const Mirror& o) { return &o != &m && !o.dropped; });
    if (!another) {
        return false;
    }
    // Clearing slow and back-off leaves Dropped as its only state; Refresh then takes the best
    // rate without it, which may lift others out of Slow.
    m.dropped = true;
    m.slow = false;
    m.backOffMs = 0;
    Log(LOG_WARNING, "mirror %s is dropped for this run: its bytes failed the checksum",
        m.name.c_str());
    Refresh(m_now());
    return true;
}

void CMirrorSet::Transferred(size_t mirror, uint64_t bytes, uint32_t ms) {
    std::lock_guard<std::mutex> lock(m_lock);
    Mirror& m = m_mirrors[mirror];
    if (m.dropped) {
        return;
    }
    if (bytes > 0) {
        m.failuresInRow = 0;
    }
    if (bytes == 0 && ms == 0) {
        return;
    }
    const uint32_t now = m_now();
    m.bytes += bytes;
    m.ms += ms;
    // Capped below the maximum so the count never wraps back to 0, which would read as no samples.
    m.samples = std::min(m.samples + 1, std::numeric_limits<uint32_t>::max() - 1);
    m.lastSampleAt = now;
    // Halving keeps the rate but lets new samples outweigh old ones: with a 20000 ms window,
    // 5000000 bytes over 25000 ms become 2500000 over 12500 ms. The ms > 1 test stops the loop
    // before ms reaches 0.
    while (m.ms > m_tuning.rateWindowMs && m.ms > 1) {
        m.bytes /= 2;
        m.ms /= 2;
    }
    Refresh(now);
}

void CMirrorSet::Refresh(uint32_t now) {
    uint64_t best = 0;
    for (Mirror& m : m_mirrors) {
        if (m.backOffMs != 0 && static_cast<uint32_t>(now - m.leftAt) >= m.backOffMs) {
            m.backOffMs = 0;
            Log(LOG_INFO, "mirror %s is tried again", m.name.c_str());
        }
        if (m.samples != 0 &&
            static_cast<uint32_t>(now - m.lastSampleAt) > m_tuning.rateLifetimeMs) {
            m.bytes = 0;
            m.ms = 0;
            m.samples = 0;
        }
        if (!m.dropped && Measured(m)) {
            best = std::max(best, Rate(m));
        }
    }
    for (Mirror& m : m_mirrors) {
        const bool slow = !m.dropped && Measured(m) &&
                          Rate(m) * std::max<uint32_t>(m_tuning.slowFactor, 1) < best;
        if (slow != m.slow) {
            m.slow = slow;
            if (slow) {
                Log(LOG_INFO,
                    "mirror %s is slow (%llu B/s against %llu B/s): it takes new files "
                    "only when no faster one can",
                    m.name.c_str(), static_cast<unsigned long long>(Rate(m)),
                    static_cast<unsigned long long>(best));
            } else {
                Log(LOG_INFO, "mirror %s takes new files again", m.name.c_str());
            }
        }
    }
}

bool CMirrorSet::Measured(const Mirror& mirror) const {
    return mirror.samples >= m_tuning.samplesNeeded && mirror.ms >= m_tuning.sampleMsNeeded &&
           mirror.ms > 0;
}

uint64_t CMirrorSet::Rate(const Mirror& mirror) {
    return mirror.ms == 0 ? 0 : mirror.bytes * 1000 / mirror.ms;
}

void CMirrorSet::Log(uint16_t level, const char* format, ...) const {
    if (m_mirrors.size() < 2) {
        return;
    }
    char text[512];
    va_list args;
    va_start(args, format);
    // The text is cut at 511 characters and then printed through "%s", so a '%' in a mirror name
    // is not read as a format.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    g_Log.Print(level, "%s", text);
}

void CMirrorSet::IgnoresRanges(size_t mirror) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Only ever set, so a mirror that ignored ranges keeps that mark for the object's life.
    m_mirrors[mirror].noRanges = true;
}

bool CMirrorSet::TakesRanges(size_t mirror) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return !m_mirrors[mirror].noRanges;
}
