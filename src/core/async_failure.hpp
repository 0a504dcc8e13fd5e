#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/core/async_error_code.hpp"

namespace korvel {

// The plain integer handlers and events carry for `code`.
constexpr std::int32_t code_of(AsyncErrorCode code) {
    return static_cast<std::int32_t>(code);
}

// How a run or a link ends: the code and the text its handler or event is given.
struct AsyncFailure {
    std::int32_t code;
    std::string message;
};

// The text of a failure that is none of the library's own (a handler's std::exception,
// memory running out): its own text after "Unexpected System Error: ". Throws
// std::bad_alloc only.
inline std::string unexpected_message(std::string_view what) {
    return "Unexpected System Error: " + std::string(what);
}

// Such a failure as it ends a run or a link: code 999 and unexpected_message().
inline AsyncFailure unexpected_failure(std::string_view what) {
    return {code_of(AsyncErrorCode::UNEXPECTED_SYSTEM_ERR), unexpected_message(what)};
}

}  // namespace korvel
