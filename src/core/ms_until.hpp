#pragma once

#include <chrono>

namespace korvel {

// Milliseconds from now to `deadline` for poll(), rounded up so a wait never ends before
// it, and never negative.
inline int ms_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace korvel
