#pragma once

#include <array>
#include <string>

namespace korvel {

// The shortest decimal that reads back as a finite, non-zero `x`: its digits, and where
// the point goes (x = 0.DIGITS * 10^point), as Python's repr finds them.
struct ShortestDecimal {
    std::array<char, 32> digits{};
    int count = 0;
    int point = 0;
    bool negative = false;
};

ShortestDecimal shortest_decimal(double x);

// Appends repr(x), Python's text for a float, for a finite `x` (a JSON number, a field
// of line protocol). Not finite: "nan", "inf" or "-inf", as repr writes them.
void append_repr(std::string& out, double x);

// Appends `x` as printf's "%.*f" (and Python's f"{x:.Nf}") writes it, 0 <= digits <= 17;
// "nan", "inf" or "-inf" when not finite.
void append_fixed(std::string& out, double x, int digits);

}  // namespace korvel
