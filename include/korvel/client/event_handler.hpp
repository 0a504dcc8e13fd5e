#pragma once

#include <cstdint>
#include <string>

#include "korvel/core/byte_buffer.hpp"

namespace korvel {

class DeviceClient;

// How a listener reports. All calls come from the client's listener thread, one at a
// time. on_data may throw a LibraryError (handled as a failed packet); on_warning and
// on_fatal should not throw (if they do, the listener ends quietly).
class IEventHandler {
public:
    virtual ~IEventHandler() = default;
    virtual void on_data(DeviceClient* client, std::int32_t header, const ByteBuffer& data) = 0;
    virtual void on_warning(DeviceClient* client, std::int32_t code, const std::string& message) = 0;
    virtual void on_fatal(DeviceClient* client, std::int32_t code, const std::string& message) = 0;
};

}  // namespace korvel
