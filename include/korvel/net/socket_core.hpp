#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "korvel/core/byte_buffer.hpp"
#include "korvel/net/interrupt_check.hpp"

namespace korvel {

// One blocking IPv4 TCP client socket to one node. Owns its descriptor until
// close_descriptor() or destruction: disconnect() only shuts the connection down, so the
// descriptor number can never be reused under a thread still polling it.
class SocketCore {
public:
    // Creates the socket and parses the dotted-decimal address. Throws SocketError
    // when the socket cannot be created, the address is not IPv4 dotted-decimal
    // (or holds a NUL byte), or the port lies outside 0..65535.
    SocketCore(const std::string& ip_address, std::int32_t port);
    ~SocketCore();

    SocketCore(const SocketCore&) = delete;
    SocketCore& operator=(const SocketCore&) = delete;

    // Connects within `timeout_ms` (negative: only the system's own limit, minutes).
    // 0 on success, -1 on failure, on timeout and after disconnect(). An attempt that
    // fails is abandoned, so the socket stays unconnected and may try again. A signal
    // that interrupts the wait calls `on_interrupt`; what that throws leaves as it is.
    int connect_device(int timeout_ms = -1, const InterruptCheck& on_interrupt = {});

    // Shuts the connection down and wakes any thread waiting on it. Never throws.
    void disconnect();

    // Marks the socket closed, as disconnect() does, and gives the descriptor back without
    // shutting the connection down (which a forked process sharing it must not do). The
    // caller makes sure that no other thread uses the socket any more. Never throws.
    void close_descriptor();

    // Sends the whole buffer (continuing partial sends, never raising SIGPIPE). Returns
    // the bytes sent, or -1 on failure. A send that a signal cuts short calls
    // `on_interrupt` and carries on; what that throws leaves as it is, by when part of
    // the buffer may have gone out.
    ssize_t send_data(const ByteBuffer& data, const InterruptCheck& on_interrupt = {});

    // One read of at most 1024 bytes. Throws SocketError "Socket: Connection closed
    // by peer." on end of stream and "Socket: Error occured during read." on failure.
    ByteBuffer recv_data();

    // One read of at most `capacity` bytes into `out`; returns the count (>= 1).
    // Throws as recv_data().
    std::size_t recv_into(std::uint8_t* out, std::size_t capacity);

    // True when data can be read, false once `timeout_ms` has passed (negative: no
    // limit). A signal that interrupts the wait calls `on_interrupt`, then the wait goes
    // on to the same deadline; what that throws leaves as it is. Throws SocketError
    // "Poll failed." or "Socket encountered an error or was closed" (also after
    // disconnect(); after a reset or hang-up only once the bytes received before it
    // have been read).
    bool wait_for_data(int timeout_ms, const InterruptCheck& on_interrupt = {});

    // As wait_for_data() with no interrupt check, and ending early (Woken) once `wake_fd`
    // is readable, so that a waiting thread can be told to stop without a timer.
    enum class Wait { Data, Timeout, Woken };
    Wait wait_for_data_or_wake(int timeout_ms, int wake_fd);

    const std::string& get_ip_address() const { return ip_address; }
    std::int32_t get_port() const { return port; }
    const sockaddr_in& get_server_address() const { return server_address; }

private:
    int socket_fd = -1;
    std::string ip_address;
    std::int32_t port = 0;
    sockaddr_in server_address{};
    std::atomic<bool> closed{false};
};

}  // namespace korvel
