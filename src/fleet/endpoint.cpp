#include "fleet/endpoint.hpp"

#include <netdb.h>

#include <cstring>
#include <memory>

namespace korvel {
namespace {

struct AddrInfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// getaddrinfo() for TCP; `flags` AI_NUMERICHOST makes it a parse that never blocks.
Lookup resolve(const std::string& host, std::uint16_t port, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    const std::unique_ptr<addrinfo, AddrInfoFree> owned(found);
    Lookup result;
    if (rc != 0) {
        result.error = ::gai_strerror(rc);
        return result;
    }
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        Endpoint endpoint;
        std::memcpy(&endpoint.address, entry->ai_addr, entry->ai_addrlen);
        endpoint.length = entry->ai_addrlen;
        result.endpoints.push_back(endpoint);
    }
    if (result.endpoints.empty()) {
        result.error = "no address";
    }
    return result;
}

}  // namespace

std::optional<Endpoints> numeric_endpoints(const std::string& host, std::uint16_t port) {
    std::string literal = host;
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
        literal = literal.substr(1, literal.size() - 2);
    }
    Lookup parsed = resolve(literal, port, AI_NUMERICHOST);
    if (!parsed.error.empty()) {
        return std::nullopt;
    }
    return std::move(parsed.endpoints);
}

Lookup look_up(const std::string& host, std::uint16_t port) {
    // No AI_ADDRCONFIG: it hides loopback-only machines' addresses.
    return resolve(host, port, 0);
}

}  // namespace korvel
