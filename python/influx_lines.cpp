#include "influx_lines.hpp"

#include <pybind11/stl.h>

#include "buffer_columns.hpp"
#include "korvel/core/number_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace py = pybind11;

namespace korvel::python {
namespace {

__int128 power_of_ten(int n) {
    __int128 out = 1;
    for (int i = 0; i < n; ++i) {
        out *= 10;
    }
    return out;
}

// nanoseconds(seconds) // 10^cut: rounded half to even from the shortest decimal of the
// time, then down. Throws ValueError for a time beyond what 128 bits hold.
__int128 stamp(double seconds, int cut) {
    if (!std::isfinite(seconds)) {
        throw py::value_error("a reading's time is not finite");
    }
    if (seconds == 0.0) {
        return 0;
    }
    const ShortestDecimal s = shortest_decimal(seconds);
    __int128 digits = 0;
    for (int i = 0; i < s.count; ++i) {
        digits = digits * 10 + (s.digits[static_cast<std::size_t>(i)] - '0');
    }
    const int exponent = s.point - s.count + 9;  // ns = digits * 10^exponent
    __int128 ns = 0;
    if (exponent >= 0) {
        if (exponent > 20) {
            throw py::value_error("a reading's time is too far from 1970");
        }
        ns = digits * power_of_ten(exponent);
    } else if (-exponent <= 36) {
        const __int128 unit = power_of_ten(-exponent);
        ns = digits / unit;
        const __int128 rest = digits % unit;
        if (rest * 2 > unit || (rest * 2 == unit && ns % 2 == 1)) {
            ++ns;
        }
    }
    if (s.negative) {
        ns = -ns;
    }
    if (cut == 0) {
        return ns;
    }
    const __int128 unit = power_of_ten(cut);
    return ns >= 0 ? ns / unit : -((-ns + unit - 1) / unit);
}

void append_integer(std::string& out, __int128 value) {
    constexpr __int128 small = static_cast<__int128>(1) << 62;
    if (-small < value && value < small) {  // always, in this age: 64-bit arithmetic, without a library call per digit
        std::array<char, 24> text{};
        const auto written = std::to_chars(text.data(), text.data() + text.size(), static_cast<std::int64_t>(value));
        out.append(text.data(), written.ptr);
        return;
    }
    std::array<char, 48> text{};
    std::size_t at = text.size();
    const bool negative = value < 0;
    unsigned __int128 magnitude =
        negative ? static_cast<unsigned __int128>(-value) : static_cast<unsigned __int128>(value);
    do {
        text[--at] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) {
        text[--at] = '-';
    }
    out.append(text.data() + at, text.size() - at);
}

struct Rows {
    std::vector<double> time;
    std::vector<std::int64_t> source;
    std::vector<std::int64_t> key;
    std::vector<double> value;
};

constexpr std::int64_t none = std::numeric_limits<std::int64_t>::min();

// A line per packet: consecutive rows of one source and time with no key twice; values
// that are not finite left out, and a packet left with none has no line. `latest` holds
// each source's latest stamp (`none` before its first) and is kept up to date: a packet
// stamped no later than that is stamped a unit after it, so that no two of a source are
// one point where they go.
std::string format_lines(const Rows& rows, const std::vector<std::string>& heads,
                         const std::vector<std::string>& fields, int cut, std::int64_t* latest) {
    // Room for every row on a line of its own, so that the text is never moved: pages of
    // it never written are never touched either.
    std::size_t longest = 0;
    for (const std::string& head : heads) {
        longest = std::max(longest, head.size());
    }
    for (const std::string& field : fields) {
        longest = std::max(longest, field.size());
    }
    std::string out;
    out.reserve(rows.time.size() * (longest * 2 + 64));
    std::vector<std::size_t> seen(fields.size(), 0);  // key -> the packet (from 1) it was last seen in
    std::size_t packet = 0;
    std::int64_t last_source = -1;
    double last_time = 0.0;
    bool open = false;  // the packet has a line begun
    auto end_packet = [&] {
        if (!open) {
            return;
        }
        __int128 at = stamp(last_time, cut);
        std::int64_t& previous = latest[last_source];
        if (previous != none && at <= previous) {
            at = static_cast<__int128>(previous) + 1;
        }
        if (at > none && at <= std::numeric_limits<std::int64_t>::max()) {
            previous = static_cast<std::int64_t>(at);
        }
        out += ' ';
        append_integer(out, at);
        out += '\n';
        open = false;
    };
    for (std::size_t row = 0; row < rows.time.size(); ++row) {
        const std::int64_t source = rows.source[row];
        const std::int64_t key = rows.key[row];
        const double time = rows.time[row];
        if (source < 0 || static_cast<std::size_t>(source) >= heads.size() || key < 0 ||
            static_cast<std::size_t>(key) >= fields.size()) {
            throw py::index_error("a row's source or key is not among the block's");
        }
        const bool same = packet != 0 && source == last_source && time == last_time;
        if (!same || seen[static_cast<std::size_t>(key)] == packet) {
            end_packet();
            ++packet;
            last_source = source;
            last_time = time;
        }
        seen[static_cast<std::size_t>(key)] = packet;
        const double value = rows.value[row];
        if (!std::isfinite(value)) {
            continue;
        }
        if (open) {
            out += ',';
        } else {
            out += heads[static_cast<std::size_t>(source)];
            out += ' ';
            open = true;
        }
        out += fields[static_cast<std::size_t>(key)];
        append_repr(out, value);
    }
    end_packet();
    return out;
}

}  // namespace

void bind_influx_lines(py::module_& m) {
    m.def(
        "_influx_lines",
        [](const py::buffer& time, const py::buffer& source, const py::buffer& key, const py::buffer& value,
           const std::vector<std::string>& heads, const std::vector<std::string>& fields, int cut,
           const py::buffer& latest) {
            Rows rows{column_of<double>(time, "time"), column_of<std::int64_t>(source, "source"),
                      column_of<std::int64_t>(key, "key"), column_of<double>(value, "value")};
            if (rows.source.size() != rows.time.size() || rows.key.size() != rows.time.size() ||
                rows.value.size() != rows.time.size()) {
                throw py::value_error("the columns differ in length");
            }
            if (cut < 0 || cut > 9) {
                throw py::value_error("cut must be 0 to 9 digits");
            }
            const py::buffer_info stamps = latest.request(true);
            const char kind = stamps.format.empty() ? '?' : stamps.format.back();
            if (stamps.ndim != 1 || stamps.itemsize != 8 || (kind != 'q' && kind != 'l') || stamps.strides[0] != 8 ||
                static_cast<std::size_t>(stamps.shape[0]) != heads.size()) {
                throw py::type_error("latest: expected a writable int64 array, an item per head");
            }
            std::string out;
            {
                py::gil_scoped_release unlocked;
                out = format_lines(rows, heads, fields, cut, static_cast<std::int64_t*>(stamps.ptr));
            }
            return py::bytes(out);
        },
        py::arg("time"), py::arg("source"), py::arg("key"), py::arg("value"), py::arg("heads"), py::arg("fields"),
        py::arg("cut"), py::arg("latest"),
        "The rows as line protocol (korvel.outputs.influx_lines does the rest of it; not a public API).");
}

}  // namespace korvel::python
