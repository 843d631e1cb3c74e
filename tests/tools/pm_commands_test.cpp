/*
 * Checks how 16-bit datagram counters tell a start-up status from an ordinary one and a real
 * answer from an old one. The state lives in an object of the caller, so counters must be fed in
 * order and each case begins with a fresh object.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "pm_commands.hpp"

namespace {

using drv::tools::answer_came;
using drv::tools::AnswerProbe;
using drv::tools::CounterRun;
using drv::tools::take_counter;

// The counters of the domain's datagrams, in order, and which of them are start-up statuses.
struct CounterCase {
    const char *name;
    std::vector<std::uint16_t> counters;
    // Indexed by the position in counters, so both lists need the same length.
    std::vector<bool> startUp;
};

// Counters 0 to 2 mark a start-up after a restart such as 8 to 0. From 65534 to 1 is a step of 3
// modulo 65536, hence a wrap, and low counters stay ordinary until the next restart, as at 9 to 0.
TEST(PmCounters, StartUpStatusesOnlyInARunThatHasNotWrapped) {
    const CounterCase cases[] = {
        {"a fresh domain", {0, 1, 2, 3, 4}, {true, true, true, false, false}},
        {"a domain started again", {7, 8, 0, 1, 2, 3}, {false, false, true, true, true, false}},
        {"across the wrap", {65534, 65535, 0, 1, 2, 3}, {false, false, false, false, false, false}},
        {"across the wrap, one lost", {65534, 1, 2}, {false, false, false}},
        {"started again after a wrap",
         {65535, 0, 1, 9, 0, 1},
         {false, false, false, false, true, true}},
    };
    for (const auto &c : cases) {
        CounterRun run;
        for (std::size_t i = 0; i < c.counters.size(); ++i) {
            EXPECT_EQ(take_counter(run, c.counters[i]), c.startUp[i])
                << c.name << ", counter " << c.counters[i] << " at " << i;
        }
    }
}

TEST(PmAnswers, SecondRoundTripClosesAcrossTheWrap) {
    // The first up status opens the probe; the second request goes; a later counter closes it.
    const struct {
        std::uint16_t first, second;
        bool closes;
    } cases[] = {
        {10, 11, true}, {65535, 0, true}, {65535, 3, true}, {11, 10, false}, {5, 5, false}};
    for (const auto &c : cases) {
        AnswerProbe p;
        EXPECT_FALSE(answer_came(p, 1, c.first, false));
        p.requestDue = false; // the second request has gone
        // The second counter must be ahead modulo 65536: 65535 to 3 is four ahead, 11 to 10 is one
        // behind.
        EXPECT_EQ(answer_came(p, 1, c.second, false), c.closes) << c.first << " then " << c.second;
    }
    AnswerProbe p;
    EXPECT_FALSE(answer_came(p, 1, 2, true)) << "a start-up status opens nothing";
    EXPECT_FALSE(p.firstCame);
    EXPECT_FALSE(answer_came(p, 0, 9, false)) << "a down status is no answer";
    EXPECT_FALSE(p.firstCame);
}

} // namespace
