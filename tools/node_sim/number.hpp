#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::sim {

// Decimal, or hexadecimal with a 0x prefix; the whole text must be the number, at most
// `max`. Empty text, another character, or a larger number give nothing.
inline std::optional<std::uint64_t> unsigned_of(std::string_view text, std::uint64_t max) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

}  // namespace korvel::sim
