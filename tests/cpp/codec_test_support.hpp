#pragma once

// Helpers shared by the codec and protocol suites: hex literals, fixed-seed random
// buffers and a check that a call throws one exact exception type with one exact text.

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>

#include "korvel/core/byte_buffer.hpp"

namespace korvel::test {

// "04 FD 02" -> {0x04, 0xFD, 0x02}; spaces are ignored.
inline ByteBuffer hex(std::string_view text) {
    ByteBuffer out;
    int hi = -1;
    for (char c : text) {
        if (c == ' ') {
            continue;
        }
        int v = 0;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else {
            throw std::invalid_argument("bad hex literal");
        }
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    if (hi >= 0) {
        throw std::invalid_argument("odd hex literal");
    }
    return out;
}

inline ByteBuffer concat(ByteBuffer a, const ByteBuffer& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// first, first+1, ..., last (inclusive).
inline ByteBuffer byte_range(std::uint8_t first, std::uint8_t last) {
    ByteBuffer out;
    for (unsigned v = first; v <= last; ++v) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// Random bytes from a fixed seed. Takes raw mt19937 output (fully specified by the
// standard), so the buffers are the same on every platform. zero_in_256 sets how
// often a byte is forced to 0x00: COBS behaves differently on dense and sparse zeros.
inline ByteBuffer random_bytes(std::size_t n, std::uint32_t seed, unsigned zero_in_256 = 1) {
    std::mt19937 gen(seed);
    ByteBuffer out(n);
    for (auto& b : out) {
        const auto r = gen();
        b = (r >> 24) < zero_in_256 ? std::uint8_t{0} : static_cast<std::uint8_t>(r & 0xFFu);
    }
    return out;
}

// Test names may only hold [A-Za-z0-9_].
inline std::string sanitize_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    }
    return out;
}

// Runs `call`; passes when it throws exactly `type` (not a base, not a subclass)
// carrying exactly `message`.
inline ::testing::AssertionResult throws_exactly(const std::function<void()>& call, std::type_index type,
                                                 std::string_view message) {
    try {
        call();
    } catch (const std::exception& e) {
        if (std::type_index(typeid(e)) != type) {
            return ::testing::AssertionFailure()
                   << "threw " << typeid(e).name() << " (\"" << e.what() << "\") instead of " << type.name();
        }
        if (message != e.what()) {
            return ::testing::AssertionFailure() << "message \"" << e.what() << "\" instead of \"" << message << "\"";
        }
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "returned instead of throwing " << type.name();
}

}  // namespace korvel::test
