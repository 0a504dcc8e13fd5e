#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "korvel/fleet/fleet_event.hpp"

namespace korvel {

// An event that gave no readings, and where it stands among them: it came after the
// first `index` readings of the batch and before the rest.
struct PlacedEvent {
    std::size_t index = 0;
    FleetEvent event;
};

// The values of many data packets as four columns of equal length, one row per value,
// in the order the events were taken (a packet's values as decode_records() gives them).
// Events that give no values stay whole in events(), each placed at its row, so that a
// node's story (connected, readings, warnings, disconnected) reads in order from both:
// connections, warnings, disconnections, packets of other headers or of a model the
// library does not know, and data it cannot read (all of the packet, none of its values).
//
// Filled by Fleet::poll_readings() or append(); the columns grow and keep their capacity
// over clear(), so a consumer that reuses a batch allocates nothing per reading.
class ReadingBatch {
public:
    // Every key a model reports, in the model table's order: a row's key() indexes it.
    // The same for every batch: "Temperature_C", "Flowrate_LM", "Pressure_PSI".
    static std::span<const char* const> keys();

    // Its values when `event` is a readable data packet of a known model; else the event.
    void append(FleetEvent&& event);
    void clear();

    std::size_t size() const { return value_column.size(); }
    bool empty() const { return value_column.empty(); }

    // Seconds since the epoch at which the packet was received.
    std::span<const double> time() const { return time_column; }
    // The node's handle.
    std::span<const std::int64_t> node() const { return node_column; }
    std::span<const std::int16_t> key() const { return key_column; }
    // Each record's decimal(): 21.52, as the node meant it.
    std::span<const double> value() const { return value_column; }

    const std::vector<PlacedEvent>& events() const { return other_events; }
    // Hands the events over (for a consumer that keeps them); the batch has none after.
    std::vector<PlacedEvent> take_events();

private:
    friend class Fleet;

    std::vector<double> time_column;
    std::vector<std::int64_t> node_column;
    std::vector<std::int16_t> key_column;
    std::vector<double> value_column;
    std::vector<PlacedEvent> other_events;
    std::vector<FleetEvent> scratch;  // what poll_readings() takes from the queue, reused
};

}  // namespace korvel
