#include "fleet/epoll_poller.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace korvel {
namespace {

constexpr std::size_t kMaxEvents = 256;

}  // namespace

EpollPoller::EpollPoller()
    : epoll(::epoll_create1(EPOLL_CLOEXEC)),
      received(kMaxEvents),
      buffer(std::make_unique_for_overwrite<std::uint8_t[]>(kWaitRead)) {
    if (!epoll) {
        throw std::system_error(errno, std::generic_category(), "event loop");
    }
}

EpollPoller::Watch& EpollPoller::watch_of(int fd) {
    const auto index = static_cast<std::size_t>(fd);
    if (index >= watches.size()) {
        watches.resize(index + 1);
    }
    return watches[index];
}

int EpollPoller::watch_wakeup(int fd, std::uint64_t key) {
    wakeup = fd;
    epoll_event entry{};
    entry.events = EPOLLIN;
    entry.data.u64 = static_cast<std::uint64_t>(fd);
    watch_of(fd).key = key;
    return ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &entry) == 0 ? 0 : errno;
}

int EpollPoller::watch(int fd, std::uint64_t key, Interest interest) {
    Watch& watch = watch_of(fd);
    watch.key = key;
    watch.interest = interest;
    watch.deferred = false;
    return apply(fd, watch, true);
}

// Puts the descriptor in the set for what it is watched for (reading only when `reading`),
// or takes it out: errors and hang-ups are reported whatever the events asked, and one
// that waits for nothing could not be handled without reading.
int EpollPoller::apply(int fd, Watch& watch, bool reading) {
    const std::uint32_t events =
        (watch.interest.receive && reading ? EPOLLIN : 0u) | (watch.interest.writable ? EPOLLOUT : 0u);
    int operation = EPOLL_CTL_MOD;
    if (events == 0) {
        if (!watch.in_set) {
            return 0;
        }
        operation = EPOLL_CTL_DEL;
    } else if (!watch.in_set) {
        operation = EPOLL_CTL_ADD;
    }
    epoll_event entry{};
    entry.events = events;
    entry.data.u64 = static_cast<std::uint64_t>(fd);
    if (::epoll_ctl(epoll.get(), operation, fd, &entry) != 0) {
        return errno;
    }
    watch.in_set = events != 0;
    return 0;
}

void EpollPoller::forget(int fd) {
    Watch& watch = watch_of(fd);
    if (watch.in_set) {
        ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    }
    watch = Watch{};
    for (int reads = 0; reads < kReadsPerWake; ++reads) {
        if (::recv(fd, buffer.get(), kReadSize, MSG_DONTWAIT) <= 0) {
            break;
        }
    }
}

void EpollPoller::resume_deferred() {
    for (const int fd : deferred) {
        Watch& watch = watch_of(fd);
        if (watch.deferred) {
            watch.deferred = false;
            apply(fd, watch, true);  // a failure shows at the next read or write
        }
    }
    deferred.clear();
}

std::size_t EpollPoller::wait(std::span<PollEvent> ready, int timeout_ms, bool receive) {
    if (receive) {
        resume_deferred();
    }
    const auto room = static_cast<int>(std::min(ready.size(), received.size()));
    const int count = ::epoll_wait(epoll.get(), received.data(), room, timeout_ms);
    std::size_t told = 0;
    std::size_t used = 0;  // of the buffer, by this wait's reads
    for (int i = 0; i < count; ++i) {
        const epoll_event& entry = received[static_cast<std::size_t>(i)];
        const int fd = static_cast<int>(entry.data.u64);
        Watch& watch = watch_of(fd);
        PollEvent& event = ready[told];
        event = PollEvent{};
        event.key = watch.key;
        if (fd == wakeup) {
            ++told;
            continue;
        }
        const bool failed = (entry.events & (EPOLLERR | EPOLLHUP)) != 0;
        const bool readable = (entry.events & EPOLLIN) != 0 || failed;
        // Watched for writing only: a failure shows in the write.
        event.writable = (entry.events & EPOLLOUT) != 0 || (failed && !watch.interest.receive);
        if (watch.interest.receive && readable) {
            if (!receive && !watch.interest.always) {
                watch.deferred = true;
                deferred.push_back(fd);
                apply(fd, watch, false);
            } else if (used < kWaitRead) {
                read_into(fd, event, used, receive ? kWaitRead : kHeldBackRead);
            }  // else: still ready, read at the next wait
        }
        told += event.writable || !event.received.empty() || event.ended || event.error != 0 ? 1 : 0;
    }
    return told;
}

// Reads what `fd` holds, up to `limit` and the buffer's room; false when it held nothing yet.
bool EpollPoller::read_into(int fd, PollEvent& event, std::size_t& used, std::size_t limit) {
    std::uint8_t* const start = buffer.get() + used;
    std::size_t got = 0;
    for (int reads = 0; reads < kReadsPerWake && used + got < kWaitRead && got < limit; ++reads) {
        const std::size_t room = std::min({kReadSize, kWaitRead - used - got, limit - got});
        const ssize_t count = ::recv(fd, start + got, room, 0);
        if (count > 0) {
            got += static_cast<std::size_t>(count);
            if (static_cast<std::size_t>(count) < room) {
                break;
            }
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            // An end or error after bytes is reported again by the set, and told then.
            if (got == 0 && count == 0) {
                event.ended = true;
            } else if (got == 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                event.error = errno;
            }
            break;
        }
    }
    event.received = {start, got};
    used += got;
    return got > 0;
}

}  // namespace korvel
