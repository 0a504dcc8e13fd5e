#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "fleet/endpoint.hpp"

namespace korvel {

// Looks host names up on a thread of its own, so an event loop never blocks in the
// system resolver. The thread starts with the first request.
class Resolver {
public:
    struct Request {
        std::string host;
        std::uint16_t port = 0;
        std::function<void(Lookup)> done;  // called on the resolver's thread
    };

    Resolver() = default;
    ~Resolver();

    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // Queues a lookup; ignored once stop() has been called.
    void submit(Request request);

    // Drops the lookups not started and joins the thread. A lookup in progress cannot
    // be cancelled: stop() waits for it (the resolver's own timeouts bound it).
    void stop();

private:
    void run();

    std::mutex mutex;  // guards everything below
    std::condition_variable queued;
    std::deque<Request> requests;
    bool stopping = false;
    std::thread thread;
};

}  // namespace korvel
