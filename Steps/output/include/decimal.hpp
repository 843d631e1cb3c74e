// Decimal numbers read from text (environment variables, files of the kernel).
//
// Parse_Decimal(text, value, ends): true, with *value set, where `text` starts with a digit and
// is a whole unsigned decimal number that fits 64 bits, followed by the text's end or by one of
// the characters of `ends` (none by default: the number must be the whole text). False for a
// null text, a sign, a space before the number, any other character after it or a number too
// large, and *value is then left as it was.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

inline bool Parse_Decimal(const char *text, std::uint64_t *value, const char *ends = "") {
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || (*end != '\0' && std::strchr(ends, *end) == nullptr)) {
        return false;
    }
    *value = parsed;
    return true;
}
