/*
 * Runs host lookups one at a time on a single background thread started by the first submit, and
 * calls each request's callback on that thread. The lookup and callback run with the mutex
 * released, so submit and stop wait only for queue updates.
 */
#include "fleet/resolver.hpp"

#include <utility>

#include "core/background_thread.hpp"

namespace korvel {

Resolver::~Resolver() {
    stop();
}

void Resolver::submit(Request request) {
    {
        const std::lock_guard lock(mutex);
        if (stopping) {
            return;
        }
        requests.push_back(std::move(request));
        if (!thread.joinable()) {
            thread = start_background_thread("korvel-resolve", [this] { run(); });
        }
    }
    queued.notify_one();
}

void Resolver::stop() {
    std::thread finished;
    {
        const std::lock_guard lock(mutex);
        stopping = true;
        requests.clear();
        // The thread is joined outside the lock, since run() must take the lock again to see
        // stopping and return.
        finished = std::move(thread);
    }
    queued.notify_one();
    if (finished.joinable()) {
        finished.join();
    }
}

void Resolver::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        queued.wait(lock, [&] { return stopping || !requests.empty(); });
        if (stopping) {
            return;
        }
        Request request = std::move(requests.front());
        requests.pop_front();
        lock.unlock();
        request.done(look_up(request.host, request.port));
        lock.lock();
    }
}

}  // namespace korvel
