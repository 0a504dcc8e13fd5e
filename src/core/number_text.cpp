#include "korvel/core/number_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace korvel {
namespace {

// Python's spelling of what is not finite; false for a finite `x`.
bool append_not_finite(std::string& out, double x) {
    if (std::isnan(x)) {
        out += "nan";
    } else if (std::isinf(x)) {
        out += x < 0 ? "-inf" : "inf";
    } else {
        return false;
    }
    return true;
}

}  // namespace

ShortestDecimal shortest_decimal(double x) {
    std::array<char, 64> text{};
    const auto written = std::to_chars(text.data(), text.data() + text.size(), x, std::chars_format::scientific);
    ShortestDecimal out;
    const char* at = text.data();
    if (*at == '-') {
        out.negative = true;
        ++at;
    }
    for (; at < written.ptr && *at != 'e'; ++at) {
        if (*at != '.') {
            out.digits[static_cast<std::size_t>(out.count++)] = *at;
        }
    }
    int exponent = 0;
    std::from_chars(at + 1 + (at[1] == '+' ? 1 : 0), written.ptr, exponent);
    out.point = exponent + 1;
    return out;
}

void append_repr(std::string& out, double x) {
    if (append_not_finite(out, x)) {
        return;
    }
    if (x == 0.0) {
        out += std::signbit(x) ? "-0.0" : "0.0";
        return;
    }
    const ShortestDecimal s = shortest_decimal(x);
    const std::string_view digits(s.digits.data(), static_cast<std::size_t>(s.count));
    if (s.negative) {
        out += '-';
    }
    if (s.point <= -4 || s.point > 16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        const int exponent = s.point - 1;
        out += exponent < 0 ? "e-" : "e+";
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) {
            out += '0';
        }
        out += std::to_string(magnitude);
    } else if (s.point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-s.point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(s.point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(s.point) - digits.size(), '0');
        out += ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(s.point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(s.point));
    }
}

void append_fixed(std::string& out, double x, int digits) {
    if (append_not_finite(out, x)) {
        return;
    }
    // A double below 1e308 has at most 309 digits before the point.
    std::array<char, 330> text{};
    const auto written = std::to_chars(text.data(), text.data() + text.size(), x, std::chars_format::fixed, digits);
    out.append(text.data(), written.ptr);
}

}  // namespace korvel
