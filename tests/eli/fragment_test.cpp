/*
 * Checks how fragment() cuts a message into datagrams: how many, how large, their four header
 * bytes, and the message bytes carried after them. Each test builds a patterned message, has
 * fragment() fill the array of a Fragments object, stores the returned count there and compares
 * the buffers. The caller's counter goes in by pointer and is advanced, so tests also check the
 * value it is left with. Fragments gives the buffers back when it leaves scope.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "fragment.hpp"
#include "pdDrovane_ELI_Report.hpp"

namespace {

// The platform's reports, as the program uses them.
[[maybe_unused]] const bool kReportsUsed = [] {
    pdDrovane_ELI_Report__Use();
    return true;
}();

// Five fragments is the most a sender ever needs; one spare entry catches a count overrun.
constexpr std::size_t kRoom = 6;

// Byte i depends only on i, so two calls with the same size give equal messages. Size 0 gives an
// empty vector.
std::vector<unsigned char> patterned_message(std::uint32_t size) {
    std::vector<unsigned char> message(size);
    for (std::uint32_t i = 0; i < size; ++i) {
        // Not periodic in 65503, so a part copied from the wrong offset shows.
        message[i] = static_cast<unsigned char>((i * 7U + i / 251U) & 0xFFU);
    }
    return message;
}

// Owns the datagrams of one fragment() call. The destructor also runs when a failed ASSERT leaves
// the test early. Don't copy an object of this type: both copies would release the same buffers.
struct Fragments {
    std::array<fragmentObj_t, kRoom> objs{};
    std::uint32_t count = 0;
    ~Fragments() {
        // The second bound keeps a wrong count from reading past the array; with count still 0
        // nothing is released.
        for (std::uint32_t i = 0; i < count && i < kRoom; ++i) {
            Release_Fragment(objs[i].fragment);
        }
    }
};

// datagramSizes and partCodes run in parallel, one entry for each expected datagram, and the sizes
// include the 4 header bytes.
struct SizeCase {
    std::uint32_t size;
    std::vector<std::uint32_t> datagramSizes;
    std::vector<unsigned char> partCodes;
};

// GoogleTest finds this by argument type and prints the size in place of the whole structure.
void PrintTo(const SizeCase &c, std::ostream *os) {
    *os << "size " << c.size;
}

class FragmentSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FragmentSizes, CutsIntoFewestDatagramsWithTheMessageBytesInOrder) {
    const SizeCase &c = GetParam();
    const std::vector<unsigned char> message = patterned_message(c.size);
    unsigned short counter = 100;
    Fragments f;
    f.count = fragment(1, 1, &counter, message.data(), c.size, f.objs.data());

    // Must stop the test on a mismatch, since the loop indexes both expectation vectors by i.
    ASSERT_EQ(f.count, c.datagramSizes.size());
    std::vector<unsigned char> joined;
    for (std::uint32_t i = 0; i < f.count; ++i) {
        const fragmentObj_t &obj = f.objs[i];
        SCOPED_TRACE(testing::Message() << "fragment " << i);
        ASSERT_NE(obj.fragment, nullptr);
        EXPECT_EQ(obj.sizeOfFragment, c.datagramSizes[i]);
        // Platform id 1 sits in the low four bits and the part code above it, so a lone fragment
        // gives 0x30 | 0x01 = 0x31.
        EXPECT_EQ(obj.fragment[0], static_cast<unsigned char>(0x01 | c.partCodes[i]));
        EXPECT_EQ(obj.fragment[1], 0x01);
        const unsigned expectedCounter = 100 + i;
        // The counter is sent high byte first: 100 gives 0x00, 0x64.
        EXPECT_EQ(obj.fragment[2], expectedCounter >> 8);
        EXPECT_EQ(obj.fragment[3], expectedCounter & 0xFF);
        joined.insert(joined.end(), obj.fragment + FRAGMENT_HEADER_SIZE,
                      obj.fragment + obj.sizeOfFragment);
    }
    EXPECT_EQ(counter, 100 + f.count);
    EXPECT_TRUE(joined == message) << "the datagrams do not carry the message bytes in order";
}

// The sizes sit on both sides of each limit. A datagram takes 65503 message bytes plus 4 of
// header, 65507 in all, so 65504 bytes leave 1 over and the second datagram is 1 + 4 = 5 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, FragmentSizes,
    ::testing::Values(
        SizeCase{0, {4}, {FRAGMENT_BEGIN_END}}, SizeCase{1, {5}, {FRAGMENT_BEGIN_END}},
        SizeCase{65503, {65507}, {FRAGMENT_BEGIN_END}},
        SizeCase{65504, {65507, 5}, {FRAGMENT_BEGIN, FRAGMENT_END}},
        SizeCase{131006, {65507, 65507}, {FRAGMENT_BEGIN, FRAGMENT_END}},
        SizeCase{131007, {65507, 65507, 5}, {FRAGMENT_BEGIN, FRAGMENT_MIDDLE, FRAGMENT_END}},
        SizeCase{
            327515,
            {65507, 65507, 65507, 65507, 65507},
            {FRAGMENT_BEGIN, FRAGMENT_MIDDLE, FRAGMENT_MIDDLE, FRAGMENT_MIDDLE, FRAGMENT_END}}),
    [](const testing::TestParamInfo<SizeCase> &info) {
        // Test names must be unique and free of punctuation, so no two cases may share a size.
        return "size" + std::to_string(info.param.size);
    });

TEST(FragmentCounter, WrapsFrom65535ToZeroAcrossOneMessage) {
    const std::vector<unsigned char> message = patterned_message(131007);
    unsigned short counter = 65535;
    Fragments f;
    f.count = fragment(1, 1, &counter, message.data(), 131007, f.objs.data());
    ASSERT_EQ(f.count, 3U);
    const std::array<std::array<unsigned char, 2>, 3> expected{
        {{0xFF, 0xFF}, {0x00, 0x00}, {0x00, 0x01}}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(f.objs[i].fragment[2], expected[i][0]) << "fragment " << i;
        EXPECT_EQ(f.objs[i].fragment[3], expected[i][1]) << "fragment " << i;
    }
    // The three fragments took 65535, 0 and 1, which leaves 2 for the next message.
    EXPECT_EQ(counter, 2);
}

TEST(FragmentCounter, IncrementWrapsAndSuccessiveMessagesContinueTheSequence) {
    unsigned short counter = 65535;
    increment_counter(&counter);
    EXPECT_EQ(counter, 0);

    const std::vector<unsigned char> message = patterned_message(28);
    counter = 65534;
    for (unsigned expected : {0xFFFEU, 0xFFFFU, 0x0000U}) {
        // Declared inside the loop so that each round's datagram is released before the next is
        // made.
        Fragments f;
        f.count = fragment(1, 1, &counter, message.data(), 28, f.objs.data());
        ASSERT_EQ(f.count, 1U);
        EXPECT_EQ(f.objs[0].fragment[2], expected >> 8);
        EXPECT_EQ(f.objs[0].fragment[3], expected & 0xFF);
    }
    EXPECT_EQ(counter, 1);
}

TEST(FragmentHeader, PlatformAndChannelIdsGoIntoTheFirstTwoBytes) {
    const std::vector<unsigned char> message = patterned_message(28);
    unsigned short counter = 0;
    {
        Fragments f;
        f.count = fragment(1, 1, &counter, message.data(), 28, f.objs.data());
        ASSERT_EQ(f.count, 1U);
        EXPECT_EQ(f.objs[0].fragment[0], 0x31);
        EXPECT_EQ(f.objs[0].fragment[1], 0x01);
    }
    {
        const std::vector<unsigned char> big = patterned_message(131007);
        Fragments f;
        // 15 fills the four platform bits, so an overlap with the part code would show in byte 0.
        f.count = fragment(15, 200, &counter, big.data(), 131007, f.objs.data());
        ASSERT_EQ(f.count, 3U);
        const std::array<unsigned char, 3> byte0{0x0F, 0x1F, 0x2F};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(f.objs[i].fragment[0], byte0[i]) << "fragment " << i;
            EXPECT_EQ(f.objs[i].fragment[1], 200) << "fragment " << i;
        }
    }
}

TEST(FragmentSource, MessageIsLeftUnchanged) {
    const std::vector<unsigned char> original = patterned_message(131007);
    std::vector<unsigned char> message = original;
    unsigned short counter = 0;
    Fragments f;
    f.count = fragment(1, 1, &counter, message.data(), 131007, f.objs.data());
    EXPECT_TRUE(message == original);
    // Each datagram is its own copy, not a view into the message.
    for (std::uint32_t i = 0; i < f.count; ++i) {
        EXPECT_FALSE(f.objs[i].fragment >= message.data() &&
                     f.objs[i].fragment < message.data() + message.size());
    }
}

} // namespace
