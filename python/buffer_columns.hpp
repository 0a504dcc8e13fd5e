#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace korvel::python {

// A column as a flat copy: what a ReadingBatch, an array.array or numpy hand over.
// Throws TypeError for a buffer of more than one dimension or of other items (float64
// for a float column; int16, int32 or int64 for an integer one).
template <typename T>
std::vector<T> column_of(const pybind11::buffer& buffer, const char* name) {
    const pybind11::buffer_info info = buffer.request();
    if (info.ndim != 1) {
        throw pybind11::type_error(std::string(name) + ": expected a one-dimensional buffer");
    }
    std::vector<T> out(static_cast<std::size_t>(info.shape[0]));
    const auto* base = static_cast<const char*>(info.ptr);
    const char kind = info.format.empty() ? '?' : info.format.back();
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char* item = base + static_cast<pybind11::ssize_t>(i) * info.strides[0];
        if constexpr (std::is_floating_point_v<T>) {
            if (kind != 'd' || info.itemsize != 8) {
                throw pybind11::type_error(std::string(name) + ": expected float64 items");
            }
            std::memcpy(&out[i], item, sizeof(double));
        } else {
            std::int64_t value = 0;
            if (kind == 'h' && info.itemsize == 2) {
                std::int16_t v;
                std::memcpy(&v, item, 2);
                value = v;
            } else if (kind == 'i' && info.itemsize == 4) {
                std::int32_t v;
                std::memcpy(&v, item, 4);
                value = v;
            } else if ((kind == 'q' || kind == 'l') && info.itemsize == 8) {
                std::memcpy(&value, item, 8);
            } else {
                throw pybind11::type_error(std::string(name) + ": expected signed integer items");
            }
            out[i] = value;
        }
    }
    return out;
}

}  // namespace korvel::python
