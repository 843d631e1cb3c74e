// The bytes held by all partial messages together stay within PARTIAL_MESSAGE_BUDGET: an
// accepted BEGIN that would go over it discards the partial messages that have waited longest
// since their last accepted fragment, each with a line of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "doubles/failing_malloc.hpp"
#include "doubles/recording_log.hpp"
#include "eli_build.hpp"
#include "reassemble.hpp"
#include "pdDrovane_ELI_Report.hpp"

namespace {

// The platform's reports and the full budget, as the program starts them.
[[maybe_unused]] const bool kStarted = [] {
    pdDrovane_ELI_Report__Use();
    Set_Partial_Message_Budget(PARTIAL_MESSAGE_BUDGET);
    return true;
}();

// The builders of the shared ELI builder, by their own names.
using namespace drv::eli_build;

constexpr std::uint32_t kFull = PAYLOAD_SIZE;
constexpr std::uint32_t kLargest = 5 * kFull; // the largest message a BEGIN may announce
constexpr std::uint32_t kTwo = 2 * kFull;

struct Sender {
    unsigned char plid;
    unsigned char chid;
};

// The k-th sender of a run, spread over both ids.
Sender sender(unsigned k) {
    return {static_cast<unsigned char>(k % 16), static_cast<unsigned char>(k / 16)};
}

std::string discarded(Sender s) {
    char line[255];
    std::snprintf(line, sizeof line,
                  "reassemble ERROR - partial messages over their budget, discarded the one "
                  "waiting longest (platform %u channel %u)\n",
                  static_cast<unsigned>(s.plid), static_cast<unsigned>(s.chid));
    return line;
}

struct Outcome {
    std::optional<Bytes> message;
    std::vector<std::string> lines;
};

Outcome feed(const Bytes &d) {
    recording_log::clear();
    unsigned char *out = nullptr;
    std::uint32_t outSize = 0;
    reassemble(d.data(), static_cast<std::uint32_t>(d.size()), &out, &outSize);
    Outcome o;
    o.lines = recording_log::texts();
    if (out != nullptr) {
        o.message = Bytes(out, out + outSize);
        Release_Assembled_Message(out);
    }
    return o;
}

Bytes begin_of(std::uint32_t messageSize, Sender s) {
    return begin_announcing(messageSize - ELI_HEADER_SIZE, s.plid, s.chid);
}

Bytes middle_of(Sender s) {
    return datagram(FRAGMENT_MIDDLE, s.plid, s.chid, Bytes(kFull, 0x4D));
}

// Starts `count` partial messages of `size` bytes, senders 0 to count - 1, none refused.
void start_partials(unsigned count, std::uint32_t size) {
    for (unsigned k = 0; k < count; ++k) {
        ASSERT_EQ(feed(begin_of(size, sender(k))).lines, std::vector<std::string>{}) << k;
    }
}

// The slot holds no partial message: a MIDDLE to it is refused as coming before any BEGIN.
bool is_empty(Sender s) {
    return feed(middle_of(s)).lines ==
           std::vector<std::string>{"reassemble ERROR - MIDDLE received before BEGIN\n"};
}

TEST(ReassembleBudget, SixteenMebibytesInOnePlace) {
    EXPECT_EQ(PARTIAL_MESSAGE_BUDGET, 16u * 1024u * 1024u);
}

// As many of the largest partial messages as fit; the next BEGIN discards the one that has
// waited longest, and only that one.
TEST(ReassembleBudget, FullBudgetDiscardsTheLongestWaitingFirst) {
    constexpr unsigned fit = PARTIAL_MESSAGE_BUDGET / kLargest;
    static_assert(fit == 51);
    start_partials(fit, kLargest);
    EXPECT_EQ(feed(begin_of(kLargest, sender(fit))).lines,
              std::vector<std::string>{discarded(sender(0))});
    EXPECT_EQ(feed(begin_of(kLargest, sender(fit + 1))).lines,
              std::vector<std::string>{discarded(sender(1))});
    EXPECT_TRUE(is_empty(sender(0)));
    EXPECT_TRUE(is_empty(sender(1)));
    // The others keep their messages: a MIDDLE is appended without a line.
    EXPECT_TRUE(feed(middle_of(sender(2))).lines.empty());
    EXPECT_TRUE(feed(middle_of(sender(fit + 1))).lines.empty());
}

// The order is that of the last accepted fragment: a MIDDLE puts its sender last in line, and
// a refused fragment does not.
TEST(ReassembleBudget, AnAcceptedFragmentPutsItsSenderLastInLine) {
    constexpr unsigned fit = PARTIAL_MESSAGE_BUDGET / kLargest;
    start_partials(fit, kLargest);
    ASSERT_TRUE(feed(middle_of(sender(0))).lines.empty());
    ASSERT_EQ(feed(datagram(FRAGMENT_MIDDLE, sender(1).plid, sender(1).chid, Bytes(10))).lines,
              std::vector<std::string>{
                  "reassemble ERROR - received a MIDDLE message not of full size (65503)\n"});
    EXPECT_EQ(feed(begin_of(kLargest, sender(fit))).lines,
              std::vector<std::string>{discarded(sender(1))});
    EXPECT_EQ(feed(begin_of(kLargest, sender(fit + 1))).lines,
              std::vector<std::string>{discarded(sender(2))});
    EXPECT_TRUE(feed(middle_of(sender(0))).lines.empty()) << "sender 0 kept its message";
}

// One BEGIN may need several smaller partial messages to go, oldest first, a line for each; a
// message completed or abandoned in between gives its bytes back and is not counted again.
TEST(ReassembleBudget, OneBeginDiscardsAsManyAsItNeedsOldestFirst) {
    constexpr unsigned fit = PARTIAL_MESSAGE_BUDGET / kTwo;
    static_assert(fit == 128 && fit * kTwo + kLargest - PARTIAL_MESSAGE_BUDGET > 2 * kTwo);
    start_partials(fit, kTwo);
    EXPECT_EQ(feed(begin_of(kLargest, sender(fit))).lines,
              (std::vector<std::string>{discarded(sender(0)), discarded(sender(1)),
                                        discarded(sender(2))}));

    // Sender 3 finishes its message, sender 4 sends one of a single fragment instead: their
    // bytes are free again, so the next largest BEGIN fits without a discard, and the one after
    // it discards the next three in line, not senders 3 and 4 again.
    const Outcome done =
        feed(datagram(FRAGMENT_END, sender(3).plid, sender(3).chid, Bytes(kTwo - kFull, 0x45)));
    ASSERT_TRUE(done.message.has_value());
    EXPECT_EQ(done.message->size(), kTwo);
    const Outcome single =
        feed(datagram(FRAGMENT_BEGIN_END, sender(4).plid, sender(4).chid, patterned_message(8)));
    ASSERT_TRUE(single.message.has_value());
    EXPECT_EQ(single.lines, std::vector<std::string>{"reassemble ERROR - received a 2nd message "
                                                     "from same sender without completing 1st!\n"});
    EXPECT_EQ(feed(begin_of(kLargest, sender(fit + 1))).lines, std::vector<std::string>{});
    EXPECT_EQ(feed(begin_of(kLargest, sender(fit + 2))).lines,
              (std::vector<std::string>{discarded(sender(5)), discarded(sender(6)),
                                        discarded(sender(7))}));
}

// At a full budget a single-fragment message is handed back and discards nothing, and a
// multi-fragment message that a flood pushed out of line is received whole once it stops.
TEST(ReassembleBudget, SingleFragmentsPassAndTrafficResumesAfterAFlood) {
    constexpr unsigned fit = PARTIAL_MESSAGE_BUDGET / kLargest;
    start_partials(fit, kLargest);
    const Bytes status = patterned_message(8, 3);
    const Outcome single =
        feed(datagram(FRAGMENT_BEGIN_END, sender(200).plid, sender(200).chid, status));
    EXPECT_TRUE(single.lines.empty());
    EXPECT_EQ(single.message, status);

    // The platform manager's three-fragment request, fragment by fragment between flood BEGINs.
    const Sender pm{0, 1};
    const Bytes request = patterned_message(2 * kFull + 7, 5);
    const auto fragments = fragments_of(request, pm.plid, pm.chid);
    ASSERT_EQ(fragments.size(), 3u);
    std::optional<Bytes> received;
    for (const Bytes &f : fragments) {
        const Outcome o = feed(f);
        for (const auto &line : o.lines) {
            EXPECT_NE(line, discarded(pm)) << "the message in progress was discarded";
        }
        received = o.message;
    }
    EXPECT_EQ(received, request);
}

// Under an address-space limit the budget is what is left after start-up less the reserve,
// between one largest message and 16 MiB.
TEST(ReassembleBudget, AddressSpaceLeftSetsTheBudget) {
    constexpr std::uint64_t MiB = 1024u * 1024u;
    const struct {
        std::uint64_t left;
        std::uint32_t budget;
    } cases[] = {
        {UINT64_MAX, PARTIAL_MESSAGE_BUDGET},
        {PARTIAL_MESSAGE_BUDGET + PARTIAL_MESSAGE_RESERVE, PARTIAL_MESSAGE_BUDGET},
        {PARTIAL_MESSAGE_BUDGET + PARTIAL_MESSAGE_RESERVE - 1, PARTIAL_MESSAGE_BUDGET - 1},
        {15 * MiB, static_cast<std::uint32_t>(15 * MiB - PARTIAL_MESSAGE_RESERVE)},
        {PARTIAL_MESSAGE_RESERVE + kLargest + 1, kLargest + 1},
        {PARTIAL_MESSAGE_RESERVE + kLargest, kLargest},
        {PARTIAL_MESSAGE_RESERVE, kLargest},
        {0, kLargest},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Partial_Message_Budget_For(c.left), c.budget) << c.left;
    }
}

