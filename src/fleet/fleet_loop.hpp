#pragma once

#include <atomic>
#include <exception>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fleet/event_queue.hpp"
#include "fleet/link_machine.hpp"
#include "fleet/loop.hpp"
#include "fleet/node_record.hpp"
#include "fleet/resolver.hpp"
#include "core/unique_fd.hpp"
#include "korvel/fleet/fleet_options.hpp"

namespace korvel {

// One loop thread of the fleet and the nodes it serves: does on real sockets what each
// node's LinkMachine asks (connect, write, close, watch, timers, lookups) and feeds it
// what happened, the bytes its poller read included. Everything a link decides is in
// the machine. While any of its links waits for room in the queue, the loop reads no
// streaming link: each would stall too, keeping what its read brought.
class FleetLoop final : private Loop::Handler, private RoomWaiter {
public:
    // Throws std::system_error when the poller or the wake-up cannot be made. `resolver`
    // must outlive the loop; its results reach the loop through the loop's shared inbox.
    FleetLoop(const FleetOptions& options, EventQueue& queue, Resolver& resolver, unsigned index);
    ~FleetLoop();

    FleetLoop(const FleetLoop&) = delete;
    FleetLoop& operator=(const FleetLoop&) = delete;

    void start();
    void request_stop();
    // Waits for the thread; every link is closed when it returns.
    void join();

    // The backend its poller is of: epoll when io_uring was chosen but refused.
    FleetBackend backend() const { return serving; }

    // Thread-safe: run on the loop's thread.
    void add(std::shared_ptr<NodeRecord> record);
    void remove(NodeId node);
    void send(NodeId node, std::uint64_t link, ByteBuffer frame);

private:
    struct Link {
        Link(std::shared_ptr<NodeRecord> node, LinkContext& context)
            : record(node), machine(std::move(node), context, record->snapshot()) {}

        std::shared_ptr<NodeRecord> record;  // where the machine's status is published
        LinkMachine machine;
        UniqueFd socket;
        Interest watching;  // what `socket` is in the poller for; none: not in it
    };

    // The links' sink: the queue's producer, which first publishes the status of the link
    // being driven, so that a node's counts in status() are never behind the events a
    // consumer can already take.
    class LinkSink final : public EventSink {
    public:
        explicit LinkSink(EventQueue::Producer& into) : producer(into) {}

        Room reserve(std::size_t wanted) override { return producer.reserve(wanted); }
        void commit(std::vector<FleetEvent>& events, Room room) override {
            if (driving != nullptr) {
                driving->record->publish(driving->machine.status());
            }
            producer.commit(events, room);
        }

        Link* driving = nullptr;  // the link whose input is being handled, if any

    private:
        EventQueue::Producer& producer;
    };

    // Loop::Handler
    void on_ready(const PollEvent& event) override;
    bool reads() override { return stalled_links.empty(); }
    void on_timer(std::uint64_t key, Loop::Clock::time_point when) override;
    void on_woken() override;
    void on_handled() override;
    void on_stopped() override;
    // RoomWaiter: from the queue, with its lock held.
    void room_available() override;

    // Commands, on the loop's thread.
    void added(std::shared_ptr<NodeRecord> record);
    void removed(NodeId node);
    void resolved(NodeId node, std::uint64_t attempt, Lookup lookup);

    // Feeds one input to a link's machine, does what it asks, and publishes its status.
    template <typename Input>
    void drive(Link& link, Input&& input) {
        Link* const outer = std::exchange(sink.driving, &link);
        try {
            input(link.machine);
            perform(link);
        } catch (const std::exception& e) {
            fail_unexpectedly(link, e.what());
        }
        sink.driving = outer;
        link.record->publish(link.machine.status());
    }
    void fail_unexpectedly(Link& link, const char* what);
    void perform(Link& link);
    void perform(Link& link, const LinkAction& action);
    void connect(Link& link, const Endpoint& to);
    void check_connect(Link& link);
    void send_output(Link& link);  // answers the machine; the caller does what it then asks
    void take_over(Link& link, const PollEvent& event);
    void close_socket(Link& link);
    void sync_interest(Link& link);
    void submit_lookup(const LinkMachine& machine, std::uint64_t attempt);
    Instant instant() const { return {loop.now(), loop.wall_now()}; }
    Link* find(NodeId node);

    const FleetOptions options;
    EventQueue& queue;
    Resolver& resolver;
    std::atomic<bool> room_flag{false};

    // The loop's own; only its thread touches these.
    EventQueue::Producer producer;
    LinkSink sink{producer};
    std::minstd_rand random;
    LinkContext context;
    std::unordered_map<NodeId, std::unique_ptr<Link>> links;
    std::vector<NodeId> stalled_links;
    FleetBackend serving = FleetBackend::Epoll;  // set as `loop` is made

    Loop loop;  // last: made after, and stopped before, all it hands work to
};

}  // namespace korvel
