#pragma once

// What the client benchmarks share: finding and starting the simulated node, raw
// loopback sockets, the descriptor limit, the resident set size and a thread's CPU time.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "../tests/cpp/node_sim_process.hpp"

namespace korvel::bench {

// $KORVEL_NODE_SIM, else the node built beside this program (build/tools/).
inline std::string node_sim_path() {
    if (const char* env = std::getenv("KORVEL_NODE_SIM"); env && *env) {
        return env;
    }
#ifdef KORVEL_NODE_SIM_PATH
    return KORVEL_NODE_SIM_PATH;
#else
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        throw std::runtime_error("cannot locate korvel-node-sim; set KORVEL_NODE_SIM");
    }
    std::string dir(self, static_cast<std::size_t>(n));
    dir.erase(dir.find_last_of('/'));
    return dir + "/../tools/korvel-node-sim";
#endif
}

// A thousand clients need more descriptors than the usual soft limit.
inline void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Resident set size of this process, in KiB.
inline long vm_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

// A blocking loopback connection; -1 on failure.
inline int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

// Nanoseconds the named thread of this process has run, from the scheduler's account.
// /proc/self/task/ID of this process's thread of that name (the first one found).
inline std::string named_thread_dir(const std::string& name) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        throw std::runtime_error("no /proc/self/task");
    }
    std::optional<std::string> found;
    while (dirent* entry = ::readdir(tasks)) {
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(dir + "/comm");
        std::string thread_name;
        if (std::getline(comm, thread_name) && thread_name == name) {
            found = dir;
            break;
        }
    }
    ::closedir(tasks);
    if (!found) {
        throw std::runtime_error("no thread named " + name);
    }
    return *found;
}

// CPU time of the thread in that /proc/self/task directory, in ns.
inline std::uint64_t thread_dir_cpu_ns(const std::string& dir) {
    std::ifstream schedstat(dir + "/schedstat");
    std::uint64_t ns = 0;
    schedstat >> ns;
    return ns;
}

inline std::uint64_t thread_cpu_ns(const std::string& name) {
    return thread_dir_cpu_ns(named_thread_dir(name));
}

}  // namespace korvel::bench
