#pragma once

#include <sys/epoll.h>

#include <vector>

#include "fleet/poller.hpp"
#include "core/unique_fd.hpp"

namespace korvel {

// The poller on Linux: one epoll set.
class EpollPoller final : public Poller {
public:
    // Throws std::system_error when the epoll set cannot be made.
    EpollPoller();

    int add(int fd, std::uint64_t key, Interest interest) override;
    int modify(int fd, std::uint64_t key, Interest interest) override;
    int remove(int fd) override;
    // Closing takes it out of the set too, unless a duplicate keeps it open.
    void closing(int fd) override { remove(fd); }
    std::size_t wait(std::span<PollEvent> ready, int timeout_ms) override;

private:
    int control(int operation, int fd, std::uint64_t key, Interest interest);

    UniqueFd epoll;
    std::vector<epoll_event> received;  // sized once: a wait allocates nothing
};

}  // namespace korvel
