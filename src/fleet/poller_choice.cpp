/*
 * Picks and builds the poller that the fleet's loops wait with. choose_backend settles the
 * backend: the environment variable overrides the caller's wish, and it falls back to epoll where
 * io_uring is not built in or its one probe fails. make_poller builds the chosen poller, falls
 * back to epoll again if io_uring refuses, and reports in `made` what it actually built.
 */
#include "fleet/poller_choice.hpp"

#include <cstdlib>
#include <string_view>

#include "fleet/epoll_poller.hpp"
#ifdef KORVEL_HAVE_URING
#include "fleet/uring_poller.hpp"
#endif

namespace korvel {
namespace {

bool io_uring_works() {
#ifdef KORVEL_HAVE_URING
    // Asked once per process: what the kernel allows does not change while it runs.
    static const bool works = UringPoller::make() != nullptr;
    return works;
#else
    return false;
#endif
}

}  // namespace

FleetBackend choose_backend(FleetBackend wanted) {
    // A value other than the two names is ignored, leaving `wanted` as the caller gave it.
    if (const char* forced = std::getenv("KORVEL_FLEET_BACKEND"); forced != nullptr) {
        if (std::string_view(forced) == "epoll") {
            wanted = FleetBackend::Epoll;
        } else if (std::string_view(forced) == "io_uring") {
            wanted = FleetBackend::IoUring;
        }
    }
    if (wanted == FleetBackend::Epoll || !io_uring_works()) {
        return FleetBackend::Epoll;
    }
    return FleetBackend::IoUring;
}

std::unique_ptr<Poller> make_poller(FleetBackend chosen, FleetBackend& made) {
#ifdef KORVEL_HAVE_URING
    if (chosen == FleetBackend::IoUring) {
        if (auto poller = UringPoller::make()) {
            made = FleetBackend::IoUring;
            return poller;
        }
    }
#else
    (void)chosen;
#endif
    auto poller = std::make_unique<EpollPoller>();
    made = FleetBackend::Epoll;
    return poller;
}

}  // namespace korvel
