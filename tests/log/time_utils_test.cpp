/*
 * Checks the time helpers by value: adding, subtracting and comparing pairs of seconds and
 * nanoseconds, the clock resolutions, and the readings taken from a scripted clock. The arithmetic
 * tests run through tables, with a trace that names the operands of a failing row. The clock tests
 * set the fake clock first, call the readers, then look at the values handed back and at the lines
 * left in the recording log. Clock and log keep their state between calls, so the failure test
 * sets and clears them again in each round.
 */
#include <gtest/gtest.h>

#include <string>

#include "ECOA_time_utils.hpp"
#include "doubles/fake_clock.hpp"
#include "doubles/recording_log.hpp"

namespace {

// Largest 32-bit count of seconds; one more second wraps it to 0, which the wrap rows rely on.
constexpr ECOA__uint32 MAX_SECONDS = 4294967295u;

struct TimeCase {
    Time_Type one;
    Time_Type two;
    Time_Type expected;
};

std::string describe(const Time_Type &t) {
    return std::to_string(t.Seconds) + " s " + std::to_string(t.Nanoseconds) + " ns";
}

// The same rule serves both subtractions; every row runs through each of them.
TEST(TimeUtilsArithmetic, SubtractionBorrowsAndWraps) {
    // A second is borrowed when the second operand has more nanoseconds: {5, 0} - {3, 1} gives 0 -
    // 1 + 1000000000 = 999999999 ns and 5 - 3 - 1 = 1 s. A negative result is not clamped but
    // wraps modulo 2^32, so {0, 0} - {0, 1} ends at MAX_SECONDS.
    constexpr TimeCase cases[] = {
        {{5, 0}, {3, 1}, {1, 999999999}},          {{7, 500}, {7, 500}, {0, 0}},
        {{1, 0}, {2, 0}, {MAX_SECONDS, 0}},        {{0, 0}, {0, 1}, {MAX_SECONDS, 999999999}},
        {{10, 999999999}, {4, 0}, {6, 999999999}}, {{0, 0}, {MAX_SECONDS, 999999999}, {0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(describe(c.one) + " - " + describe(c.two));
        const Time_Type apos = ECOA__APOS__subtractTimes(c.one, c.two);
        EXPECT_EQ(apos.Seconds, c.expected.Seconds);
        EXPECT_EQ(apos.Nanoseconds, c.expected.Nanoseconds);

        const ECOA__duration ecoa =
            ECOA_subtractTimes(ECOA__global_time{c.one.Seconds, c.one.Nanoseconds},
                               ECOA__global_time{c.two.Seconds, c.two.Nanoseconds});
        EXPECT_EQ(ecoa.seconds, c.expected.Seconds);
        EXPECT_EQ(ecoa.nanoseconds, c.expected.Nanoseconds);
    }
}

TEST(TimeUtilsArithmetic, AdditionCarriesAndWraps) {
    // In the last row 999999999 + 999999999 = 1999999998 ns, so one second is carried, 999999998
    // ns stay and the seconds are 3 + 4 + 1 = 8. A sum of exactly 1000000000 ns carries too, and
    // the carry alone can wrap the seconds.
    constexpr TimeCase cases[] = {
        {{1, 999999999}, {2, 1}, {4, 0}},   {{1, 999999999}, {2, 0}, {3, 999999999}},
        {{MAX_SECONDS, 0}, {1, 0}, {0, 0}}, {{MAX_SECONDS, 999999999}, {0, 1}, {0, 0}},
        {{0, 0}, {0, 0}, {0, 0}},           {{3, 999999999}, {4, 999999999}, {8, 999999998}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(describe(c.one) + " + " + describe(c.two));
        const Time_Type sum = ECOA__APOS__addTimes(c.one, c.two);
        EXPECT_EQ(sum.Seconds, c.expected.Seconds);
        EXPECT_EQ(sum.Nanoseconds, c.expected.Nanoseconds);
    }
}

TEST(TimeUtilsArithmetic, MoreThanComparesSecondsThenNanoseconds) {
    struct Case {
        Time_Type one;
        Time_Type two;
        ECOA__boolean8 expected;
    };
    // Strictly more: equal times give 0. The last row needs an unsigned comparison, since
    // MAX_SECONDS read as a signed 32-bit number would be -1.
    constexpr Case cases[] = {
        {{1, 5}, {1, 5}, 0},         {{1, 5}, {1, 4}, 1},
        {{1, 4}, {1, 5}, 0},         {{0, 999999999}, {1, 0}, 0},
        {{1, 0}, {0, 999999999}, 1}, {{MAX_SECONDS, 0}, {2147483647u, 999999999}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(describe(c.one) + " > " + describe(c.two));
        EXPECT_EQ(ECOA__APOS__Time_More_Than(c.one, c.two), c.expected);
    }
}

TEST(TimeUtilsClocks, ResolutionsAreOneMicrosecond) {
    using Reader = void (*)(ECOA__duration *);
    for (Reader read : {ECOA_get_relative_local_time_resolution, ECOA_get_UTC_time_resolution,
                        ECOA_get_absolute_system_time_resolution}) {
        // Starting at 77 shows up a field that a reader leaves unwritten, the zero seconds
        // included.
        ECOA__duration resolution{77, 77};
        read(&resolution);
        EXPECT_EQ(resolution.seconds, 0u);
        EXPECT_EQ(resolution.nanoseconds, 1000u);
    }
}

TEST(TimeUtilsClocks, ReadingsCopyTheClockAndLogNothing) {
    fake_clock::set(Time_Type{1700000000u, 123456789u});
    ECOA__hr_time relative{};
    ECOA__global_time absolute{}, utc{}, stamp{};
    ECOA_get_relative_local_time(&relative);
    EXPECT_EQ(ECOA_get_absolute_system_time(&absolute), ECOA__return_status_OK);
    EXPECT_EQ(ECOA_get_UTC_time(&utc), ECOA__return_status_OK);
    EXPECT_EQ(ECOA_setTimestamp(&stamp), ECOA__return_status_OK);

    EXPECT_EQ(relative.seconds, 1700000000u);
    EXPECT_EQ(relative.nanoseconds, 123456789u);
    EXPECT_EQ(absolute.seconds, 1700000000u);
    EXPECT_EQ(absolute.nanoseconds, 123456789u);
    EXPECT_EQ(utc.seconds, absolute.seconds);
    EXPECT_EQ(utc.nanoseconds, absolute.nanoseconds);
    EXPECT_EQ(stamp.seconds, 1700000000u);
    EXPECT_EQ(stamp.nanoseconds, 123456789u);
    EXPECT_TRUE(recording_log::lines().empty());
}

TEST(TimeUtilsClocks, ClockFailuresGiveZeroTimeAndTheirLines) {
    for (Time_Status_Type status : {Time_Resource_Not_Available, Invalid_Time_Param}) {
        const std::string code = std::to_string(static_cast<int>(status));
        SCOPED_TRACE(code);
        // Three outcomes can be told apart below: 42 and 43 would mean that the clock was copied,
        // 9 that nothing was written, and 0 that the result was cleared.
        fake_clock::set(Time_Type{42, 43});
        fake_clock::set_status(status);
        recording_log::clear();

        ECOA__hr_time relative{9, 9};
        ECOA_get_relative_local_time(&relative);
        EXPECT_EQ(relative.seconds, 0u);
        EXPECT_EQ(relative.nanoseconds, 0u);

        ECOA__global_time absolute{9, 9}, utc{9, 9}, stamp{9, 9};
        EXPECT_EQ(ECOA_get_absolute_system_time(&absolute), ECOA__return_status_NO_DATA);
        EXPECT_EQ(ECOA_get_UTC_time(&utc), ECOA__return_status_NO_DATA);
        EXPECT_EQ(ECOA_setTimestamp(&stamp), ECOA__return_status_NO_DATA);
        for (const auto &t : {absolute, utc, stamp}) {
            EXPECT_EQ(t.seconds, 0u);
            EXPECT_EQ(t.nanoseconds, 0u);
        }

        // The time-stamp fails silently; the other readings each log one generic line.
        const auto lines = recording_log::lines();
        // Asserted before the loop, which uses the number of lines to index the three expected
        // texts. The UTC reading logs the same words as the absolute one, hence two equal lines.
        ASSERT_EQ(lines.size(), 3u);
        const std::string expected[] = {"Get relative time failed, " + code + "\n",
                                        "Get absolute system time failed, " + code + "\n",
                                        "Get absolute system time failed, " + code + "\n"};
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].tag, "GENERIC");
            EXPECT_EQ(lines[i].text, expected[i]);
            EXPECT_EQ(lines[i].level, LOG_LEVEL_CONTAINER_LEVEL_1);
        }
    }
}

} // namespace
