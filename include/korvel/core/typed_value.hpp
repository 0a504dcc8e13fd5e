#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace korvel {

// The alternatives' order is their index, which the Python conversion relies on.
using TypedValue = std::variant<std::uint8_t, std::int8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                                std::int64_t, std::uint64_t, float, double>;

// Ordered by key bytes, so iteration is deterministic.
using TypedValueMap = std::map<std::string, TypedValue>;

}  // namespace korvel
