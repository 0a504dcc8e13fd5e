#include "fleet/uring_poller.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "core/unique_fd.hpp"

namespace korvel {
namespace {

// Small buffers, many of them: at ordinary loads a completion carries a few packets, and
// each takes a whole buffer. A node with more waiting is simply received again. Every
// buffer gets touched in turn, so their total is resident: 2 MiB, 0.2 KiB a node at 10,000.
constexpr unsigned kBuffers = 2048;  // a power of two; more than the completions of one pace
constexpr unsigned kBufferSize = 1024;
constexpr unsigned kBufferGroup = 0;
constexpr unsigned kQueueEntries = 1024;
constexpr unsigned kCompletionEntries = 8192;

// user_data: the watch's token and what the operation was.
enum Operation : std::uint64_t { kReceive = 0, kPoll = 1, kIgnored = 2 };
constexpr std::uint64_t data_of(std::uint64_t token, Operation operation) {
    return token << 2 | operation;
}

}  // namespace

std::unique_ptr<UringPoller> UringPoller::make() {
    // Tried on a ring of its own first: only a kernel that has multishot receive with
    // provided buffers gets used.
    std::unique_ptr<UringPoller> probe(new UringPoller());
    if (!probe->set_up(IORING_SETUP_COOP_TASKRUN) || !probe->receives()) {
        return nullptr;
    }
    probe.reset();
    // Deferred: the kernel receives only when the loop asks for completions, so the bytes
    // that come while the loop keeps its pace wait in the socket and arrive as one
    // completion, and no packet interrupts the loop's sleep. It wants one thread to own
    // the ring: the loop's, which enables it at its first wait.
    constexpr unsigned kDeferred = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_R_DISABLED;
    for (const unsigned flags : {kDeferred, unsigned{IORING_SETUP_COOP_TASKRUN}, 0u}) {
        std::unique_ptr<UringPoller> poller(new UringPoller());
        if (poller->set_up(flags)) {
            return poller;
        }
    }
    return nullptr;
}

UringPoller::~UringPoller() {
    if (ring_made) {
        io_uring_queue_exit(&ring);  // cancels what is in flight
    }
    if (buffer_ring != nullptr) {
        ::munmap(buffer_ring, kBuffers * sizeof(io_uring_buf));
    }
}

// Makes the ring and its buffers.
bool UringPoller::set_up(unsigned flags) {
    io_uring_params params{};
    params.flags = IORING_SETUP_CQSIZE | flags;
    params.cq_entries = kCompletionEntries;
    if (io_uring_queue_init_params(kQueueEntries, &ring, &params) < 0) {
        return false;
    }
    ring_made = true;
    disabled = (flags & IORING_SETUP_R_DISABLED) != 0;
    deferred = (flags & IORING_SETUP_DEFER_TASKRUN) != 0;
    void* memory =
        ::mmap(nullptr, kBuffers * sizeof(io_uring_buf), PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (memory == MAP_FAILED) {
        return false;
    }
    buffer_ring = static_cast<io_uring_buf_ring*>(memory);
    io_uring_buf_ring_init(buffer_ring);
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<std::uintptr_t>(buffer_ring);
    registration.ring_entries = kBuffers;
    registration.bgid = kBufferGroup;
    if (io_uring_register_buf_ring(&ring, &registration, 0) < 0) {
        return false;
    }
    buffers = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{kBuffers} * kBufferSize);
    for (unsigned i = 0; i < kBuffers; ++i) {
        lent.push_back(static_cast<std::uint16_t>(i));
    }
    give_back_buffers();
    return true;
}

// Whether a multishot receive hands over a byte written to a socket pair.
bool UringPoller::receives() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
        return false;
    }
    const UniqueFd ours(pair[0]);
    const UniqueFd theirs(pair[1]);
    if (watch(ours.get(), 1, Interest{true, false}) != 0 || ::write(theirs.get(), "k", 1) != 1) {
        return false;
    }
    std::array<PollEvent, 4> events;
    const std::size_t count = wait(events, 1000, true);
    const bool works = count == 1 && events[0].received.size() == 1 && events[0].received[0] == 'k';
    forget(ours.get());
    wait(events, 0, true);  // the cancel goes in; its completion is dropped
    return works;
}

io_uring_sqe* UringPoller::next_sqe() {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    if (sqe == nullptr) {
        io_uring_submit(&ring);
        sqe = io_uring_get_sqe(&ring);
    }
    return sqe;
}

