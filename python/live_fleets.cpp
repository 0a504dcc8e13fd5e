#include "live_fleets.hpp"

#include <mutex>
#include <unordered_set>

namespace korvel::python {
namespace {

struct LiveFleets {
    std::mutex mutex;  // guards `fleets`; held while stop_all_fleets() stops them
    std::unordered_set<Fleet*> fleets;
};

LiveFleets& live_fleets() {
    // Never destroyed: a fleet may be deleted after static destruction has begun.
    static LiveFleets& fleets = *new LiveFleets;
    return fleets;
}

}  // namespace

void LiveFleetDeleter::operator()(Fleet* fleet) const {
    LiveFleets& live = live_fleets();
    {
        // Waits while stop_all_fleets() is stopping this very fleet.
        const std::lock_guard lock(live.mutex);
        live.fleets.erase(fleet);
    }
    std::default_delete<Fleet>{}(fleet);
}

FleetHolder make_live_fleet(const FleetOptions& options) {
    FleetHolder fleet(std::make_unique<Fleet>(options).release());
    LiveFleets& live = live_fleets();
    const std::lock_guard lock(live.mutex);
    live.fleets.insert(fleet.get());
    return fleet;
}

void stop_all_fleets() {
    LiveFleets& live = live_fleets();
    const std::lock_guard lock(live.mutex);
    for (Fleet* fleet : live.fleets) {
        fleet->stop();
    }
}

}  // namespace korvel::python
