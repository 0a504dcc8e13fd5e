#include "korvel/core/crc.hpp"

#include "core/crc_kernel.hpp"

namespace korvel {

std::uint16_t calculate_crc(const ByteBuffer& data) {
    return detail::crc16_fast(0, data.data(), data.size());
}

bool check_crc(std::uint16_t crc, const ByteBuffer& data) {
    return crc == calculate_crc(data);
}

}  // namespace korvel
