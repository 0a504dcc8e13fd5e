#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

// One address to try, ready for socket() and connect().
struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
    int family() const { return address.ss_family; }
};
using Endpoints = std::vector<Endpoint>;

// The address of an IPv4 or IPv6 literal ("[::1]" too); nothing for a host name.
// Never blocks.
std::optional<Endpoints> numeric_endpoints(const std::string& host, std::uint16_t port);

// The outcome of looking a host name up: its addresses, or why there are none.
struct Lookup {
    Endpoints endpoints;
    std::string error;  // empty on success
};

// Asks the system resolver; blocks for as long as it takes.
Lookup look_up(const std::string& host, std::uint16_t port);

}  // namespace korvel
