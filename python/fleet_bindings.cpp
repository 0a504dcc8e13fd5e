#include "fleet_bindings.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "blocking_call.hpp"
#include "korvel/fleet/backoff.hpp"
#include "fleet_events.hpp"
#include "korvel/fleet/fleet.hpp"
#include "live_fleets.hpp"
#include "reading_batch.hpp"

namespace py = pybind11;

namespace korvel::python {
namespace {

using Clock = std::chrono::steady_clock;

// The main thread waits in slices this long, so that Ctrl-C is seen while it polls.
constexpr std::chrono::milliseconds kSignalCheckInterval{100};
// Longer than anyone waits; keeps the conversion to the clock's ticks finite.
constexpr double kLongestSeconds = std::chrono::duration<double>(kLongestWait).count();

// Seconds as the clock's ticks, for the library to check. Beyond what the ticks hold, the
// nearest end, which the library refuses as too long (or negative).
Clock::duration seconds_option(const char* name, double seconds) {
    if (std::isnan(seconds)) {
        throw py::value_error(std::string(name) + " must be a number of seconds");
    }
    if (std::abs(seconds) > 2 * kLongestSeconds) {
        return seconds > 0 ? Clock::duration::max() : Clock::duration::min();
    }
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A count for the library to check; one it could not hold is made one it refuses.
template <typename Count>
Count count_option(long long value) {
    if (value < 0) {
        return 0;
    }
    return static_cast<unsigned long long>(value) > std::numeric_limits<Count>::max()
               ? std::numeric_limits<Count>::max()
               : static_cast<Count>(value);
}

double seconds_of(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// A default FleetOptions in Python's units (seconds, counts): the Fleet's keyword defaults.
py::dict default_options() {
    const FleetOptions options;
    py::dict defaults;
    defaults["connect_timeout"] = seconds_of(options.connect_timeout);
    defaults["backoff_min"] = seconds_of(options.backoff_min);
    defaults["backoff_max"] = seconds_of(options.backoff_max);
    defaults["inactivity_limit"] = seconds_of(options.inactivity_limit);
    defaults["queue_size"] = options.queue_size;
    defaults["threads"] = options.threads;
    defaults["queue_bytes"] = options.queue_bytes;
    defaults["max_latency"] = seconds_of(options.max_latency);
    defaults["backend"] = to_string(options.backend);
    return defaults;
}

FleetBackend backend_option(const std::string& name) {
    for (const FleetBackend backend : {FleetBackend::Auto, FleetBackend::Epoll, FleetBackend::IoUring}) {
        if (name == to_string(backend)) {
            return backend;
        }
    }
    throw py::value_error("backend must be 'auto', 'epoll' or 'io_uring'");
}

// Converts only: the library checks the options (and says what is wrong).
FleetHolder make_fleet(double connect_timeout, double backoff_min, double backoff_max, long long queue_size,
                       long long threads, long long queue_bytes, double max_latency, const std::string& backend,
                       double inactivity_limit) {
    FleetOptions options;
    options.max_latency = seconds_option("max_latency", max_latency);
    options.backend = backend_option(backend);
    options.connect_timeout = seconds_option("connect_timeout", connect_timeout);
    options.backoff_min = seconds_option("backoff_min", backoff_min);
    options.backoff_max = seconds_option("backoff_max", backoff_max);
    options.inactivity_limit = seconds_option("inactivity_limit", inactivity_limit);
    options.queue_size = count_option<std::size_t>(queue_size);
    options.queue_bytes = count_option<std::size_t>(queue_bytes);
    options.threads = count_option<unsigned>(threads);
    try {
        return make_live_fleet(options);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(e.what());
    }
}

// The library's unknown-node error as Python's KeyError.
template <typename Call>
auto for_node(Call&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const std::out_of_range& e) {
        throw py::key_error(e.what());
    }
}

unsigned long main_thread_ident() {
    static const unsigned long ident =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    return ident;
}

// Calls `take` (which must not touch Python) with the interpreter lock released and the
// wait left, until it takes events, the deadline passes or the fleet stops. On the main
// thread the wait is cut into slices to run signal handlers.
template <typename Take>
void wait_and_take(Fleet& fleet, std::optional<double> timeout, long long max_events, const char* max_name,
                   Take&& take) {
    if (max_events < 1) {
        throw py::value_error(std::string(max_name) + " must be at least 1");
    }
    if (timeout && std::isnan(*timeout)) {
        throw py::value_error("timeout must be a number of seconds or None");
    }
    std::optional<Clock::time_point> deadline;
    if (timeout && *timeout < kLongestSeconds) {
        deadline = Clock::now() +
                   std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(*timeout, 0.0)));
    }
    const bool on_main_thread = PyThread_get_thread_ident() == main_thread_ident();
    const auto most = static_cast<std::size_t>(max_events);
    for (;;) {
        bool taken = false;
        bool stopped = false;
        without_lock([&] {
            std::optional<Clock::duration> wait;
            if (deadline) {
                wait = *deadline - Clock::now();
            }
            if (on_main_thread && (!wait || *wait > kSignalCheckInterval)) {
                wait = kSignalCheckInterval;
            }
            taken = take(wait, most) > 0;
            stopped = !taken && !fleet.running();
        });
        if (taken || stopped || (deadline && Clock::now() >= *deadline)) {
            return;
        }
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    }
}

// Makes every Python object under one hold of the interpreter lock, after the wait.
py::list poll(Fleet& fleet, std::optional<double> timeout, long long max_events) {
    std::vector<FleetEvent> batch;
    wait_and_take(fleet, timeout, max_events, "max_events",
                  [&](std::optional<Clock::duration> wait, std::size_t most) { return fleet.poll(batch, wait, most); });
    return to_python(batch);
}

py::object poll_readings(Fleet& fleet, std::optional<double> timeout, long long max_events) {
    ReadingBatch batch;
    wait_and_take(fleet, timeout, max_events, "max_events", [&](std::optional<Clock::duration> wait, std::size_t most) {
        return fleet.poll_readings(batch, wait, most);
    });
    return to_python(std::move(batch));
}

// What events() returns: takes batches from poll() and hands them out one by one.
class EventIterator {
public:
    EventIterator(py::object owner, std::optional<double> wait) : fleet_object(std::move(owner)), timeout(wait) {}

