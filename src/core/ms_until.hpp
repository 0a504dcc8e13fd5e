#pragma once

#include <chrono>
#include <climits>

namespace korvel {

// Milliseconds from now to `deadline` for poll() and epoll_wait(), rounded up so a wait
// never ends before it, never negative, and at most INT_MAX for a deadline far away.
inline int ms_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return 0;
    }
    return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

}  // namespace korvel
