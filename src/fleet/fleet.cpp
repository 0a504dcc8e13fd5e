/*
 * Keeps the fleet's registry of node records and the per-loop node counts under one mutex, and
 * gives each new node to the loop with the fewest nodes. start() builds a FleetRun and hands every
 * known record to its loop. While it runs, add(), remove() and send_packet() are posted to the
 * owning loop. Events from the loops collect in the shared EventQueue, which poll() drains.
 * start() and stop() are serialised by lifecycle_mutex; stop() closes the queue, joins every loop
 * and puts every record back to Waiting.
 */
#include "korvel/fleet/fleet.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "fleet/endpoint.hpp"
#include "fleet/event_queue.hpp"
#include "fleet/fleet_loop.hpp"
#include "fleet/node_record.hpp"
#include "fleet/poller_choice.hpp"
#include "fleet/resolver.hpp"
#include "korvel/core/errors.hpp"
#include "korvel/protocol/packet_envelope.hpp"

namespace korvel {
namespace {

// Upper bound for options.threads; the error message in check() spells out the same 1024, so both
// change together.
constexpr unsigned kMaxThreads = 1024;

// Rejects negative values, values above kLongestWait, and zero unless zero_allowed.
void check_duration(const char* name, std::chrono::steady_clock::duration value, bool zero_allowed) {
    if (value < std::chrono::steady_clock::duration::zero() ||
        (!zero_allowed && value == std::chrono::steady_clock::duration::zero()) || value > kLongestWait) {
        throw std::invalid_argument(std::string("Fleet: ") + name +
                                    (zero_allowed ? " must be from 0 to " : " must be above 0 and at most ") +
                                    std::to_string(kLongestWait.count()) + " seconds");
    }
}

// Runs before Impl exists, so bad options throw before any queue or loop is made. Only max_latency
// may be zero, and backoff_max equal to backoff_min passes.
void check(const FleetOptions& options) {
    check_duration("connect_timeout", options.connect_timeout, false);
    check_duration("backoff_min", options.backoff_min, false);
    check_duration("backoff_max", options.backoff_max, false);
    check_duration("inactivity_limit", options.inactivity_limit, false);
    check_duration("max_latency", options.max_latency, true);
    if (options.backoff_max < options.backoff_min) {
        throw std::invalid_argument("Fleet: backoff_max must not be below backoff_min");
    }
    if (options.queue_size == 0) {
        throw std::invalid_argument("Fleet: queue_size must be at least 1");
    }
    if (options.queue_bytes == 0) {
        throw std::invalid_argument("Fleet: queue_bytes must be at least 1");
    }
    if (options.threads == 0 || options.threads > kMaxThreads) {
        throw std::invalid_argument("Fleet: threads must be from 1 to 1024");
    }
}

// Returns the exception rather than throwing it, so callers write `throw unknown_node(id)`.
std::out_of_range unknown_node(NodeId node) {
    return std::out_of_range("Fleet: Unknown node " + std::to_string(node));
}

}  // namespace

// The threads of one start() .. stop(). Member order is teardown order: the loops go
// first, then the resolver that they submit to. The resolver's results reach a loop
// through the loop's shared inbox, so they are safe whichever thread ends first.
struct FleetRun {
    Resolver resolver;
    std::vector<std::unique_ptr<FleetLoop>> loops;
};

// Replaces options.backend with choose_backend's pick, so Impl::options never holds the unresolved
// request.
FleetOptions with_backend_chosen(FleetOptions options) {
    options.backend = choose_backend(options.backend);
    return options;
}

struct Fleet::Impl {
    // loop_load gets one zeroed counter per thread, matching the loops start() will build.
    explicit Impl(const FleetOptions& fleet_options)
        : options(with_backend_chosen(fleet_options)),
          queue(fleet_options.queue_size, fleet_options.queue_bytes),
          loop_load(fleet_options.threads, 0) {}

    // Caller must hold `mutex`. Throws std::out_of_range for ids never issued or already removed;
    // the returned shared_ptr keeps the record alive after erase.
    std::shared_ptr<NodeRecord> record_of(NodeId node) const {
        const auto found = records.find(node);
        if (found == records.end()) {
            throw unknown_node(node);
        }
        return found->second;
    }

    const FleetOptions options;  // its backend is the one chosen
    EventQueue queue;
    // What the loops of the last start() use (the one chosen until then): a ring that
    // cannot be made leaves epoll serving.
    std::atomic<FleetBackend> serving{options.backend};