int UringPoller::watch_wakeup(int fd, std::uint64_t key) {
    return add(fd, key, Interest{}, true);
}

// With no interest the key stays: bytes received before the receive is cancelled still go to it.
int UringPoller::watch(int fd, std::uint64_t key, Interest interest) {
    const auto found = token_of.find(fd);
    if (found == token_of.end()) {
        return add(fd, key, interest, false);
    }
    Watch& watch = watches.at(found->second);
    watch.key = key;
    watch.interest = interest;
    to_arm.push_back(found->second);
    return 0;
}

int UringPoller::add(int fd, std::uint64_t key, Interest interest, bool wakeup) {
    const std::uint64_t token = next_token++;
    token_of.emplace(fd, token);
    Watch watch{fd, key, interest};
    watch.wakeup = wakeup;
    watches.emplace(token, watch);
    to_arm.push_back(token);
    return 0;
}

void UringPoller::forget(int fd) {
    const auto found = token_of.find(fd);
    if (found == token_of.end()) {
        return;
    }
    const std::uint64_t token = found->second;
    const Watch& watch = watches.at(token);
    if (watch.receiving && !watch.cancelling) {
        io_uring_sqe* sqe = next_sqe();
        io_uring_prep_cancel64(sqe, data_of(token, kReceive), 0);
        io_uring_sqe_set_data64(sqe, kIgnored);
    }
    if (watch.polling) {
        io_uring_sqe* sqe = next_sqe();
        io_uring_prep_poll_remove(sqe, data_of(token, kPoll));
        io_uring_sqe_set_data64(sqe, kIgnored);
    }
    watches.erase(token);
    token_of.erase(found);
    io_uring_submit(&ring);  // the socket closes once nothing in flight holds it
    std::array<std::uint8_t, 4096> scratch;
    for (int reads = 0; reads < 64; ++reads) {
        if (::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) <= 0) {
            break;
        }
    }
}

// Starts or stops what the watch's interest asks for and is not yet so; a receive held
// back (no `receive`, and not `always`) is stopped, and one watched `always` takes one
// buffer at a time meanwhile (a handshake's reply fits). True when a receive is still
// wanted once receiving goes on.
bool UringPoller::arm(std::uint64_t token, Watch& watch, bool reading) {
    const bool wanted = watch.interest.receive && !watch.over;
    const bool receive = wanted && (reading || watch.interest.always);
    const bool stop = !receive || (!reading && watch.multishot);
    if (receive && !watch.receiving) {
        io_uring_sqe* sqe = next_sqe();
        if (reading) {
            io_uring_prep_recv_multishot(sqe, watch.fd, nullptr, 0, 0);
        } else {
            io_uring_prep_recv(sqe, watch.fd, nullptr, kBufferSize, 0);
        }
        sqe->flags |= IOSQE_BUFFER_SELECT;
        sqe->buf_group = kBufferGroup;
        io_uring_sqe_set_data64(sqe, data_of(token, kReceive));
        watch.receiving = true;
        watch.multishot = reading;
    } else if (stop && watch.receiving && !watch.cancelling) {
        // Bytes it receives before the cancel lands are still handed over.
        io_uring_sqe* sqe = next_sqe();
        io_uring_prep_cancel64(sqe, data_of(token, kReceive), 0);
        io_uring_sqe_set_data64(sqe, kIgnored);
        watch.cancelling = true;
    }
    const unsigned mask = (watch.wakeup ? POLLIN : 0u) | (watch.interest.writable ? POLLOUT : 0u);
    if (mask != 0 && !watch.polling) {
        io_uring_sqe* sqe = next_sqe();
        io_uring_prep_poll_add(sqe, watch.fd, mask);
        io_uring_sqe_set_data64(sqe, data_of(token, kPoll));
        watch.polling = true;
    }
    return wanted && !receive;
}

void UringPoller::give_back_buffers() {
    const int mask = io_uring_buf_ring_mask(kBuffers);
    int offset = 0;
    for (const std::uint16_t id : lent) {
        io_uring_buf_ring_add(buffer_ring, buffers.get() + std::size_t{id} * kBufferSize, kBufferSize, id, mask,
                              offset++);
    }
    io_uring_buf_ring_advance(buffer_ring, offset);
    lent.clear();
}

