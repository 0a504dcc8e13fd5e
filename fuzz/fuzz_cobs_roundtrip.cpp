// Two properties of the COBS codec on arbitrary input:
//  - cobs_decode(cobs_encode(x)) == x, and the frame holds no 0x00 before its end;
//  - cobs_decode of the raw input either returns or throws EncodingError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "korvel/core/cobs.hpp"
#include "korvel/core/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const korvel::ByteBuffer data(bytes, bytes + size);

    const korvel::ByteBuffer frame = korvel::cobs_encode(data);
    if (frame.empty() || frame.back() != 0x00 || frame.size() > size + size / 254 + 2) {
        std::abort();
    }
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        if (frame[i] == 0x00) {
            std::abort();
        }
    }
    if (korvel::cobs_decode(frame) != data) {
        std::abort();
    }

    try {
        const korvel::ByteBuffer decoded = korvel::cobs_decode(data);
        // Each code byte stands for at most one byte of output.
        if (decoded.size() + 1 > size && size != 0) {
            std::abort();
        }
    } catch (const korvel::EncodingError&) {
    }
    return 0;
}
