#pragma once

#include <memory>

#include "korvel/fleet/fleet.hpp"

namespace korvel::python {

// Deletes a fleet owned by Python (stopping it), taking it off the list of live fleets
// first.
struct LiveFleetDeleter {
    void operator()(Fleet* fleet) const;
};

using FleetHolder = std::unique_ptr<Fleet, LiveFleetDeleter>;

// Makes a fleet and enters it in the list of live fleets.
FleetHolder make_live_fleet(const FleetOptions& options);

// Stops every live fleet. Fleets whose Python objects outlive the interpreter's
// finalization are never deleted; stopping them at exit means no loop thread is left
// running while the process tears down. Needs no interpreter lock: loops never take it.
void stop_all_fleets();

}  // namespace korvel::python
