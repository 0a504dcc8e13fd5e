#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvel {

// What a descriptor is watched for.
struct Interest {
    bool readable = false;
    bool writable = false;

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
};

// Readiness of descriptors, as the loop needs it and no more, so that another system's
// mechanism fits behind it. Used by one thread only.
class Poller {
public:
    virtual ~Poller() = default;

    // Each returns 0, or the errno of the failure. A descriptor closed is forgotten too.
    virtual int add(int fd, std::uint64_t key, Interest interest) = 0;
    virtual int modify(int fd, std::uint64_t key, Interest interest) = 0;
    virtual int remove(int fd) = 0;

    // Waits up to `timeout_ms` (-1: no limit) for ready descriptors and fills the front of
    // `ready` with them; returns how many (0 also when a signal interrupted the wait).
    virtual std::size_t wait(std::span<PollEvent> ready, int timeout_ms) = 0;
};

}  // namespace korvel
