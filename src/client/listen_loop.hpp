#pragma once

#include <memory>

#include "client/client_state.hpp"
#include "client/wake_signal.hpp"

namespace korvel {

// Body of the listener thread: one run of wait, read into a Session, hand its events to
// the client's handler, until a stop or the session's end. `wake` is the run's, made by
// start_listening.
void run_listener(std::shared_ptr<DeviceClient::State> state, const WakeSignal* wake);

}  // namespace korvel
