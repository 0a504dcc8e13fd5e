#pragma once

#include <algorithm>
#include <chrono>
#include <random>

namespace korvel {

// The wait before the next connection attempt after `failures` failed links in a row
// (1 or more): it doubles from `minimum` with each failure up to `maximum`, and is
// drawn from [delay, 1.5 x delay] (never past `maximum`) so that nodes which failed
// together do not all come back at the same instant.
template <typename Random>
std::chrono::steady_clock::duration backoff_delay(unsigned failures, std::chrono::steady_clock::duration minimum,
                                                  std::chrono::steady_clock::duration maximum, Random& random) {
    auto delay = minimum;
    for (unsigned i = 1; i < failures && delay < maximum; ++i) {
        delay *= 2;
    }
    if (delay > maximum) {
        delay = maximum;
    }
    const auto longest = std::min(maximum, delay + delay / 2);
    std::uniform_int_distribution<std::chrono::steady_clock::rep> spread(delay.count(), longest.count());
    return std::chrono::steady_clock::duration(spread(random));
}

}  // namespace korvel
