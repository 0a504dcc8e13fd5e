#include "korvel/net/socket_core.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/ms_until.hpp"
#include "korvel/core/disconnect_reason.hpp"
#include "korvel/core/errors.hpp"

namespace korvel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kRecvDataSize = 1024;

// poll() on one entry for up to `timeout_ms` (negative: no limit). A signal does not
// cut the wait short, nor start it afresh: `on_interrupt` runs, then the wait goes on
// to the same deadline. Returns poll's result; -1 only for other failures.
int poll_through_signals(pollfd* entries, nfds_t count, int timeout_ms, const InterruptCheck& on_interrupt) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int wait_ms = timeout_ms;
    for (;;) {
        const int result = ::poll(entries, count, wait_ms);
        if (result >= 0 || errno != EINTR) {
            return result;
        }
        if (on_interrupt) {
            on_interrupt();
        }
        if (timeout_ms >= 0) {
            wait_ms = ms_until(deadline);
        }
    }
}

// One connect without blocking, so that it can be bounded. The socket is blocking again
// afterwards, and a request still pending then (timed out, or cut off by an exception)
// is abandoned: the system stops retrying it and the socket can connect again.
class ConnectAttempt {
public:
    explicit ConnectAttempt(int fd) : socket_fd(fd), flags(::fcntl(fd, F_GETFL)) {
        if (flags >= 0) {
            ::fcntl(socket_fd, F_SETFL, flags | O_NONBLOCK);
        }
    }

    ~ConnectAttempt() {
        if (pending) {
            sockaddr none{};
            none.sa_family = AF_UNSPEC;
            ::connect(socket_fd, &none, sizeof(none));
        }
        if (flags >= 0) {
            ::fcntl(socket_fd, F_SETFL, flags);
        }
    }

    ConnectAttempt(const ConnectAttempt&) = delete;
    ConnectAttempt& operator=(const ConnectAttempt&) = delete;

    int run(const sockaddr_in& address, int timeout_ms, const InterruptCheck& on_interrupt) {
        if (flags < 0 || connected_already()) {
            return -1;
        }
        if (::connect(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            return 0;
        }
        if (errno != EINPROGRESS) {
            return -1;  // refused at once
        }
        pending = true;
        pollfd entry{socket_fd, POLLOUT, 0};
        if (poll_through_signals(&entry, 1, timeout_ms, on_interrupt) != 1 || !succeeded()) {
            return -1;
        }
        pending = false;
        return 0;
    }

private:
    // A connected socket stays as it is. It must be recognised here: after a non-blocking
    // connect the system reports a second one as a success rather than EISCONN.
    bool connected_already() const {
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        return ::getpeername(socket_fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
    }

    // The outcome of a request that has completed, kept as the socket's error.
    bool succeeded() const {
        int error = 0;
        socklen_t length = sizeof(error);
        return ::getsockopt(socket_fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }

    int socket_fd;
    int flags;
    bool pending = false;
};

// A reset or hang-up is reported while the bytes that came before it may still be
// unread; those are delivered first, and the end is reported once they are gone.
bool unread_bytes_left(int fd, short revents) {
    int count = 0;
    return (revents & POLLIN) != 0 && ::ioctl(fd, FIONREAD, &count) == 0 && count > 0;
}

}  // namespace

SocketCore::SocketCore(const std::string& ip_address_text, std::int32_t port_number)
    : ip_address(ip_address_text), port(port_number) {
    // CLOEXEC so a child process (a Python subprocess, say) never inherits the link.
    socket_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_fd < 0) {
        throw SocketError("Socket: Failed to create socket object.");
    }
    // The destructor does not run for a throwing constructor: release the descriptor here.
    auto fail = [this](const char* message) {
        ::close(socket_fd);
        socket_fd = -1;
        throw SocketError(message);
    };
    if (port < 0 || port > 65535) {
        fail("Socket: Invalid port number.");
    }
    server_address.sin_family = AF_INET;
    server_address.sin_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton stops at a NUL, so "127.0.0.1\0junk" would otherwise pass as 127.0.0.1.
    if (ip_address.find('\0') != std::string::npos ||
        ::inet_pton(AF_INET, ip_address.c_str(), &server_address.sin_addr) <= 0) {
        fail("Socket: Invalid/Not Supported IP Address.");
    }
}

SocketCore::~SocketCore() {
    if (socket_fd >= 0) {
        ::close(socket_fd);
    }
}

int SocketCore::connect_device(int timeout_ms, const InterruptCheck& on_interrupt) {
    if (closed.load()) {
        return -1;
    }
    return ConnectAttempt(socket_fd).run(server_address, timeout_ms, on_interrupt);
}

void SocketCore::disconnect() {
    // Shutting down (rather than closing) wakes a thread blocked in poll, recv or send at
    // once and keeps the number ours until the destructor, so it cannot be reused meanwhile.
    closed.store(true);
    ::shutdown(socket_fd, SHUT_RDWR);
}

void SocketCore::close_descriptor() {
    closed.store(true);
    if (socket_fd >= 0) {
        ::close(socket_fd);
        socket_fd = -1;
    }
}

ssize_t SocketCore::send_data(const ByteBuffer& data, const InterruptCheck& on_interrupt) {
    if (closed.load()) {
        return -1;
    }
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(socket_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EINTR) {
            return -1;
        }
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        }
        // A blocking send stops short only for a signal: with EINTR when nothing had
        // gone out yet, with the count so far otherwise.
        if (sent < data.size() && on_interrupt) {
            on_interrupt();
        }
    }
    return static_cast<ssize_t>(sent);
}