// A lowered budget holds as the full one does: as many largest messages as it takes, then
// the one waiting longest goes. A budget set out of range is kept within it.
TEST(ReassembleBudget, LoweredBudgetDiscardsWhereItEnds) {
    Set_Partial_Message_Budget(3 * kLargest + 100);
    EXPECT_EQ(Partial_Message_Budget(), 3 * kLargest + 100);
    start_partials(3, kLargest);
    EXPECT_EQ(feed(begin_of(kLargest, sender(3))).lines,
              std::vector<std::string>{discarded(sender(0))});
    EXPECT_TRUE(feed(middle_of(sender(1))).lines.empty());

    Set_Partial_Message_Budget(1);
    EXPECT_EQ(Partial_Message_Budget(), kLargest);
    Set_Partial_Message_Budget(UINT32_MAX);
    EXPECT_EQ(Partial_Message_Budget(), PARTIAL_MESSAGE_BUDGET);
}

// A message to hand back when every bin for them is out, or bins that cannot be made, end the
// process with status 1, after the line a failed allocation gives, on standard error; nothing
// is logged as if the fragment had been handled.
TEST(AllocationDeathTest, NoBufferIsNamedOnStandardErrorBeforeTheEnd) {
    const Bytes single = datagram(FRAGMENT_BEGIN_END, 2, 3, patterned_message(100));
    const auto hold = [](const Bytes &d) {
        unsigned char *out = nullptr;
        std::uint32_t outSize = 0;
        reassemble(d.data(), static_cast<std::uint32_t>(d.size()), &out, &outSize);
        return out != nullptr;
    };
    EXPECT_EXIT(
        {
            // Two messages held, as no dispatch ever holds them.
            if (hold(single) && hold(single)) {
                feed(single);
            }
        },
        ::testing::ExitedWithCode(1),
        "^reassemble: cannot allocate 120 bytes for a message, ending\n$");
    const std::vector<Bytes> largest = fragments_of(patterned_message(kLargest - 20), 2, 3);
    EXPECT_EXIT(
        {
            if (hold(single) && hold(single)) {
                for (const Bytes &d : largest) {
                    feed(d);
                }
            }
        },
        ::testing::ExitedWithCode(1),
        "^reassemble: cannot allocate 327515 bytes for a message, ending\n$");
    EXPECT_EXIT(
        {
            failing_malloc::fail_from_size(kFull);
            Set_Partial_Message_Budget(PARTIAL_MESSAGE_BUDGET);
            Make_Reassembly_Pools();
        },
        ::testing::ExitedWithCode(1),
        "^reassemble: cannot allocate 655030 bytes for a message, ending\n$");
}

