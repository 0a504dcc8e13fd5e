#pragma once

// Runs korvel-node-sim as a child process for tests and benchmarks: starts it, waits
// for the port on its first line, reads its report lines, stops it by its own pid.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace korvel::testing {

class NodeSimProcess {
public:
    NodeSimProcess(const std::string& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds startup = std::chrono::seconds(10)) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        out_fd = fds[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<std::string> argv_text{program};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(out_fd);
            throw std::runtime_error("cannot start " + program);
        }
        const auto line = read_line(startup);
        if (!line || line->empty() || line->find_first_not_of("0123456789") != std::string::npos) {
            stop();
            ::close(out_fd);
            throw std::runtime_error("the node did not print its port");
        }
        port = static_cast<std::uint16_t>(std::stoul(*line));
    }

    ~NodeSimProcess() {
        stop();
        ::close(out_fd);
    }

    NodeSimProcess(const NodeSimProcess&) = delete;
    NodeSimProcess& operator=(const NodeSimProcess&) = delete;

    std::uint16_t get_port() const { return port; }
    pid_t get_pid() const { return pid; }

    // The next line of the node's standard output, or nothing at the deadline or end.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd p{out_fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                return std::nullopt;
            }
            char chunk[4096];
            const ssize_t n = ::read(out_fd, chunk, sizeof chunk);
            if (n <= 0) {
                return std::nullopt;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // The first line that contains `text`, skipping others.
    std::optional<std::string> wait_for_line(const std::string& text, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto line = read_line(left.count() > 0 ? left : std::chrono::milliseconds(0));
            if (!line || line->find(text) != std::string::npos) {
                return line;
            }
        }
    }

    // SIGTERM, then wait; returns the exit status (or -1 when it did not exit normally).
    int stop() {
        if (pid <= 0) {
            return exit_status;
        }
        ::kill(pid, SIGTERM);
        // Drain its last report lines, so a full pipe cannot keep it from exiting.
        while (read_line(std::chrono::seconds(10))) {
        }
        // A node that does not end within the deadline is killed: a stuck node must
        // fail its test, not hang it.
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        pid_t done = 0;
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 10);  // pause between checks of the child's state
        }
        if (done == 0) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pid = -1;
        exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_status;
    }

private:
    pid_t pid = -1;
    int out_fd = -1;
    std::uint16_t port = 0;
    int exit_status = -1;
    std::string buffer;
};

}  // namespace korvel::testing
