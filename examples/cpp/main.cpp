// Builds a Strainor data packet, frames it as a node would send it, takes the frame
// apart again and prints the values the Strainor handler reads from it.
#include <cstdint>
#include <cstdio>
#include <variant>

#include <korvel/core/byte_buffer.hpp>
#include <korvel/core/errors.hpp>
#include <korvel/protocol/node_header.hpp>
#include <korvel/protocol/strainor_protocol.hpp>

int main() {
    const korvel::StrainorProtocol strainor;

    // Header Data, then two records: flow rate -5.05 L/min (raw -505) and
    // pressure 14.696 psi (raw 14696), each a sub-header and an int16, little-endian.
    const korvel::ByteBuffer body{
        static_cast<std::uint8_t>(korvel::Protocol::NodeHeader::General::Data), 0xFF, 0x07, 0xFE, 0xFE, 0x68, 0x39};

    const korvel::ByteBuffer frame = strainor.construct_packet(body);
    std::printf("frame:");
    for (std::uint8_t b : frame) {
        std::printf(" %02X", static_cast<unsigned>(b));
    }
    std::printf("\n");

    try {
        const auto [header, data] = strainor.deconstruct_packet(frame);
        std::printf("header: %u, data bytes: %zu\n", static_cast<unsigned>(header), data.size());
        for (const auto& [key, value] : strainor.interpret_data(data)) {
            std::visit([&key](auto v) { std::printf("%s = %.3f\n", key.c_str(), static_cast<double>(v)); }, value);
        }
    } catch (const korvel::LibraryError& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
    return 0;
}
