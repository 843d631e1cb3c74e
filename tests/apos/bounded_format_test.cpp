// What a fixed buffer holds after a format: the text whole, cut one short of the buffer, or
// nothing after a failed format.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "bounded_format.hpp"

namespace {

// size is what the format is told, which may be less than the real buffer; held is the text
// expected to remain.
struct Case {
    const char *text;
    std::size_t size;
    const char *held;
};

TEST(BoundedFormat, HoldsTheTextOrItsCutStart) {
    const Case cases[] = {
        {"", 8, ""},
        {"abc", 8, "abc"},
        {"abcdefg", 8, "abcdefg"},
        {"abcdefgh", 8, "abcdefg"},
        {"abcdefghijk", 8, "abcdefg"},
        {"abc", 1, ""},
        {"abc", 2, "a"},
    };
    for (const Case &c : cases) {
        // Larger than the largest size in the table, so the cut comes from c.size alone.
        char buffer[16];
        const int wanted = std::snprintf(buffer, c.size, "%s", c.text);
        // snprintf returns the length it wanted, not what it stored: "abcdefgh" in 8 gives 8, of
        // which 7 characters and the terminator fit.
        const std::size_t length = Bounded_Length(wanted, c.size);
        EXPECT_EQ(std::string(buffer, length), c.held) << c.text << " in " << c.size;
        EXPECT_EQ(buffer[length], '\0') << c.text << " in " << c.size;
    }
}

TEST(BoundedFormat, AFailedFormatHoldsNothingAndTheLimitsHold) {
    struct Limit {
        int wanted;
        std::size_t size;
        std::size_t held;
    };
    // Negative results stand for a failed format and give 0. Otherwise the smaller of wanted and
    // size - 1 holds: 99 fits in 100, while 100 is cut to 99.
    const Limit limits[] = {{-1, 100, 0},
                            {INT_MIN, 100, 0},
                            {INT_MAX, 256, 255},
                            {99, 100, 99},
                            {100, 100, 99},
                            {0, 1, 0},
                            {INT_MAX, SIZE_MAX, static_cast<std::size_t>(INT_MAX)}};
    for (const Limit &l : limits) {
        EXPECT_EQ(Bounded_Length(l.wanted, l.size), l.held) << l.wanted << " in " << l.size;
    }
}

} // namespace
