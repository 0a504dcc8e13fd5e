#pragma once

#include <functional>

namespace korvel {

// Called when a blocking system call is interrupted by a signal (EINTR). May throw to
// end the call with that exception; if it returns, the call carries on against its
// original deadline. Lets an embedding runtime run its own signal handlers (Python's
// Ctrl-C, say) while a call blocks.
using InterruptCheck = std::function<void()>;

}  // namespace korvel
