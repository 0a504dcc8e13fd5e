#pragma once

#include <cstdint>

namespace korvel {

// Codes the listener passes to on_warning / on_fatal (as plain integers).
enum class AsyncErrorCode : std::int32_t {
    TIMEOUT_OR_INACTIVITY = 100,
    SOCKET_FAILURE = 101,
    LIBRARY_FATAL = 200,
    UNEXPECTED_SYSTEM_ERR = 999,
};

}  // namespace korvel
