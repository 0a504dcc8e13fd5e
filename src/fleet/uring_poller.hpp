#pragma once

#include <liburing.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "fleet/poller.hpp"

namespace korvel {

// The poller on io_uring: a stream socket watched with `receive` is read by the kernel
// (one multishot receive into a ring of provided buffers) and its bytes are handed over
// in the completions, so a packet costs no readiness report and no recv call of its
// own; other descriptors and writability are one-shot polls, armed again at each wait.
class UringPoller final : public Poller {
public:
    // Null when the kernel refuses io_uring, or lacks multishot receive with provided
    // buffers (seccomp, io_uring_disabled, an older kernel): then epoll serves instead.
    static std::unique_ptr<UringPoller> make();
    ~UringPoller() override;

    UringPoller(const UringPoller&) = delete;
    UringPoller& operator=(const UringPoller&) = delete;

    int watch_wakeup(int fd, std::uint64_t key) override;
    int watch(int fd, std::uint64_t key, Interest interest) override;
    void forget(int fd) override;
    std::size_t wait(std::span<PollEvent> ready, int timeout_ms, bool receive) override;

private:
    struct Watch {
        int fd = -1;
        std::uint64_t key = 0;
        Interest interest;
        bool receiving = false;   // a receive is in flight
        bool multishot = false;   // and it goes on until cancelled
        bool cancelling = false;  // and its cancel too
        bool polling = false;     // a one-shot poll is in flight
        bool over = false;        // its stream ended or failed: receive no more
        bool wakeup = false;      // the loop's eventfd: polled for reading, told by its key alone
    };

    UringPoller() = default;
    bool set_up(unsigned flags);
    bool receives();
    io_uring_sqe* next_sqe();
    int add(int fd, std::uint64_t key, Interest interest, bool wakeup);
    bool arm(std::uint64_t token, Watch& watch, bool reading);
    void give_back_buffers();
    std::size_t drain(std::span<PollEvent> ready, std::size_t count);
    bool complete(const io_uring_cqe& cqe, PollEvent& event);
    bool completed_receive(const io_uring_cqe& cqe, Watch& watch, PollEvent& event);

    io_uring ring{};
    bool ring_made = false;
    bool deferred = false;                     // completions are made only when this thread asks
    bool disabled = false;                     // made for one submitter, not yet enabled by it
    io_uring_buf_ring* buffer_ring = nullptr;  // mmap'ed; registered with the ring
    std::unique_ptr<std::uint8_t[]> buffers;
    std::vector<std::uint16_t> lent;  // buffers handed over by the last wait

    std::uint64_t next_token = 1;
    std::unordered_map<std::uint64_t, Watch> watches;  // by token; in user_data
    std::unordered_map<int, std::uint64_t> token_of;   // descriptor -> its watch's token
    std::vector<std::uint64_t> to_arm;                 // watches that may need an operation
    std::vector<std::uint64_t> held_back;              // of them, receives to start when receiving
    bool last_receive = true;                          // the last wait's `receive`
};

}  // namespace korvel
