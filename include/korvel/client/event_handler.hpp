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

    // Bracket the calls made for what one read brought, so a handler can take a costly
    // lock once per read instead of once per packet. Every begin_batch is followed by
    // exactly one end_batch on the same thread; calls in between come one at a time, in
    // order, as always. A batch also ends before the listener sends a rejection (a send
    // may block), so nothing begin_batch takes is held across it. begin_batch may throw
    // like on_data; no call, begin_batch included, starts once a stop has been asked for.
    virtual void begin_batch(DeviceClient* client) { (void)client; }
    virtual void end_batch(DeviceClient* client) noexcept { (void)client; }
};

}  // namespace korvel
