// The length rule of a text formatted into a fixed buffer.
//
// snprintf and vsnprintf return the length the whole text wanted, or a negative value when the
// format failed; a buffer of `size` characters (at least 1) holds at most size - 1 of it and its
// terminator. Bounded_Length(wanted, size) is what the buffer then holds: 0 after a failed
// format, `wanted` when it fits, size - 1 when the text was cut. A caller that must know whether
// the text was cut compares `wanted` with `size` itself.
#pragma once

#include <cstddef>

constexpr std::size_t Bounded_Length(int wanted, std::size_t size) {
    if (wanted < 0) {
        return 0;
    }
    const auto length = static_cast<std::size_t>(wanted);
    return length < size ? length : size - 1;
}