ByteBuffer SocketCore::recv_data() {
    ByteBuffer buffer(kRecvDataSize);
    buffer.resize(recv_into(buffer.data(), buffer.size()));
    return buffer;
}

std::size_t SocketCore::recv_into(std::uint8_t* out, std::size_t capacity) {
    if (capacity == 0) {
        return 0;
    }
    if (closed.load()) {
        throw SocketError(message_of(DisconnectReason::ReadFailed));
    }
    const ssize_t n = ::recv(socket_fd, out, capacity, 0);
    if (n == 0) {
        // Our own shutdown also reads as end of stream; report it as the closed socket it is.
        if (closed.load()) {
            throw SocketError(message_of(DisconnectReason::ReadFailed));
        }
        throw SocketError(message_of(DisconnectReason::Closed));
    }
    if (n < 0) {
        throw SocketError(message_of(DisconnectReason::ReadFailed));
    }
    return static_cast<std::size_t>(n);
}

bool SocketCore::wait_for_data(int timeout_ms, const InterruptCheck& on_interrupt) {
    if (closed.load()) {
        throw SocketError("Socket encountered an error or was closed");
    }
    pollfd entry{socket_fd, POLLIN, 0};
    const int result = poll_through_signals(&entry, 1, timeout_ms, on_interrupt);
    if (result < 0) {
        throw SocketError("Poll failed.");
    }
    if (closed.load()) {
        throw SocketError("Socket encountered an error or was closed");
    }
    if (result == 0) {
        return false;
    }
    if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && !unread_bytes_left(socket_fd, entry.revents)) {
        throw SocketError("Socket encountered an error or was closed");
    }
    return true;
}

SocketCore::Wait SocketCore::wait_for_data_or_wake(int timeout_ms, int wake_fd) {
    if (closed.load()) {
        throw SocketError("Socket encountered an error or was closed");
    }
    pollfd entries[2] = {{socket_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    pollfd& entry = entries[0];
    const int result = poll_through_signals(entries, 2, timeout_ms, {});
    if (result < 0) {
        throw SocketError("Poll failed.");
    }
    if (closed.load()) {
        throw SocketError("Socket encountered an error or was closed");
    }
    if ((entries[1].revents & POLLIN) != 0) {
        return Wait::Woken;
    }
    if (result == 0) {
        return Wait::Timeout;
    }
    if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && !unread_bytes_left(socket_fd, entry.revents)) {
        throw SocketError("Socket encountered an error or was closed");
    }
    return Wait::Data;
}

}  // namespace korvel
