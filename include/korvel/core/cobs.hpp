#pragma once

#include "korvel/core/byte_buffer.hpp"

namespace korvel {

// COBS encoding of `data` followed by the 0x00 delimiter. Never fails.
ByteBuffer cobs_encode(const ByteBuffer& data);

// Decodes exactly one frame whose last byte is its delimiter. Empty input gives
// empty output. Throws EncodingError when the input is one byte long or does not
// end in 0x00, when a code byte is 0x00, or when a block reaches past the delimiter.
ByteBuffer cobs_decode(const ByteBuffer& frame);

}  // namespace korvel
