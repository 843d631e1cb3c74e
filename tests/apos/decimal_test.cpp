// The decimal parser at its limits: what it takes, where the number may end, what it refuses.
#include <gtest/gtest.h>

#include <cstdint>

#include "decimal.hpp"

namespace {

struct Case {
    const char *text;
    const char *ends;
    bool parsed;
    std::uint64_t value; // as read, or as it was (7) where refused
};

TEST(Decimal, TakesWholeNumbersAndRefusesTheRest) {
    const Case cases[] = {
        {"0", "", true, 0},
        {"42", "", true, 42},
        {"18446744073709551615", "", true, UINT64_MAX},
        {"18446744073709551616", "", false, 7},
        {"99999999999999999999999", "\n", false, 7},
        {"4294967296", "", true, 4294967296u},
        {"", "", false, 7},
        {"-1", "", false, 7},
        {"+1", "", false, 7},
        {" 1", " ", false, 7},
        {"12x", "", false, 7},
        {"12 ", "", false, 7},
        {"12\n", "", false, 7},
        {"12\n", "\n ", true, 12},
        {"12 34", "\n ", true, 12},
        {"12\t", "\n ", false, 7},
        {"max\n", "\n ", false, 7},
    };
    for (const Case &c : cases) {
        std::uint64_t value = 7;
        EXPECT_EQ(Parse_Decimal(c.text, &value, c.ends), c.parsed) << '"' << c.text << '"';
        EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    }
    std::uint64_t value = 7;
    EXPECT_FALSE(Parse_Decimal(nullptr, &value));
    EXPECT_EQ(value, 7u);
}

} // namespace
