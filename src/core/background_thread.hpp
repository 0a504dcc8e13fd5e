#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace korvel {

// Starts a thread named `name` (at most 15 characters; shown by top -H and debuggers)
// with the asynchronous signals blocked, so they go to the application's own threads
// (Ctrl-C to Python's main thread) and never interrupt a loop's wait.
template <typename Body>
std::thread start_background_thread(const char* name, Body&& body) {
    sigset_t blocked;
    sigset_t previous;
    sigfillset(&blocked);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) {
        sigdelset(&blocked, fault);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    try {
        std::thread thread(std::forward<Body>(body));
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        pthread_setname_np(thread.native_handle(), name);
        return thread;
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
}

}  // namespace korvel
