// A log text for the container's log calls, made from a C string: cut to what an ECOA__log
// holds.
#pragma once

#include <algorithm>
#include <cstring>

#include "ECOA.hpp"

inline ECOA__log log_text(const char *text) {
    ECOA__log log{};
    const std::size_t n = std::min(std::strlen(text), sizeof log.data);
    std::memcpy(log.data, text, n);
    log.current_size = static_cast<ECOA__uint32>(n);
    return log;
}
