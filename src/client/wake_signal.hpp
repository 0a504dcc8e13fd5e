#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace korvel {

// An eventfd that a waiting listener polls beside its socket: signal() makes it readable,
// so a stop is noticed at once and an idle listener needs no timer to notice one.
// CLOEXEC, so a program the application starts never inherits it. A forked child shares
// the counter with its parent, so it must never signal (the client checks that).
class WakeSignal {
public:
    // Throws std::system_error when no descriptor is left.
    WakeSignal() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd < 0) {
            throw std::system_error(errno, std::generic_category(), "eventfd");
        }
    }
    ~WakeSignal() { ::close(fd); }

    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    int descriptor() const { return fd; }

    // Never throws; a counter already set stays set.
    void signal() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(fd, &one, sizeof(one));
    }

    // Makes it unreadable again.
    void clear() const {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(fd, &count, sizeof(count));
    }

private:
    int fd;
};

}  // namespace korvel
