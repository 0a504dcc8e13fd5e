#include "fleet/epoll_poller.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

namespace korvel {
namespace {

constexpr std::size_t kMaxEvents = 256;

}  // namespace

EpollPoller::EpollPoller() : epoll(::epoll_create1(EPOLL_CLOEXEC)), received(kMaxEvents) {
    if (!epoll) {
        throw std::system_error(errno, std::generic_category(), "event loop");
    }
}

int EpollPoller::add(int fd, std::uint64_t key, Interest interest) {
    return control(EPOLL_CTL_ADD, fd, key, interest);
}

int EpollPoller::modify(int fd, std::uint64_t key, Interest interest) {
    return control(EPOLL_CTL_MOD, fd, key, interest);
}

int EpollPoller::remove(int fd) {
    return control(EPOLL_CTL_DEL, fd, 0, Interest{});
}

int EpollPoller::control(int operation, int fd, std::uint64_t key, Interest interest) {
    epoll_event entry{};
    entry.events = (interest.readable ? EPOLLIN : 0u) | (interest.writable ? EPOLLOUT : 0u);
    entry.data.u64 = key;
    return ::epoll_ctl(epoll.get(), operation, fd, &entry) == 0 ? 0 : errno;
}

std::size_t EpollPoller::wait(std::span<PollEvent> ready, int timeout_ms) {
    const auto room = static_cast<int>(std::min(ready.size(), received.size()));
    const int count = ::epoll_wait(epoll.get(), received.data(), room, timeout_ms);
    if (count <= 0) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        const epoll_event& entry = received[static_cast<std::size_t>(i)];
        PollEvent& event = ready[static_cast<std::size_t>(i)];
        event = PollEvent{};
        event.key = entry.data.u64;
        event.readable = (entry.events & EPOLLIN) != 0;
        event.writable = (entry.events & EPOLLOUT) != 0;
        event.failed = (entry.events & (EPOLLERR | EPOLLHUP)) != 0;
    }
    return static_cast<std::size_t>(count);
}

}  // namespace korvel
