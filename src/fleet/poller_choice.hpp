#pragma once

#include <memory>

#include "fleet/poller.hpp"
#include "korvel/fleet/fleet_options.hpp"

namespace korvel {

// The backend the fleet's loops use: KORVEL_FLEET_BACKEND (epoll or io_uring) when set,
// else `wanted`; io_uring only where this build and the kernel have it, epoll otherwise.
// Never Auto.
FleetBackend choose_backend(FleetBackend wanted);

// A poller of that backend; epoll should io_uring be refused after all (too few
// descriptors left, say), and then `made` says so. Throws std::system_error when not
// even an epoll set can be made.
std::unique_ptr<Poller> make_poller(FleetBackend chosen, FleetBackend& made);

}  // namespace korvel
