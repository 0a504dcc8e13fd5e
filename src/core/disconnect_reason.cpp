#include "korvel/core/disconnect_reason.hpp"

#include <array>
#include <cstddef>

namespace korvel {
namespace {

struct ReasonText {
    DisconnectReason reason;
    const char* name;
    const char* text;  // the message before any " (detail)"
};

// Each message is spelled here only; the listener's and the fleet's ends share them.
constexpr std::array kReasons{
    ReasonText{DisconnectReason::None, "none", ""},
    ReasonText{DisconnectReason::Refused, "refused", "Socket: Failed to connect to device"},
    ReasonText{DisconnectReason::ConnectTimedOut, "connect_timed_out", "Socket: Failed to connect to device"},
    ReasonText{DisconnectReason::ConnectFailed, "connect_failed", "Socket: Failed to connect to device"},
    ReasonText{DisconnectReason::LookupTimedOut, "lookup_timed_out", "Socket: Failed to look up host name"},
    ReasonText{DisconnectReason::LookupFailed, "lookup_failed", "Socket: Failed to look up host name"},
    ReasonText{DisconnectReason::NoReply, "no_reply", "Protocol: Device failed to send its ID"},
    ReasonText{DisconnectReason::Closed, "closed", "Socket: Connection closed by peer."},
    ReasonText{DisconnectReason::ReadFailed, "read_failed", "Socket: Error occured during read."},
    ReasonText{DisconnectReason::SendFailed, "send_failed", "Socket: Error occured when sending packet."},
    ReasonText{DisconnectReason::NotReading, "not_reading", "Socket: Node does not take what is sent to it."},
    ReasonText{DisconnectReason::WatchFailed, "watch_failed", "Socket: Cannot wait for the socket"},
    ReasonText{DisconnectReason::Silent, "silent", "Socket appears to be dead"},
    ReasonText{DisconnectReason::BadFrames, "bad_frames", ""},   // the frame's own error
    ReasonText{DisconnectReason::Unexpected, "unexpected", ""},  // see unexpected_message()
};

constexpr bool in_enum_order() {
    for (std::size_t i = 0; i < kReasons.size(); ++i) {
        if (static_cast<std::size_t>(kReasons[i].reason) != i) {
            return false;
        }
    }
    return kReasons.back().reason == DisconnectReason::Unexpected;
}
static_assert(in_enum_order(), "one entry per reason, in the enum's order");

const ReasonText& entry(DisconnectReason reason) {
    const auto index = static_cast<std::size_t>(reason);
    return index < kReasons.size() ? kReasons[index] : kReasons[0];
}

}  // namespace

const char* to_string(DisconnectReason reason) {
    return entry(reason).name;
}

std::string message_of(DisconnectReason reason, std::string_view detail) {
    std::string message = entry(reason).text;
    if (!detail.empty()) {
        message.append(" (").append(detail).append(")");
    }
    return message;
}

}  // namespace korvel