    // Lock order: lifecycle_mutex, then mutex, then a loop's inbox or the queue's lock.
    // No thread of the fleet ever takes lifecycle_mutex, so stop() may hold it while it
    // joins them; it never holds `mutex` then.
    std::mutex lifecycle_mutex;                             // serialises start() and stop()
    mutable std::mutex mutex;                               // guards everything below
    // Keys come from next_id, which only grows, so key order is the order nodes were added.
    std::map<NodeId, std::shared_ptr<NodeRecord>> records;  // in the order added
    std::vector<std::size_t> loop_load;                     // nodes per loop
    // Starts at 1 and is never reused, so no node ever gets id 0.
    NodeId next_id = 1;
    // Non-null only between a successful start() and the next stop().
    std::unique_ptr<FleetRun> run;
};

// Validation comes first, so invalid options throw before Impl is allocated.
Fleet::Fleet(FleetOptions options) {
    check(options);
    impl = std::make_unique<Impl>(options);
}

// stop() returns at once when nothing is running, so destroying a never-started fleet is cheap.
Fleet::~Fleet() {
    stop();
}

// The address and port checks throw before any id is used up. numeric_endpoints is called before
// the lock is taken.
NodeId Fleet::add(const std::string& address, std::uint16_t port) {
    if (address.empty() || address.find('\0') != std::string::npos) {
        throw std::invalid_argument("Fleet: The address must be a host name or an IP literal");
    }
    if (port == 0) {
        throw std::invalid_argument("Fleet: Port 0 cannot be connected to");
    }
    std::optional<Endpoints> numeric = numeric_endpoints(address, port);
    const std::lock_guard lock(impl->mutex);
    const NodeId id = impl->next_id++;
    auto record = std::make_shared<NodeRecord>(id, address, port, std::move(numeric));
    // Lowest count wins, and ties keep the lower index: with loads {2, 1, 1} the node goes to loop
    // 1.
    unsigned lightest = 0;
    for (unsigned i = 1; i < impl->loop_load.size(); ++i) {
        if (impl->loop_load[i] < impl->loop_load[lightest]) {
            lightest = i;
        }
    }
    // The loop is assigned even while stopped, so start() later knows where to post this record.
    record->loop = lightest;
    ++impl->loop_load[lightest];
    impl->records.emplace(id, record);
    // While stopped, the record waits in `records` for start() to hand it over.
    if (impl->run) {
        impl->run->loops[lightest]->add(std::move(record));
    }
    return id;
}

// An unknown id throws before any count or record changes.
void Fleet::remove(NodeId node) {
    const std::lock_guard lock(impl->mutex);
    const std::shared_ptr<NodeRecord> record = impl->record_of(node);
    --impl->loop_load[record->loop];
    impl->records.erase(node);
    // Its events go now, queued or still to come from its loop.
    impl->queue.forget(node, impl->run != nullptr);
    // The loop's own removal is posted after the queue has forgotten the node.
    if (impl->run) {
        impl->run->loops[record->loop]->remove(node);
    }
}

// Calling start() while already running returns without doing anything.
void Fleet::start() {
    const std::lock_guard lifecycle(impl->lifecycle_mutex);
    {
        const std::lock_guard lock(impl->mutex);
        if (impl->run) {
            return;
        }
    }
    // The loops are built without holding `mutex`. If a FleetLoop constructor throws, `run` stays
    // null and the queue stays closed.
    auto fresh = std::make_unique<FleetRun>();
    for (unsigned i = 0; i < impl->options.threads; ++i) {
        fresh->loops.push_back(std::make_unique<FleetLoop>(impl->options, impl->queue, fresh->resolver, i));
    }
    // Reports io_uring only if every loop got it; one loop on epoll makes the whole fleet report
    // epoll. threads is at least 1, so the list is never empty.
    const bool all_uring = std::all_of(fresh->loops.begin(), fresh->loops.end(),
                                       [](const auto& loop) { return loop->backend() == FleetBackend::IoUring; });
    impl->serving.store(all_uring ? FleetBackend::IoUring : FleetBackend::Epoll);
    // The queue opens before any loop thread runs.
    impl->queue.set_open(true);
    FleetRun* started = nullptr;
    {
        const std::lock_guard lock(impl->mutex);
        // The records are handed over while `run` is still null, under the same lock add() takes,
        // so each record reaches its loop exactly once.
        for (auto& [id, record] : impl->records) {
            fresh->loops[record->loop]->add(record);
        }
        impl->run = std::move(fresh);
        started = impl->run.get();
    }
    // Loops start in order; if any throws, the ones already started are stopped below.
    try {
        for (auto& loop : started->loops) {
            loop->start();
        }
    } catch (...) {
        // Without the lifecycle lock released in between, nobody else can be stopping it.
        std::unique_ptr<FleetRun> failed;
        {
            const std::lock_guard lock(impl->mutex);
            // Taking `run` back under the lock makes add(), remove() and send_packet() see a
            // stopped fleet again.
            failed = std::move(impl->run);
        }
        impl->queue.set_open(false);
        for (auto& loop : failed->loops) {
            loop->request_stop();
        }
        for (auto& loop : failed->loops) {
            loop->join();
        }
        // Rethrows the original exception only after every loop is joined.
        throw;
    }
}

// Detaches `run` under the lock first, then joins outside it, so the loop threads never wait on a
// lock held by this thread.
void Fleet::stop() {
    const std::lock_guard lifecycle(impl->lifecycle_mutex);
    std::unique_ptr<FleetRun> ending;
    {
        const std::lock_guard lock(impl->mutex);
        ending = std::move(impl->run);
    }
    if (!ending) {
        return;
    }
    impl->queue.set_open(false);  // consumers waiting in poll() return now
    for (auto& loop : ending->loops) {
        loop->request_stop();
    }
    for (auto& loop : ending->loops) {
        loop->join();
    }
    // Runs after every loop is joined, when no producer is left to add events.
    impl->queue.release_all();
    // Nodes a loop never got to (added just before) are not connecting either.
    const std::lock_guard lock(impl->mutex);
    // A zero streaming_link makes send_packet() throw until a loop sets it again.
    for (auto& [id, record] : impl->records) {
        record->state.store(NodeState::Waiting);
        record->streaming_link.store(0);
    }
}

bool Fleet::running() const {
    const std::lock_guard lock(impl->mutex);
    return impl->run != nullptr;
}

// An empty timeout means waiting with no deadline, while a negative one is clamped to zero: a -5
// ms timeout gives a deadline of now.
std::size_t Fleet::poll(std::vector<FleetEvent>& out, std::optional<Clock::duration> timeout, std::size_t max_events) {
    if (max_events == 0) {
        throw std::invalid_argument("Fleet: max_events must be at least 1");
    }
    std::optional<Clock::time_point> deadline;
    if (timeout) {
        const auto now = Clock::now();
        // A timeout too long to add is as good as none.
        if (*timeout < Clock::time_point::max() - now) {
            deadline = now + std::max(*timeout, Clock::duration::zero());
        }
    }
    return impl->queue.take(out, max_events, deadline);
}

// Reuses out.scratch as the buffer and returns how many events were taken; each one is moved into
// the batch through append().
std::size_t Fleet::poll_readings(ReadingBatch& out, std::optional<Clock::duration> timeout, std::size_t max_events) {
    out.scratch.clear();
    const std::size_t taken = poll(out.scratch, timeout, max_events);
    for (FleetEvent& event : out.scratch) {
        out.append(std::move(event));
    }
    out.scratch.clear();
    return taken;
}

// Before the first start() this is the backend chosen at construction.
FleetBackend Fleet::backend() const {
    return impl->serving.load();
}

int Fleet::fileno() const {
    return impl->queue.fileno();
}

// Each field is its own atomic load; the lock only keeps the record from being erased mid-read.
NodeStatus Fleet::status(NodeId node) const {
    const std::lock_guard lock(impl->mutex);
    const std::shared_ptr<NodeRecord> record = impl->record_of(node);
    NodeStatus status;
    status.node = node;
    status.address = record->address;
    status.port = record->port;
    status.state = record->state.load();
    status.device_type = record->device_type.load();
    status.unique_id = record->unique_id.load();
    status.packets = record->packets.load(std::memory_order_relaxed);
    status.bad_frames = record->bad_frames.load(std::memory_order_relaxed);
    status.reconnects = record->reconnects.load(std::memory_order_relaxed);
    std::tie(status.last_error, status.reason) = record->last_end();
    return status;
}

std::vector<NodeId> Fleet::nodes() const {
    const std::lock_guard lock(impl->mutex);
    std::vector<NodeId> ids;
    ids.reserve(impl->records.size());
    for (const auto& entry : impl->records) {
        ids.push_back(entry.first);
    }
    return ids;
}

// The node totals are read under `mutex`, but the queue figures after releasing it, so the two
// halves may come from slightly different moments.
FleetStats Fleet::stats() const {
    FleetStats stats;
    {
        const std::lock_guard lock(impl->mutex);
        stats.nodes = impl->records.size();
        for (const auto& [id, record] : impl->records) {
            stats.streaming += record->state.load() == NodeState::Streaming ? 1 : 0;
            stats.packets += record->packets.load(std::memory_order_relaxed);
            stats.bad_frames += record->bad_frames.load(std::memory_order_relaxed);
            stats.reconnects += record->reconnects.load(std::memory_order_relaxed);
        }
    }
    stats.queued = impl->queue.size();
    stats.queue_size = impl->queue.capacity();
    stats.queued_bytes = impl->queue.bytes();
    stats.queue_bytes = impl->queue.byte_capacity();
    return stats;
}

// An empty body throws at once, and the frame is built before the lock is taken. The
// streaming_link read here goes to the loop with the frame.
void Fleet::send_packet(NodeId node, const ByteBuffer& body) {
    if (body.empty()) {
        throw std::invalid_argument("Fleet: A packet body starts with its header byte; this one is empty");
    }
    ByteBuffer frame = envelope::frame(body);
    const std::lock_guard lock(impl->mutex);
    const std::shared_ptr<NodeRecord> record = impl->record_of(node);
    const std::uint64_t link = record->streaming_link.load();
    if (!impl->run || link == 0) {
        throw LogicError("Logic: Node is not streaming");
    }
    impl->run->loops[record->loop]->send(node, link, std::move(frame));
}

}  // namespace korvel
