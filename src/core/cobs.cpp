#include "korvel/core/cobs.hpp"

#include <cstring>

#include "korvel/core/errors.hpp"

namespace korvel {

ByteBuffer cobs_encode(const ByteBuffer& data) {
    const std::size_t n = data.size();
    // One code byte per 254 input bytes, one for the start, and the delimiter.
    ByteBuffer out(n + n / 254 + 2);
    const std::uint8_t* in = data.data();
    std::uint8_t* dst = out.data();
    std::size_t pos = 0;
    std::size_t code_at = 0;
    std::size_t w = 1;
    // Each block is a run of up to 254 non-zero bytes, copied in one go.
    while (pos < n) {
        std::size_t limit = n - pos < 254 ? n - pos : 254;
        const void* z = std::memchr(in + pos, 0, limit);
        std::size_t run = z ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - (in + pos)) : limit;
        std::memcpy(dst + w, in + pos, run);
        w += run;
        pos += run;
        if (run == 254) {
            // Full block: no zero is implied after it.
            dst[code_at] = 0xFF;
        } else if (pos < n) {
            // Stopped at a zero, which the code byte stands for.
            dst[code_at] = static_cast<std::uint8_t>(run + 1);
            ++pos;
        } else {
            break;  // input ended inside the block
        }
        code_at = w++;
        if (pos == n) {
            // Input ended right after a block: one more (empty) block closes the frame.
            break;
        }
    }
    dst[code_at] = static_cast<std::uint8_t>(w - code_at);
    dst[w++] = 0x00;
    out.resize(w);
    return out;
}

ByteBuffer cobs_decode(const ByteBuffer& frame) {
    if (frame.empty()) {
        return {};
    }
    if (frame.size() == 1 || frame.back() != 0x00) {
        throw EncodingError("COBS: Buffer doesn't end in deliminator (0x00).");
    }
    const std::size_t end = frame.size() - 1;
    const std::uint8_t* in = frame.data();
    ByteBuffer out;
    out.reserve(end);
    std::size_t i = 0;
    for (;;) {
        const std::size_t code = in[i];
        if (code == 0) {
            throw EncodingError("COBS: Deliminator occured too early during decoding.");
        }
        if (i + code > end) {
            throw EncodingError("COBS: Bad block size detected during decoding.");
        }
        out.insert(out.end(), in + i + 1, in + i + code);
        i += code;
        if (i >= end) {
            break;
        }
        if (code != 0xFF) {
            out.push_back(0x00);
        }
    }
    return out;
}

}  // namespace korvel
