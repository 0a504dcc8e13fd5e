#pragma once

#include <cstddef>
#include <vector>

#include "korvel/fleet/fleet_event.hpp"

namespace korvel {

// What an event costs a sink's byte bound: a fixed size per event, plus its data and
// text kept apart from it.
std::size_t footprint(const FleetEvent& event);

// Where the links' events go (the fleet's queue, through the loop that serves them):
// room is reserved first, then filled. reserve() gives no room while the sink is full;
// whoever reserved then hears of room later, through the loop.
class EventSink {
public:
    struct Room {
        std::size_t events = 0;
        std::size_t bytes = 0;  // the events' footprints may add up to this, plus one event
    };

    virtual Room reserve(std::size_t wanted) = 0;
    // Takes `events` (no more than `room` holds) and leaves the vector empty.
    virtual void commit(std::vector<FleetEvent>& events, Room room) = 0;

protected:
    ~EventSink() = default;
};

}  // namespace korvel
