// Arbitrary bytes as a node's stream after identification (the first input byte sets a
// read size): the session must give the same events whether the stream arrives in one
// piece or in reads of that size, and must never throw.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <variant>

#include "korvel/protocol/session.hpp"

namespace {

using korvel::Session;

// Every event the session has ready, as text; packets with header 0x00 are refused.
std::string drain(Session& session) {
    std::string out;
    Session::Event event;
    while (session.next(event)) {
        if (const auto* p = std::get_if<Session::Packet>(&event)) {
            out += "P" + std::to_string(p->header) + ":" + std::to_string(p->data.size()) + ";";
            out.append(p->data.begin(), p->data.end());
            if (p->header == 0x00) {
                session.packet_failed("refused");
            }
        } else if (const auto* w = std::get_if<Session::Warning>(&event)) {
            out += "W" + w->message + ";";
        } else {
            const auto& e = std::get<Session::End>(event);
            out += "E" + std::to_string(e.code) + e.message + ";";
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t read_size = 1 + data[0] % 64;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    const auto now = Session::Clock::now();

    Session whole(now);
    whole.receive(stream, now);
    const std::string expected = drain(whole);

    Session pieces(now);
    std::string got = drain(pieces);
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::min({read_size, stream.size() - at, pieces.read_capacity()});
        if (n == 0) {
            std::abort();  // drained, yet no room to read into
        }
        std::memcpy(pieces.read_buffer(), stream.data() + at, n);
        pieces.commit(n, now);
        at += n;
        got += drain(pieces);
    }
    if (got != expected || whole.ended() != pieces.ended()) {
        std::abort();
    }
    return 0;
}
