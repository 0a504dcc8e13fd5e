#pragma once

// An event handler for the client suites: records every call, lets a test wait for
// what it expects with a deadline, and runs an optional hook inside each call (to
// throw, to destroy the client, to replace the handler...).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_node.hpp"
#include "korvel/client/device_client.hpp"
#include "korvel/client/event_handler.hpp"

namespace korvel::test {

// Polls a condition that has no event of its own (the listener's flags, cleared as its
// thread ends) until it holds or the deadline passes.
template <typename Predicate>
bool wait_until(Predicate holds, std::chrono::milliseconds timeout = kEventTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct Event {
    enum class Kind { Data, Warning, Fatal };
    Kind kind;
    std::int32_t value;  // header byte or error code
    ByteBuffer data;
    std::string message;
};

class RecordingHandler : public IEventHandler {
public:
    using Hook = std::function<void(DeviceClient*, const Event&)>;

    // Set before the listener starts; runs on the listener thread after recording.
    Hook hook;

    void on_data(DeviceClient* client, std::int32_t header, const ByteBuffer& data) override {
        handle(client, {Event::Kind::Data, header, data, {}});
    }
    void on_warning(DeviceClient* client, std::int32_t code, const std::string& message) override {
        handle(client, {Event::Kind::Warning, code, {}, message});
    }
    void on_fatal(DeviceClient* client, std::int32_t code, const std::string& message) override {
        handle(client, {Event::Kind::Fatal, code, {}, message});
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex);
        return recorded;
    }

    std::size_t count(Event::Kind kind) const {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& e : recorded) {
            n += e.kind == kind ? 1 : 0;
        }
        return n;
    }

    // Waits until `count` events of `kind` have been recorded.
    bool wait_for(Event::Kind kind, std::size_t n = 1, std::chrono::milliseconds timeout = kEventTimeout) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            std::size_t seen = 0;
            for (const auto& e : recorded) {
                seen += e.kind == kind ? 1 : 0;
            }
            return seen >= n;
        });
    }

    // The one fatal event, once it has come.
    Event fatal() const {
        EXPECT_TRUE(wait_for(Event::Kind::Fatal));
        std::lock_guard lock(mutex);
        for (const auto& e : recorded) {
            if (e.kind == Event::Kind::Fatal) {
                return e;
            }
        }
        return {Event::Kind::Fatal, -1, {}, "no fatal event"};
    }

    std::vector<ByteBuffer> data_payloads() const {
        std::lock_guard lock(mutex);
        std::vector<ByteBuffer> out;
        for (const auto& e : recorded) {
            if (e.kind == Event::Kind::Data) {
                out.push_back(e.data);
            }
        }
        return out;
    }

private:
    void handle(DeviceClient* client, Event event) {
        {
            std::lock_guard lock(mutex);
            recorded.push_back(event);
            changed.notify_all();
        }
        if (hook) {
            hook(client, event);
        }
    }

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Event> recorded;
};

}  // namespace korvel::test
