#pragma once

#include <memory>

#include "korvel/client/device_client.hpp"

namespace korvel::python {

// Deletes a client owned by Python, taking it off the list of live clients first.
// When stop_all_listeners() is busy with this very client, it hands the deletion over
// instead of waiting (this may run on the client's own listener thread, which that
// call is joining).
struct LiveClientDeleter {
    void operator()(DeviceClient* client) const;
};

// The holder of every Python DeviceClient: still a unique pointer, owned by Python alone.
using ClientHolder = std::unique_ptr<DeviceClient, LiveClientDeleter>;

// Makes a client and enters it in the list of live clients.
ClientHolder make_live_client(const std::string& ip, std::int32_t port);

// Ends the link of every listening client as its destructor would (so a callback blocked
// in a send returns), then waits, two seconds at most in all, for their listeners and for
// listener threads that still keep an interpreter thread state (such as those of clients
// destroyed from inside their own callback). A listener blocked in a callback for good is
// left behind. Called without the interpreter lock, so that listeners waiting for it can
// finish their callback and end.
void stop_all_listeners();

// Bookkeeping of listener threads that keep an interpreter thread state.
void listener_thread_state_kept();
void listener_thread_state_released();

}  // namespace korvel::python
