#pragma once

// What the fleet suites share: the simulated node's path, a log of the events a fleet
// hands out with waits on it, and readers for the events' contents.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "korvel/fleet/fleet.hpp"
#include "node_sim_process.hpp"

namespace korvel::test {

using namespace std::chrono_literals;

// Generous: the sanitizer builds run several suites at once on two shared cores.
inline constexpr std::chrono::milliseconds kFleetWait = 30s;

// $KORVEL_NODE_SIM (an installed node, say), else the one built with the tests.
inline std::string sim_path() {
    if (const char* env = std::getenv("KORVEL_NODE_SIM"); env && *env) {
        return env;
    }
#ifdef KORVEL_NODE_SIM_PATH
    return KORVEL_NODE_SIM_PATH;
#else
    return {};
#endif
}

// Options that keep waits short in tests.
inline FleetOptions quick_options() {
    FleetOptions options;
    options.connect_timeout = 2s;
    options.backoff_min = 50ms;
    options.backoff_max = 200ms;
    return options;
}

template <typename Kind>
bool is(const FleetEvent& event) {
    return std::holds_alternative<Kind>(event.what);
}

// Every event taken from one fleet, in order.
class EventLog {
public:
    explicit EventLog(Fleet& source) : fleet(source) {}

    // Polls until `done` holds for the log or the wait ends; the log's verdict.
    bool wait_until(const std::function<bool(const EventLog&)>& done, std::chrono::milliseconds wait = kFleetWait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!done(*this)) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                return false;
            }
            fleet.poll(events, std::min<std::chrono::steady_clock::duration>(left, 100ms));
        }
        return true;
    }

    template <typename Kind>
    std::vector<const Kind*> of(NodeId node) const {
        std::vector<const Kind*> found;
        for (const FleetEvent& event : events) {
            if (event.node == node && is<Kind>(event)) {
                found.push_back(&std::get<Kind>(event.what));
            }
        }
        return found;
    }

    // Tallied as events come, so that a wait over many thousands of events does not
    // scan them all at every poll.
    template <typename Kind>
    std::size_t count(NodeId node) const {
        for (; tallied < events.size(); ++tallied) {
            ++tally[{events[tallied].node, events[tallied].what.index()}];
        }
        const auto found = tally.find({node, kind_index<Kind>()});
        return found == tally.end() ? 0 : found->second;
    }

    // Waits for `n` events of this kind from the node.
    template <typename Kind>
    bool wait_for(NodeId node, std::size_t n = 1, std::chrono::milliseconds wait = kFleetWait) {
        return wait_until([&](const EventLog& log) { return log.count<Kind>(node) >= n; }, wait);
    }

    // The node's events, in order, as letters: C connected, P packet, W warning,
    // D disconnected. Runs of P are shortened to one.
    std::string story(NodeId node) const {
        std::string text;
        for (const FleetEvent& event : events) {
            if (event.node != node) {
                continue;
            }
            const char letter = is<NodeConnected>(event) ? 'C'
                                : is<NodePacket>(event)  ? 'P'
                                : is<NodeWarning>(event) ? 'W'
                                                         : 'D';
            if (letter != 'P' || text.empty() || text.back() != 'P') {
                text += letter;
            }
        }
        return text;
    }

    Fleet& fleet;
    std::vector<FleetEvent> events;

private:
    template <typename Kind>
    static std::size_t kind_index() {
        return decltype(FleetEvent::what)(std::in_place_type<Kind>).index();
    }

    mutable std::map<std::pair<NodeId, std::size_t>, std::size_t> tally;  // events by node and kind
    mutable std::size_t tallied = 0;                                      // events counted into it
};

// The node's send time that --timestamp puts in the last four records of a packet.
inline std::uint64_t sent_at_ns(const PacketData& data) {
    if (data.size() < 12) {
        return 0;
    }
    const std::uint8_t* t = data.data() + data.size() - 12;
    std::uint64_t ns = 0;
    for (int i = 0; i < 4; ++i) {
        ns |= std::uint64_t{static_cast<std::uint16_t>(t[3 * i + 1] | t[3 * i + 2] << 8)} << (16 * i);
    }
    return ns;
}

}  // namespace korvel::test
