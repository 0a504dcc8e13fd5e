#pragma once

// Runs a case in a forked child with a time limit, for what would abort, crash, hang or
// change the whole process (a sanitizer's report, a lowered descriptor limit, the
// resident set). The child reports by its exit status and explains on stderr.

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>

namespace korvel::test {

struct ChildOutcome {
    bool in_time = false;
    int status = -1;  // the exit status; -1 when it did not exit (a signal, or killed at the limit)
    int signal = 0;   // that ended it, if one did
};

inline ChildOutcome run_in_child(const std::function<int()>& body, std::chrono::milliseconds limit) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: unexpected exception: %s\n", e.what());
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    ChildOutcome outcome;
    // A pidfd becomes readable when the child ends: waited on with the limit, no polling.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd ended{pidfd, POLLIN, 0};
    outcome.in_time = pidfd >= 0 && ::poll(&ended, 1, static_cast<int>(limit.count())) == 1;
    if (!outcome.in_time) {
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (pidfd >= 0) {
        ::close(pidfd);
    }
    if (WIFEXITED(status)) {
        outcome.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    return outcome;
}

}  // namespace korvel::test
