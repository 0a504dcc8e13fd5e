#pragma once

#include <algorithm>
#include <chrono>
#include <random>
#include <utility>

namespace korvel {

// The range the wait before the next connection attempt is drawn from, after `failures`
// failed links in a row (1 or more): the delay doubles from `minimum` with each failure
// up to `maximum`, and the wait may be up to 1.5 x delay (never past `maximum`), so that
// clients which failed together do not all come back at the same instant.
inline std::pair<std::chrono::steady_clock::duration, std::chrono::steady_clock::duration> backoff_range(
    unsigned failures, std::chrono::steady_clock::duration minimum, std::chrono::steady_clock::duration maximum) {
    auto delay = minimum;
    for (unsigned i = 1; i < failures && delay < maximum; ++i) {
        delay *= 2;
    }
    if (delay > maximum) {
        delay = maximum;
    }
    return {delay, std::min(maximum, delay + delay / 2)};
}

// A wait drawn evenly from backoff_range().
template <typename Random>
std::chrono::steady_clock::duration backoff_delay(unsigned failures, std::chrono::steady_clock::duration minimum,
                                                  std::chrono::steady_clock::duration maximum, Random& random) {
    const auto [delay, longest] = backoff_range(failures, minimum, maximum);
    std::uniform_int_distribution<std::chrono::steady_clock::rep> spread(delay.count(), longest.count());
    return std::chrono::steady_clock::duration(spread(random));
}

}  // namespace korvel
