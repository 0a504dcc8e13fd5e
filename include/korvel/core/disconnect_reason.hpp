#pragma once

#include <string>
#include <string_view>

namespace korvel {

// Why a node's link ended, as a value beside its message text, so that nobody has to
// read the text back.
enum class DisconnectReason {
    None,             // no link has ended yet
    Refused,          // the node refused the connection
    ConnectTimedOut,  // no connection within the connect timeout
    ConnectFailed,    // any other connect error; the message has the system's words
    LookupTimedOut,   // the host name lookup took longer than the connect timeout
    LookupFailed,     // the host name could not be looked up
    NoReply,          // the node sent no identification reply
    Closed,           // the node closed the connection
    ReadFailed,       // reading from the socket failed
    SendFailed,       // sending to the node failed
    NotReading,       // the node does not take what is sent to it
    WatchFailed,      // the socket could not be watched
    Silent,           // no packet within the inactivity limit
    BadFrames,        // frames that could not be used ended the link
    Unexpected,       // no protocol or socket failure (out of memory, say); the last
};

// "none", "refused", "connect_timed_out", ...: the names Python sees.
const char* to_string(DisconnectReason reason);

// The message of an end for that reason: its fixed text, then " (detail)" when a detail
// is given. None, BadFrames and Unexpected have no text of their own: "" (and the
// detail alone in parentheses).
std::string message_of(DisconnectReason reason, std::string_view detail = {});

}  // namespace korvel
