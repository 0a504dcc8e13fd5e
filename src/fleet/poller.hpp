#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvel {

// What a descriptor is watched for. With `receive`, a poller that reads by itself
// (io_uring) hands over the bytes of a stream socket instead of reporting it readable.
struct Interest {
    bool readable = false;
    bool writable = false;
    bool receive = false;

    bool any() const { return readable || writable; }
    bool operator==(const Interest&) const = default;
};

// One descriptor that is ready, by the key it was added with. Errors and hang-ups are
// always reported, whatever the interest.
struct PollEvent {
    std::uint64_t key = 0;
    bool readable = false;
    bool writable = false;
    bool failed = false;  // an error or a hang-up
    // From a poller that receives: bytes read from the descriptor (valid until the next
    // wait), the end of its stream, or the errno of a receive that failed.
    std::span<const std::uint8_t> received;
    bool ended = false;
    int error = 0;

    bool handed_over() const { return !received.empty() || ended || error != 0; }
};

// Readiness of descriptors (or their received bytes), as the loop needs it and no more, so
// that another system's mechanism fits behind it. Used by one thread only.
class Poller {
public:
    virtual ~Poller() = default;

    // Each returns 0, or the errno of the failure. A descriptor closed is forgotten too.
    virtual int add(int fd, std::uint64_t key, Interest interest) = 0;
    virtual int modify(int fd, std::uint64_t key, Interest interest) = 0;
    // After remove(), bytes already received for `fd` may still be handed over, until:
    virtual int remove(int fd) = 0;
    // `fd` is about to be closed: nothing more of it is reported, and the poller lets go of
    // it (a receive in flight would keep the socket open).
    virtual void closing(int fd) = 0;

    // Waits up to `timeout_ms` (-1: no limit) for ready descriptors and fills the front of
    // `ready` with them; returns how many (0 also when a signal interrupted the wait).
    virtual std::size_t wait(std::span<PollEvent> ready, int timeout_ms) = 0;
};

}  // namespace korvel