std::size_t UringPoller::wait(std::span<PollEvent> ready, int timeout_ms, bool receive) {
    if (disabled) {
        // This thread becomes the ring's only submitter. (By the system call: the liburing
        // of Debian 12 has no io_uring_enable_rings.)
        ::syscall(__NR_io_uring_register, ring.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0);
        disabled = false;
    }
    give_back_buffers();
    if (receive != last_receive) {
        // Every receive held back starts or stops.
        last_receive = receive;
        for (const auto& [token, watch] : watches) {
            to_arm.push_back(token);
        }
    }
    held_back.clear();
    for (const std::uint64_t token : to_arm) {
        if (const auto found = watches.find(token); found != watches.end() && arm(token, found->second, receive)) {
            held_back.push_back(token);
        }
    }
    to_arm.swap(held_back);
    io_uring_cqe* first = nullptr;
    if (timeout_ms < 0) {
        io_uring_submit_and_wait(&ring, 1);
    } else {
        __kernel_timespec timeout{timeout_ms / 1000, static_cast<long long>(timeout_ms % 1000) * 1'000'000};
        io_uring_submit_and_wait_timeout(&ring, &first, 1, &timeout, nullptr);
    }
    std::size_t count = drain(ready, 0);
    // A deferred ring makes completions in slices when asked; ask again while a slice
    // comes, so that what gathered during a pace is handed over now, not a pace later.
    while (deferred && count < ready.size()) {
        io_uring_get_events(&ring);
        const std::size_t before = count;
        count = drain(ready, count);
        if (count == before) {
            break;
        }
    }
    return count;
}

// Turns the completions waiting into events after ready[count], as many as fit.
std::size_t UringPoller::drain(std::span<PollEvent> ready, std::size_t count) {
    unsigned seen = 0;
    unsigned head = 0;
    io_uring_cqe* cqe = nullptr;
    io_uring_for_each_cqe(&ring, head, cqe) {
        if (count == ready.size()) {
            break;  // the rest wait for the next call
        }
        ++seen;
        PollEvent event;
        if (complete(*cqe, event)) {
            ready[count++] = event;
        }
    }
    io_uring_cq_advance(&ring, seen);
    return count;
}

// Turns a completion into an event, when it is one.
bool UringPoller::complete(const io_uring_cqe& cqe, PollEvent& event) {
    const std::uint64_t data = io_uring_cqe_get_data64(&cqe);
    const bool has_buffer = (cqe.flags & IORING_CQE_F_BUFFER) != 0;
    const auto found = watches.find(data >> 2);
    if (has_buffer && (found == watches.end() || (data & 3) != kReceive)) {
        lent.push_back(static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT));  // a closed socket's
    }
    if ((data & 3) == kIgnored || found == watches.end()) {
        return false;
    }
    const std::uint64_t token = found->first;
    Watch& watch = found->second;
    event.key = watch.key;
    if ((data & 3) == kReceive) {
        if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
            to_arm.push_back(token);  // received again at the next wait, if still wanted
        }
        return completed_receive(cqe, watch, event);
    }
    watch.polling = false;
    to_arm.push_back(token);  // armed again if still wanted
    if (cqe.res < 0) {
        return false;  // removed
    }
    const auto events = static_cast<unsigned>(cqe.res);
    if (watch.wakeup) {
        return (events & POLLIN) != 0;
    }
    // A failure shows in the write, or in the receive when there is one.
    const bool failed = (events & (POLLERR | POLLHUP)) != 0 && !watch.interest.receive;
    event.writable = ((events & POLLOUT) != 0 || failed) && watch.interest.writable;
    return event.writable;
}

bool UringPoller::completed_receive(const io_uring_cqe& cqe, Watch& watch, PollEvent& event) {
    if ((cqe.flags & IORING_CQE_F_MORE) == 0) {
        watch.receiving = false;
        watch.cancelling = false;
    }
    if (cqe.res > 0 && (cqe.flags & IORING_CQE_F_BUFFER) != 0) {
        const auto id = static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT);
        lent.push_back(id);
        event.received = {buffers.get() + std::size_t{id} * kBufferSize, static_cast<std::size_t>(cqe.res)};
        return true;
    }
    if (cqe.res == 0) {
        watch.over = true;
        event.ended = true;
        return true;
    }
    if (cqe.res == -ENOBUFS || cqe.res == -ECANCELED) {
        return false;  // nothing lost: the bytes wait in the socket
    }
    watch.over = true;
    event.error = -cqe.res;
    return true;
}

}  // namespace korvel
