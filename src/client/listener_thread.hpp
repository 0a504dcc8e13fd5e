#pragma once

#include <chrono>
#include <optional>

#include "client/client_state.hpp"

namespace korvel {

enum class FromOwnThread { Leave, Detach };

// Ends the run (no handler call starts once this has begun) and waits for its thread,
// until `deadline` if one is given: a thread still running then is detached and never
// waited for again. On the listener thread itself nothing can be waited for: the thread is
// left for a later start_listening() to reap, or detached (`own`). A forked process has no
// thread to wait for. True when nothing is left running.
bool finish_run(DeviceClient::State& state, std::optional<std::chrono::steady_clock::time_point> deadline,
                FromOwnThread own);

}  // namespace korvel
