// Time arithmetic at its edges: deadlines across a second's end, durations of either sign and
// at their limits, what is left until a deadline, the nanoseconds of a record.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "osl004_apos_types.hpp"
#include "time_units.hpp"

namespace {

// Does not normalise: the nanoseconds go in as given, so the tables below must keep them within 0
// to 999999999 themselves.
timespec at(time_t seconds, long nanoseconds) {
    timespec t{};
    t.tv_sec = seconds;
    t.tv_nsec = nanoseconds;
    return t;
}

struct Deadline {
    timespec from;
    std::int64_t ns;
    timespec expected;
};

TEST(TimeUnits, DeadlinesAfterAReadingStayNormalised) {
    // A negative duration has to borrow from the seconds: 10 s 100 ns less 1000000101 ns is
    // 8999999999 ns, so 8 s 999999999 ns, never a negative nanosecond field.
    const Deadline cases[] = {
        {at(10, 0), 0, at(10, 0)},
        {at(10, 999999999), 1, at(11, 0)},
        {at(10, 500000000), 500000000, at(11, 0)},
        {at(10, 500000000), 1499999999, at(11, 999999999)},
        {at(10, 999999999), 999999999, at(11, 999999998)},
        {at(10, 0), -1, at(9, 999999999)},
        {at(10, 100), -1000000101, at(8, 999999999)},
        {at(10, 0), -10000000000, at(0, 0)},
        // A time-out of the largest record: 2^32 - 1 seconds and as many nanoseconds.
        {at(1700000000, 999999999), 4294967295LL * 1000000000LL + 4294967295LL,
         at(1700000000 + 4294967295LL + 4 + 1, 294967294)},
    };
    for (const Deadline &c : cases) {
        const timespec got = Timespec_After_Ns(c.from, c.ns);
        // Seconds and nanoseconds are compared separately, so a result of 10 s 1000000000 ns fails
        // where 11 s 0 ns is expected, though both name the same instant.
        EXPECT_EQ(got.tv_sec, c.expected.tv_sec)
            << c.from.tv_sec << "." << c.from.tv_nsec << " + " << c.ns;
        EXPECT_EQ(got.tv_nsec, c.expected.tv_nsec)
            << c.from.tv_sec << "." << c.from.tv_nsec << " + " << c.ns;
    }
    // The carry again, from milliseconds: 3.9 s + 1.25 s = 5.15 s.
    const timespec inMs = Timespec_After_Ms(at(3, 900000000), 1250);
    EXPECT_EQ(inMs.tv_sec, 5);
    EXPECT_EQ(inMs.tv_nsec, 150000000);
}

struct Left {
    timespec now;
    timespec deadline;
    std::int64_t ms;
};

TEST(TimeUnits, MillisecondsUntilADeadlineAndOfAReading) {
    // The expected values are differences of readings each cut to whole milliseconds. From 5 s
    // 999999 ns to 6 s is 6000 - 5000 = 1000, although slightly over 999 ms really remain; a
    // deadline already passed gives a negative count.
    const Left cases[] = {
        {at(5, 0), at(5, 0), 0},
        {at(5, 999999), at(6, 0), 1000},
        {at(5, 999000000), at(6, 1000000), 2},
        {at(6, 0), at(5, 999999), -1000},
        {at(6, 500000), at(6, 0), 0},
        {at(0, 0), at(4294967296LL, 0), 4294967296000LL},
    };
    for (const Left &c : cases) {
        EXPECT_EQ(Timespec_Ms_Until(c.now, c.deadline), c.ms)
            << c.now.tv_sec << "." << c.now.tv_nsec << " to " << c.deadline.tv_sec << "."
            << c.deadline.tv_nsec;
    }
    // Cut, not rounded: 345999999 ns counts as 345 ms.
    EXPECT_EQ(Timespec_Ms(at(12, 345999999)), 12345);
    EXPECT_EQ(Timespec_Ns(at(12, 345999999)), 12345999999LL);
    // A 64-bit reading past the 32-bit seconds' end.
    EXPECT_EQ(Timespec_Ms(at(4294967296LL, 1000000)), 4294967296001LL);
}

TEST(TimeUnits, NanosecondsOfARecordAtItsLimits) {
    struct Record {
        Time_Type time;
        std::int64_t ns;
    };
    // A record's nanoseconds may exceed one second and still count in full. The last sum,
    // 4294967295999999999, fits a signed 64-bit integer but would wrap if the seconds were
    // multiplied in 32 bits.
    const Record cases[] = {
        {{0, 0}, 0},
        {{1, 999999999}, 1999999999},
        {{0, 4294967295u}, 4294967295LL},
        {{4294967295u, 999999999}, 4294967295LL * 1000000000LL + 999999999},
    };
    for (const Record &c : cases) {
        EXPECT_EQ(Time_Record_Ns(c.time), c.ns) << c.time.Seconds << "." << c.time.Nanoseconds;
    }
}

} // namespace
