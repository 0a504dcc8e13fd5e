// Arbitrary bytes as a received frame: deconstruct_packet may only fail with a
// LibraryError, and whatever data it returns goes to every model's reader. The same
// bytes as a packet body must survive construct_packet and deconstruct_packet.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "korvel/core/errors.hpp"
#include "korvel/protocol/device_agnostic_protocol.hpp"
#include "korvel/protocol/strainor_protocol.hpp"
#include "korvel/protocol/vessira_protocol.hpp"

namespace {

template <typename Call>
void allow_library_error(Call&& call) {
    try {
        call();
    } catch (const korvel::LibraryError&) {
        // Rejecting bad input is the expected outcome; anything else escapes and aborts.
    }
}

// Whatever data a packet carries, every model reads it or rejects it with a LibraryError.
void interpret(const korvel::ByteBuffer& data) {
    const korvel::VessiraProtocol vessira;
    const korvel::StrainorProtocol strainor;
    const korvel::DeviceAgnosticProtocol agnostic;
    allow_library_error([&] {
        if (vessira.interpret_data(data).empty()) {
            std::abort();  // success always yields at least one entry
        }
    });
    allow_library_error([&] {
        if (strainor.interpret_data(data).empty()) {
            std::abort();
        }
    });
    if (!agnostic.interpret_data(data).empty()) {
        std::abort();
    }
    allow_library_error([&] { (void)agnostic.extract_device_details(data); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const korvel::ByteBuffer input(bytes, bytes + size);
    const korvel::VessiraProtocol protocol;

    // The input as a received frame.
    try {
        const korvel::DecodedPacket packet = protocol.deconstruct_packet(input);
        // What came out must survive a trip through the encoder and back unchanged.
        korvel::ByteBuffer body{packet.first};
        body.insert(body.end(), packet.second.begin(), packet.second.end());
        if (protocol.deconstruct_packet(protocol.construct_packet(body)) != packet) {
            std::abort();
        }
        interpret(packet.second);
    } catch (const korvel::LibraryError&) {
    }

    // Arbitrary bytes rarely pass the CRC, so the input is also taken as a packet body:
    // its frame must come apart into exactly that body, and its data reaches the models.
    if (!input.empty()) {
        const korvel::DecodedPacket packet = protocol.deconstruct_packet(protocol.construct_packet(input));
        if (packet.first != input[0] ||
            !std::equal(packet.second.begin(), packet.second.end(), input.begin() + 1, input.end())) {
            std::abort();
        }
        interpret(packet.second);
    }
    return 0;
}
