#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvel {

// What a stream socket is watched for: its bytes (the poller reads them) and room to write.
// With `always`, it is read also while the loop holds reading back (see wait()).
struct Interest {
    bool receive = false;
    bool writable = false;
    bool always = false;

    bool any() const { return receive || writable; }
    bool operator==(const Interest&) const = default;
};

// What happened to one watched socket, by the key it was watched with: bytes read from it
// (valid until the next wait), the end of its stream, the errno of a read that failed,
// room to write. An error or hang-up of a socket watched only for writing shows as
// writable, so that the write finds it.
struct PollEvent {
    std::uint64_t key = 0;
    std::span<const std::uint8_t> received;
    bool ended = false;
    int error = 0;
    bool writable = false;
};

// Where the loop's sockets are read and waited on, whatever the kernel's mechanism
// (readiness or completion): the loop sees the same four outcomes from each. Used by one
// thread only.
class Poller {
public:
    virtual ~Poller() = default;

    // A descriptor (the loop's eventfd) told as an event with `key` alone whenever it is
    // readable; the loop empties it. 0, or the errno of the failure.
    virtual int watch_wakeup(int fd, std::uint64_t key) = 0;
    // Starts watching `fd`, or changes what for. With no interest nothing is told of it,
    // except bytes read before (a receive in flight); told again once watched again.
    // 0, or the errno of the failure.
    virtual int watch(int fd, std::uint64_t key, Interest interest) = 0;
    // `fd` is about to be closed: nothing more of it is told, the poller lets go of it (a
    // receive in flight would keep the socket open) and discards its unread bytes (a close
    // with bytes unread would be a reset, and the node would drop what we sent last).
    virtual void forget(int fd) = 0;

    // Waits up to `timeout_ms` (-1: no limit) and fills the front of `ready`; returns how
    // many (0 also when a signal interrupted the wait). Without `receive`, no more is read
    // from a socket not watched `always` than may already be on its way (a bounded amount
    // per poller); its bytes wait in the socket, told in a wait with `receive`.
    virtual std::size_t wait(std::span<PollEvent> ready, int timeout_ms, bool receive) = 0;
};

}  // namespace korvel