    py::object next() {
        if (position >= static_cast<std::size_t>(py::len(batch))) {
            batch = poll(fleet_object.cast<Fleet&>(), timeout, 4096);
            position = 0;
            if (py::len(batch) == 0) {
                throw py::stop_iteration();
            }
        }
        return batch[position++];
    }

private:
    py::object fleet_object;  // keeps the fleet alive while the iterator is
    std::optional<double> timeout;
    py::list batch;
    std::size_t position = 0;
};

void bind_status(py::module_& m) {
    py::class_<NodeStatus>(m, "NodeStatus", "One node's state and counts, as status() found them.")
        .def_readonly("node", &NodeStatus::node)
        .def_readonly("address", &NodeStatus::address)
        .def_readonly("port", &NodeStatus::port)
        .def_property_readonly(
            "state", [](const NodeStatus& s) { return std::string(to_string(s.state)); },
            "\"connecting\", \"identifying\", \"streaming\" or \"waiting\".")
        .def_readonly("device_type", &NodeStatus::device_type)
        .def_readonly("unique_id", &NodeStatus::unique_id)
        .def_readonly("packets", &NodeStatus::packets)
        .def_readonly("bad_frames", &NodeStatus::bad_frames)
        .def_readonly("reconnects", &NodeStatus::reconnects)
        .def_readonly("last_error", &NodeStatus::last_error)
        .def_readonly("reason", &NodeStatus::reason, "Why the last link ended (NONE when none has).")
        .def("__repr__", [](const NodeStatus& s) {
            return "NodeStatus(node=" + std::to_string(s.node) + ", address='" + s.address +
                   "', port=" + std::to_string(s.port) + ", state='" + to_string(s.state) +
                   "', packets=" + std::to_string(s.packets) + ", bad_frames=" + std::to_string(s.bad_frames) +
                   ", reconnects=" + std::to_string(s.reconnects) + ")";
        });

    py::class_<FleetStats>(m, "FleetStats", "Totals over the fleet's nodes, and how far behind the consumer is.")
        .def_readonly("nodes", &FleetStats::nodes)
        .def_readonly("streaming", &FleetStats::streaming)
        .def_readonly("packets", &FleetStats::packets)
        .def_readonly("bad_frames", &FleetStats::bad_frames)
        .def_readonly("reconnects", &FleetStats::reconnects)
        .def_readonly("queued", &FleetStats::queued)
        .def_readonly("queue_size", &FleetStats::queue_size)
        .def_readonly("queued_bytes", &FleetStats::queued_bytes)
        .def_readonly("queue_bytes", &FleetStats::queue_bytes)
        .def("__repr__", [](const FleetStats& s) {
            return "FleetStats(nodes=" + std::to_string(s.nodes) + ", streaming=" + std::to_string(s.streaming) +
                   ", packets=" + std::to_string(s.packets) + ", bad_frames=" + std::to_string(s.bad_frames) +
                   ", reconnects=" + std::to_string(s.reconnects) + ", queued=" + std::to_string(s.queued) +
                   ", queue_size=" + std::to_string(s.queue_size) + ", queued_bytes=" + std::to_string(s.queued_bytes) +
                   ", queue_bytes=" + std::to_string(s.queue_bytes) + ")";
        });
}

ByteBuffer bytes_of(const py::buffer& data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_CONTIG_RO) != 0) {
        throw py::error_already_set();
    }
    const auto* first = static_cast<const std::uint8_t*>(view.buf);
    ByteBuffer bytes(first, first + view.len);
    PyBuffer_Release(&view);
    return bytes;
}

