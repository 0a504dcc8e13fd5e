#pragma once

// A scripted node for the client suites: listens on 127.0.0.1 with a free port, accepts
// one client, writes exactly the bytes a test asks for (split, merged, corrupted,
// oversize), closes or resets on request, and records everything the client sends.
// Every wait has a deadline; nothing here sleeps to synchronise.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codec_test_support.hpp"
#include "korvel/core/byte_buffer.hpp"
#include "wire_frames.hpp"

namespace korvel::test {

using namespace std::chrono_literals;

// Generous: the sanitizer builds run several suites at once on two shared cores.
inline constexpr std::chrono::milliseconds kEventTimeout = 20s;

// How many descriptors this process has open: a client that is done with its socket
// must have given the descriptor back.
// The descriptors open now, by number.
inline std::set<int> open_descriptor_set() {
    std::set<int> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        open.insert(std::stoi(entry.path().filename().string()));
    }
    return open;
}

// Of the descriptors in `before`, those closed since: what a close did, whatever other
// threads (the fake node's, the sanitizers') opened meanwhile.
inline std::set<int> closed_since(const std::set<int>& before) {
    const std::set<int> now = open_descriptor_set();
    std::set<int> closed;
    std::set_difference(before.begin(), before.end(), now.begin(), now.end(), std::inserter(closed, closed.end()));
    return closed;
}

// What a descriptor is, as the system names it ("socket:[...]", "anon_inode:[eventfd]").
inline std::string descriptor_kind(int fd) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

inline std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

