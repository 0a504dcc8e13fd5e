#include "readings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "korvel/protocol/wire.hpp"

namespace korvel::sim {
namespace {

using wire::kStrainorCode;

// The two scales of the drift: a slow swing over minutes and a smaller one over tens of seconds.
constexpr double slow_knots_s = 180.0;
constexpr double fast_knots_s = 25.0;
constexpr double slow_share = 0.7;

// splitmix64's finaliser: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

std::uint64_t hash(std::uint64_t seed, std::uint64_t stream, std::uint64_t index) {
    return mix(mix(seed ^ mix(stream)) + index);
}

// [0, 1) from the top 32 bits, or from the bottom 32 with `low`.
double unit(std::uint64_t bits, bool low = false) {
    const auto part = static_cast<std::uint32_t>(low ? bits : bits >> 32);
    return static_cast<double>(part) / 4294967296.0;
}

std::int16_t to_raw(double value) {
    constexpr double lo = std::numeric_limits<std::int16_t>::min();
    constexpr double hi = std::numeric_limits<std::int16_t>::max();
    // Half away from zero, as lround does, without its call into the maths library.
    const double clamped = std::clamp(value, lo, hi);
    return static_cast<std::int16_t>(clamped < 0 ? -std::floor(0.5 - clamped) : std::floor(clamped + 0.5));
}

}  // namespace

double Readings::default_set_point(std::uint8_t device_code, std::uint64_t id) {
    const double base = device_code == kStrainorCode ? 8.0 : 18.0;
    return base + static_cast<double>(mix(id) % 800) / 100.0;
}

Readings::Readings(const Options& options)
    : style(options.values),
      strainor(options.device_code == kStrainorCode),
      rate(options.rate),
      seed(options.seed.value_or(options.unique_id)),
      first{options.set_point.value_or(default_set_point(options.device_code, options.unique_id)),
            strainor ? 0.8 : 1.0,
            strainor ? 0.08 : 0.05,
            100.0,
            1,
            0},
      second{20.0 + static_cast<double>(mix(options.unique_id ^ 1) % 5000) / 1000.0, 1.5, 0.03, 1000.0, 2, 0} {
    for (Quantity* q : {&first, &second}) {
        q->noise_key = hash(seed, q->stream * 4 + 2, 0);
    }
}

Readings::Packet Readings::packet(std::uint64_t number) const {
    if (style == ValueStyle::wave) {
        return {number, 0, 0.0, 0.0};
    }
    const double seconds = static_cast<double>(number) / rate;
    return {number, mix(number), level(first, seconds), strainor ? level(second, seconds) : 0.0};
}

Record Readings::record(const Packet& packet, std::uint32_t k) const {
    const bool pressure = strainor && k % 2 == 1;
    const std::uint8_t sub = pressure ? wire::kPressureSubHeader : wire::kTemperatureFlowSubHeader;
    if (style == ValueStyle::wave) {
        const double phase = 2.0 * std::numbers::pi * static_cast<double>(packet.number % period()) / period();
        const double wave = std::sin(phase + 0.05 * k);
        const double value = pressure ? 14696 + 2000 * wave : strainor ? 1200 + 300 * wave : 2150 + 500 * wave;
        return {sub, to_raw(value)};
    }
    return pressure ? Record{sub, with_noise(second, packet.second, packet, k)}
                    : Record{sub, with_noise(first, packet.first, packet, k)};
}

std::int16_t Readings::with_noise(const Quantity& q, double level, const Packet& packet, std::uint32_t k) const {
    // Triangular noise: the sum of two uniform draws, so small deviations are the common ones.
    const std::uint64_t bits = mix(q.noise_key + packet.noise_key + k);
    const double noise = q.noise * (unit(bits) + unit(bits, true) - 1.0);
    return to_raw((level + noise) * q.scale);
}

// Smooth noise: random knots every so many seconds, joined by smoothstep curves, so the
// value wanders without jumps and never leaves set point +- drift.
double Readings::level(const Quantity& q, double seconds) const {
    auto smooth = [&](double spacing, std::uint64_t layer) {
        const double x = seconds / spacing;
        const double whole = std::floor(x);
        const double f = x - whole;
        const auto i = static_cast<std::uint64_t>(whole);
        const double a = 2.0 * unit(hash(seed, q.stream * 4 + layer, i)) - 1.0;
        const double b = 2.0 * unit(hash(seed, q.stream * 4 + layer, i + 1)) - 1.0;
        const double s = f * f * (3.0 - 2.0 * f);
        return a + (b - a) * s;
    };
    return q.set_point +
           q.drift * (slow_share * smooth(slow_knots_s, 0) + (1.0 - slow_share) * smooth(fast_knots_s, 1));
}

}  // namespace korvel::sim