// Runs before finalization: no loop thread is left running into the process's teardown.
void stop_fleets_at_exit() {
    const py::gil_scoped_release unlocked;
    stop_all_fleets();
}

}  // namespace

void bind_fleet(py::module_& m) {
    bind_fleet_events(m);
    bind_reading_batch(m);
    bind_status(m);

    py::class_<EventIterator>(m, "_FleetEventIterator")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &EventIterator::next);

    // The keyword defaults are a default FleetOptions's: the library's defaults, written once.
    const FleetOptions defaults;

    // Stopping joins the loop threads, which never take the interpreter lock.
    py::class_<Fleet, FleetHolder>(m, "Fleet", py::release_gil_before_calling_cpp_dtor())
        .def(py::init(&make_fleet), py::kw_only(), py::arg("connect_timeout") = seconds_of(defaults.connect_timeout),
             py::arg("backoff_min") = seconds_of(defaults.backoff_min),
             py::arg("backoff_max") = seconds_of(defaults.backoff_max), py::arg("queue_size") = defaults.queue_size,
             py::arg("threads") = defaults.threads, py::arg("queue_bytes") = defaults.queue_bytes,
             py::arg("max_latency") = seconds_of(defaults.max_latency),
             py::arg("backend") = to_string(defaults.backend),
             py::arg("inactivity_limit") = seconds_of(defaults.inactivity_limit),
             "Many nodes on one event loop, kept connected; events are taken with poll().")
        .def(
            "add",
            [](Fleet& self, const std::string& address, long long port) {
                if (port < 1 || port > 65535) {
                    throw py::value_error("port must be from 1 to 65535");
                }
                try {
                    return self.add(address, static_cast<std::uint16_t>(port));
                } catch (const std::invalid_argument& e) {
                    throw py::value_error(e.what());
                }
            },
            py::arg("address"), py::arg("port"),
            "Adds a node (host name, IPv4 or IPv6 literal) and returns its handle; it connects while the fleet runs.")
        .def(
            "remove", [](Fleet& self, NodeId node) { for_node([&] { self.remove(node); }); }, py::arg("node"),
            "Closes the node's link and removes it from the fleet.")
        .def(
            "start", [](Fleet& self) { without_lock([&] { self.start(); }); }, "Starts the event loops.")
        .def(
            "stop", [](Fleet& self) { without_lock([&] { self.stop(); }); },
            "Stops the event loops and closes every link.")
        .def(
            "close", [](Fleet& self) { without_lock([&] { self.stop(); }); }, "Same as stop().")
        .def_property_readonly("running", &Fleet::running, "True between start() and stop().")
        .def(
            "__enter__",
            [](py::object self) {
                Fleet& fleet = self.cast<Fleet&>();
                without_lock([&] { fleet.start(); });
                return self;
            },
            "Starts the fleet.")
        .def(
            "__exit__", [](Fleet& self, const py::args&) { without_lock([&] { self.stop(); }); }, "Stops the fleet.")
        .def("poll", &poll, py::arg("timeout") = py::none(), py::arg("max_events") = 4096,
             "Waits up to timeout seconds (None: until an event or stop()) and returns the waiting events, "
             "at most max_events.")
        .def("poll_readings", &poll_readings, py::arg("timeout") = py::none(), py::arg("max_events") = 4096,
             "Waits as poll() does and returns a ReadingBatch: the values of the data packets among the events "
             "taken (at most max_events) as columns, the other events beside them.")
        .def(
            "events", [](py::object self, std::optional<double> timeout) { return EventIterator(self, timeout); },
            py::arg("timeout") = py::none(), "Yields events one by one; ends after timeout seconds without one.")
        .def("fileno", &Fleet::fileno, "A descriptor that is readable while events wait.")
        .def_property_readonly(
            "backend", [](const Fleet& self) { return to_string(self.backend()); },
            "What the loops read with: 'epoll' or 'io_uring'.")
        .def(
            "status", [](const Fleet& self, NodeId node) { return for_node([&] { return self.status(node); }); },
            py::arg("node"), "The node's state and counts.")
        .def("nodes", &Fleet::nodes, "The handles of the fleet's nodes, in the order they were added.")
        .def("stats", &Fleet::stats, "Totals over the fleet, and the events waiting for the consumer.")
        .def(
            "send_packet",
            [](Fleet& self, NodeId node, const py::buffer& data) {
                const ByteBuffer body = bytes_of(data);
                try {
                    for_node([&] { self.send_packet(node, body); });
                } catch (const std::invalid_argument& e) {
                    throw py::value_error(e.what());
                }
            },
            py::arg("node"), py::arg("data"),
            "Frames a packet body (header byte, then data) and sends it to a streaming node.");

    m.attr("FLEET_DEFAULTS") = default_options();
    m.attr("LONGEST_WAIT") = kLongestSeconds;

    m.def(
        "backoff_delay",
        [](unsigned failures, double minimum, double maximum, const py::object& rng) {
            const Clock::duration shortest = seconds_option("minimum", minimum);
            const Clock::duration longest_allowed = seconds_option("maximum", maximum);
            if (shortest <= Clock::duration::zero() || longest_allowed > kLongestWait) {
                throw py::value_error("minimum must be above 0 and maximum at most LONGEST_WAIT seconds");
            }
            const auto [delay, longest] = backoff_range(failures, shortest, longest_allowed);
            const double low = seconds_of(delay);
            const double high = seconds_of(longest);
            const double draw =
                rng.is_none() ? py::module_::import("random").attr("random")().cast<double>() : rng().cast<double>();
            return low + (high - low) * draw;
        },
        py::arg("failures"), py::arg("minimum"), py::arg("maximum"), py::arg("rng") = py::none(),
        "Seconds to wait after `failures` failed links in a row (1 or more), as the fleet waits for its nodes: "
        "the delay d doubles from minimum with each failure up to maximum, and the wait is drawn from "
        "[d, 1.5 d], never past maximum. rng() gives numbers in [0, 1) (default random.random).");

    py::module_::import("atexit").attr("register")(py::cpp_function(&stop_fleets_at_exit));
}

}  // namespace korvel::python