class FakeNode {
public:
    FakeNode() {
        listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd < 0) {
            throw std::runtime_error("fake node: socket");
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = 0;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listen_fd, 8) != 0 ||
            ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(listen_fd);
            throw std::runtime_error("fake node: bind/listen");
        }
        port_number = ntohs(address.sin_port);
    }

    ~FakeNode() {
        if (script_thread.joinable()) {
            script_thread.join();
        }
        stop_reader();
        if (conn_fd >= 0) {
            ::close(conn_fd);
        }
        close_fillers();
        ::close(listen_fd);
    }

    FakeNode(const FakeNode&) = delete;
    FakeNode& operator=(const FakeNode&) = delete;

    int port() const { return port_number; }

    // Fills the accept queue with connections nobody accepts. The system then drops
    // further connection requests, and the client's kernel retries them for minutes.
    void fill_accept_queue() {
        for (int i = 0; i < 64; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in address = loopback(port_number);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            // On loopback a queued connection completes at once; a dropped request is
            // retried only after a second.
            pollfd entry{fd, POLLOUT, 0};
            if (::poll(&entry, 1, 500) != 1) {
                ::close(fd);
                return;
            }
            fillers.push_back(fd);
        }
        throw std::runtime_error("fake node: the accept queue never filled");
    }

    // Accepts and closes the connections that fill the queue, so the next request gets in.
    void drain_accept_queue() {
        pollfd entry{listen_fd, POLLIN, 0};
        while (::poll(&entry, 1, 0) == 1) {
            ::close(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        }
        close_fillers();
    }

    // True once a connection request to this node waits unanswered (a client socket
    // in SYN_SENT towards our port), as the system lists it.
    bool wait_for_dropped_request(std::chrono::milliseconds timeout = kEventTimeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!request_waits()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Accepts the client on the node's own thread, then runs `script` there.
    void serve(std::function<void(FakeNode&)> script) {
        script_thread = std::thread([this, script = std::move(script)] {
            if (!accept_client()) {
                ADD_FAILURE() << "fake node: no client connected";
                return;
            }
            if (script) {
                script(*this);
            }
        });
    }

    // Waits for the script to finish (its own waits have deadlines).
    void join() {
        if (script_thread.joinable()) {
            script_thread.join();
        }
    }

    // Accepts the client on the calling thread.
    bool accept_client(std::chrono::milliseconds timeout = kEventTimeout) {
        pollfd entry{listen_fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(timeout.count())) != 1) {
            return false;
        }
        conn_fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn_fd < 0) {
            return false;
        }
        const int one = 1;
        ::setsockopt(conn_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        reader = std::thread([this] { read_until_end(); });
        return true;
    }

    // One write of all of `bytes` (several send calls if the system takes less).
    // False when the client has gone, which some scripts expect.
    bool write(const ByteBuffer& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(conn_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // `bytes` in writes of `piece` bytes each (TCP_NODELAY: one segment per write).
    bool write_in_pieces(const ByteBuffer& bytes, std::size_t piece) {
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            const std::size_t n = std::min(piece, bytes.size() - at);
            if (!write(ByteBuffer(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(at + n)))) {
                return false;
            }
        }
        return true;
    }

    // Waits for the identification request, then replies.
    void answer_identification(std::uint8_t code, std::uint64_t identifier, const ByteBuffer& extra = {}) {
        if (!wait_for_received(kIdRequest.size())) {
            ADD_FAILURE() << "fake node: no identification request";
            return;
        }
        write(concat(id_reply(code, identifier), extra));
    }

    // Orderly close of the node's sending side: the client reads end of stream.
    void close_orderly() { ::shutdown(conn_fd, SHUT_WR); }

    // Abortive close: the client sees a reset.
    void reset() {
        stop_reader();
        const linger abort_now{1, 0};
        ::setsockopt(conn_fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof(abort_now));
        ::close(conn_fd);
        conn_fd = -1;
    }

    // While paused the node reads nothing, so the client's sends fill the buffers and block.
    void pause_reading() {
        std::lock_guard lock(mutex);
        paused = true;
    }
    void resume_reading() {
        std::lock_guard lock(mutex);
        paused = false;
        changed.notify_all();
    }

    // Everything the client has sent so far.
    ByteBuffer received() const {
        std::lock_guard lock(mutex);
        return received_bytes;
    }

    bool wait_for_received(std::size_t count, std::chrono::milliseconds timeout = kEventTimeout) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return received_bytes.size() >= count; });
    }

    // True once the client's side of the connection has ended (closed or reset).
    bool wait_for_client_close(std::chrono::milliseconds timeout = kEventTimeout) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return client_gone; });
    }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    void close_fillers() {
        for (int fd : fillers) {
            ::close(fd);
        }
        fillers.clear();
    }

    // /proc/net/tcp lines read "sl local_address rem_address st ...", addresses as
    // hex IP:PORT; state 02 is SYN_SENT.
    bool request_waits() const {
        char remote[16];
        std::snprintf(remote, sizeof(remote), "0100007F:%04X", static_cast<unsigned>(port_number));
        std::ifstream table("/proc/net/tcp");
        std::string slot, local, peer, state, rest;
        std::getline(table, rest);  // column titles
        while (table >> slot >> local >> peer >> state && std::getline(table, rest)) {
            if (peer == remote && state == "02") {
                return true;
            }
        }
        return false;
    }

    void read_until_end() {
        std::uint8_t buffer[65536];
        for (;;) {
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !paused; });
            }
            const ssize_t n = ::recv(conn_fd, buffer, sizeof(buffer), 0);
            std::lock_guard lock(mutex);
            if (n <= 0) {
                client_gone = true;
                changed.notify_all();
                return;
            }
            received_bytes.insert(received_bytes.end(), buffer, buffer + n);
            changed.notify_all();
        }
    }

    void stop_reader() {
        resume_reading();
        if (reader.joinable()) {
            ::shutdown(conn_fd, SHUT_RD);  // wakes the blocked recv
            reader.join();
        }
    }

    int listen_fd = -1;
    std::atomic<int> conn_fd{-1};  // set on the script thread, used from the test thread
    int port_number = 0;
    std::vector<int> fillers;  // our own ends of the connections that fill the accept queue
    std::thread script_thread;
    std::thread reader;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    ByteBuffer received_bytes;
    bool client_gone = false;
    bool paused = false;
};

// A port where nothing accepts: the socket is bound but never listens, so a connect
// is refused, and the port stays ours for the test's lifetime.
class RefusingPort {
public:
    RefusingPort() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port_number = ntohs(address.sin_port);
    }
    ~RefusingPort() { ::close(fd); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    int port() const { return port_number; }

private:
    int fd = -1;
    int port_number = 0;
};

}  // namespace korvel::test