// The sending side ends the same way when a fragment buffer cannot be had, with status 1 and
// its line (on standard output, here sent where the death test reads).
TEST(AllocationDeathTest, FailedFragmentAllocationEndsTheProcess) {
    // Large enough that the smaller blocks the process itself still needs to end are granted.
    const Bytes message = patterned_message(60000);
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            failing_malloc::fail_from_size(60000);
            fragments_of(message, 0, 1);
        },
        ::testing::ExitedWithCode(1),
        "^fragment: cannot allocate 60024 bytes for a datagram, ending\n$");
    // With the bins made: a message's datagrams held and not given back, the next one.
    const auto hold_a_message_then_send = [&message] {
        Make_Fragment_Pool();
        std::array<fragmentObj_t, FRAGMENT_POOL_BINS> held{};
        unsigned short counter = 0;
        const Bytes largest = patterned_message(kLargest - 20);
        fragment(0, 1, &counter, largest.data(), kLargest, held.data());
        fragments_of(message, 0, 1);
    };
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            hold_a_message_then_send();
        },
        ::testing::ExitedWithCode(1),
        "^fragment: cannot allocate 60024 bytes for a datagram, ending\n$");
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            failing_malloc::fail_from_size(kFull);
            Make_Fragment_Pool();
        },
        ::testing::ExitedWithCode(1),
        "^fragment: cannot allocate 327535 bytes for a datagram, ending\n$");
}

} // namespace
