#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "fleet/poller.hpp"
#include "core/unique_fd.hpp"

namespace korvel {

// The poller on Linux: one epoll set, level-triggered, and the reads of the sockets it
// reports, into one buffer per wait: a ready socket is read until a read comes back short
// (drained, with no extra read to see EAGAIN), at most kReadsPerWake times, so that a
// flooding node cannot hold up the others; what is left is reported again.
class EpollPoller final : public Poller {
public:
    static constexpr std::size_t kReadSize = 64 * 1024;
    static constexpr int kReadsPerWake = 4;
    // What one wait reads at most, from all its sockets.
    static constexpr std::size_t kWaitRead = kReadsPerWake * kReadSize;
    // What a socket watched `always` gives while reading is held back: a handshake's reply
    // fits, and a node that streams right after it is not read on.
    static constexpr std::size_t kHeldBackRead = 1024;

    // Throws std::system_error when the epoll set cannot be made.
    EpollPoller();

    int watch_wakeup(int fd, std::uint64_t key) override;
    int watch(int fd, std::uint64_t key, Interest interest) override;
    void forget(int fd) override;
    std::size_t wait(std::span<PollEvent> ready, int timeout_ms, bool receive) override;

private:
    struct Watch {
        std::uint64_t key = 0;
        Interest interest;
        bool in_set = false;
        bool deferred = false;  // ready while not receiving: out of the set for reading
    };

    Watch& watch_of(int fd);
    int apply(int fd, Watch& watch, bool reading);
    void resume_deferred();
    bool read_into(int fd, PollEvent& event, std::size_t& used, std::size_t limit);

    UniqueFd epoll;
    std::vector<epoll_event> received;  // sized once: a wait allocates nothing
    std::unique_ptr<std::uint8_t[]> buffer;
    std::vector<Watch> watches;  // by descriptor
    std::vector<int> deferred;
    int wakeup = -1;
};

}  // namespace korvel
