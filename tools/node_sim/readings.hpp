#pragma once

#include <cstdint>

#include "options.hpp"
#include "script.hpp"

namespace korvel::sim {

// The values a node reports, as a pure function of the packet number, so every
// connection streams the same series and a run can be reproduced from its options.
//
// Sensor values: each quantity sits at a set point, drifts slowly (smooth noise over
// the packet's nominal time, number / rate, at two scales: minutes and tens of
// seconds) and carries small per-reading noise; seeded by --seed (default --id).
// Vessira: temperature. Strainor: flow (even records) and pressure (odd records).
// Wave values: a sine over packet numbers with a period of 360 packets.
class Readings {
public:
    explicit Readings(const Options& options);

    // What every record of one packet shares: the drifted levels, worked out once.
    struct Packet {
        std::uint64_t number;
        std::uint64_t noise_key;  // the packet's part of each record's noise
        double first;             // temperature or flow, before noise
        double second;            // pressure, before noise
    };
    Packet packet(std::uint64_t number) const;

    // Record `k` of that packet.
    Record record(const Packet& packet, std::uint32_t k) const;

    // True when packet n and n + period() hold the same values, so frames can be reused.
    bool periodic() const { return style == ValueStyle::wave; }
    static constexpr std::uint64_t period() { return 360; }

    // The default set point of the model's first quantity for identifier `id`:
    // 18.00-25.99 °C (vessira) or 8.00-15.99 L/min (strainor).
    static double default_set_point(std::uint8_t device_code, std::uint64_t id);

private:
    // A sensor quantity: where it sits, how far it drifts, how noisy a reading is.
    struct Quantity {
        double set_point;
        double drift;             // largest excursion of the slow drift, in the quantity's unit
        double noise;             // largest excursion of one reading's noise
        double scale;             // raw units per unit
        std::uint64_t stream;     // separates the random series of the quantities
        std::uint64_t noise_key;  // the quantity's part of each reading's noise
    };

    double level(const Quantity& q, double seconds) const;  // set point plus drift
    std::int16_t with_noise(const Quantity& q, double level, const Packet& packet, std::uint32_t k) const;

    ValueStyle style;
    bool strainor;
    double rate;
    std::uint64_t seed;
    Quantity first;   // temperature or flow
    Quantity second;  // pressure
};

}  // namespace korvel::sim
