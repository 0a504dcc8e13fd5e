// Arbitrary bytes as a received frame: deconstruct_packet may only fail with a
// LibraryError, and whatever data it returns goes to every model's reader.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const korvel::ByteBuffer frame(bytes, bytes + size);
    const korvel::VessiraProtocol vessira;
    const korvel::StrainorProtocol strainor;
    const korvel::DeviceAgnosticProtocol agnostic;

    korvel::DecodedPacket packet;
    try {
        packet = vessira.deconstruct_packet(frame);
    } catch (const korvel::LibraryError&) {
        return 0;
    }
    // What came out must survive a trip through the encoder and back unchanged.
    korvel::ByteBuffer body{packet.first};
    body.insert(body.end(), packet.second.begin(), packet.second.end());
    if (vessira.deconstruct_packet(vessira.construct_packet(body)) != packet) {
        std::abort();
    }

    allow_library_error([&] {
        const auto values = vessira.interpret_data(packet.second);
        if (values.empty()) {
            std::abort();  // success always yields at least one entry
        }
    });
    allow_library_error([&] {
        const auto values = strainor.interpret_data(packet.second);
        if (values.empty()) {
            std::abort();
        }
    });
    if (!agnostic.interpret_data(packet.second).empty()) {
        std::abort();
    }
    allow_library_error([&] { (void)agnostic.extract_device_details(packet.second); });
    return 0;
}
