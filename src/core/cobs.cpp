#include "korvel/core/cobs.hpp"

#include <cstring>
#include <iterator>

#include "core/cobs_kernel.hpp"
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
    std::size_t unused = 0;
    return detail::cobs_decode_split(frame, nullptr, 0, unused);
}

namespace detail {

ByteBuffer cobs_decode_split(std::span<const std::uint8_t> frame, std::uint8_t* head, std::size_t head_size,
                             std::size_t& head_len) {
    head_len = 0;
    if (frame.empty()) {
        return {};
    }
    if (frame.size() == 1 || frame.back() != 0x00) {
        throw EncodingError("COBS: Buffer doesn't end in deliminator (0x00).");
    }
    const std::size_t end = frame.size() - 1;
    const std::uint8_t* in = frame.data();
    // Decoding only removes bytes, so the frame between its first code byte and the
    // delimiter is copied in a few large pieces. A piece ends at a code byte that
    // follows a full block (it stands for nothing and is skipped); every other code
    // byte is copied along and then overwritten with the 0x00 it stands for. Their
    // positions wait in a small array, and a full array ends the piece early.
    ByteBuffer out;
    out.reserve(end - 1);
    std::size_t piece = 1;  // first frame byte not yet copied
    std::size_t zeros[64];  // frame positions, inside the piece, of code bytes standing for 0x00
    std::size_t pending = 0;
    auto copy_piece = [&](std::size_t upto) {
        const std::size_t head_at = head_len;  // where frame byte `piece` lands in head
        std::size_t from = piece;
        while (head_len < head_size && from < upto) {
            head[head_len++] = in[from++];
        }
        const std::size_t base = out.size();
        out.insert(out.end(), in + from, in + upto);
        for (std::size_t k = 0; k < pending; ++k) {
            const std::size_t f = zeros[k];
            if (f < from) {
                head[head_at + f - piece] = 0x00;
            } else {
                out[base + f - from] = 0x00;
            }
        }
        pending = 0;
        piece = upto;
    };
    std::size_t i = 0;
    for (;;) {
        const std::size_t code = in[i];
        if (code == 0) {
            throw EncodingError("COBS: Deliminator occured too early during decoding.");
        }
        if (i + code > end) {
            throw EncodingError("COBS: Bad block size detected during decoding.");
        }
        i += code;
        if (i >= end) {
            break;
        }
        if (code == 0xFF) {
            copy_piece(i);
            piece = i + 1;
        } else {
            zeros[pending++] = i;
            if (pending == std::size(zeros)) {
                copy_piece(i + 1);
            }
        }
    }
    copy_piece(end);
    return out;
}

}  // namespace detail

}  // namespace korvel
