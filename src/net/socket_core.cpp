#include "korvel/net/socket_core.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "korvel/core/errors.hpp"

namespace korvel {

namespace {

constexpr std::size_t kRecvDataSize = 1024;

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

int SocketCore::connect_device() {
    if (closed.load()) {
        return -1;
    }
    return ::connect(socket_fd, reinterpret_cast<const sockaddr*>(&server_address), sizeof(server_address));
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

ssize_t SocketCore::send_data(const ByteBuffer& data) {
    if (closed.load()) {
        return -1;
    }
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(socket_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        sent += static_cast<std::size_t>(n);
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
        throw SocketError("Socket: Error occured during read.");
    }
    const ssize_t n = ::recv(socket_fd, out, capacity, 0);
    if (n == 0) {
        // Our own shutdown also reads as end of stream; report it as the closed socket it is.
        if (closed.load()) {
            throw SocketError("Socket: Error occured during read.");
        }
        throw SocketError("Socket: Connection closed by peer.");
    }
    if (n < 0) {
        throw SocketError("Socket: Error occured during read.");
    }
    return static_cast<std::size_t>(n);
}

bool SocketCore::wait_for_data(int timeout_ms) {
    if (closed.load()) {
        throw SocketError("Socket encountered an error or was closed");
    }
    pollfd entry{socket_fd, POLLIN, 0};
    const int result = ::poll(&entry, 1, timeout_ms);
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

}  // namespace korvel
