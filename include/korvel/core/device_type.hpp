#pragma once

#include <cstdint>

namespace korvel {

// Model of a node, chosen by the device-ID code of its identification reply.
enum class DeviceType : std::int32_t {
    UNKNOWN = 0,
    VESSIRA = 1,
    STRAINOR = 2,
};

}  // namespace korvel
