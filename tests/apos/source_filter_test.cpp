/*
 * Checks which source addresses a Sender_Filter lets in and how it sums up the ones that were
 * dropped. The filter gets its interface list and its clock from two functions that return globals
 * the tests set, so a change of address or the passing of time is one assignment. Loopback and the
 * accepted networks are decided without the interface list; other sources make the filter read it,
 * at most once per interval. Drops are counted by a separate call and come out as one line when a
 * report is due.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "posix_apos_source_filter.hpp"

namespace {

using apos_source_filter::Sender_Filter;
using drv_deployment::Ipv4_Network;

// The interface list and the clock, as the test sets them.
std::int64_t g_now_ms = 10000;
// No test sets this back to zero, so the exact counts expected below assume that a test starts
// with fresh globals, as in a process of its own.
int g_reads = 0;
std::array<std::uint32_t, 4> g_addresses{};
int g_address_count = 0;

// Copies at most `max` addresses and returns how many were written. Only the first g_address_count
// entries of g_addresses are visible to the filter.
int read_addresses(std::uint32_t *out, int max) {
    ++g_reads;
    int n = 0;
    for (; n < g_address_count && n < max; ++n) {
        out[n] = g_addresses[static_cast<std::size_t>(n)];
    }
    return n;
}
std::int64_t now_ms() {
    return g_now_ms;
}

// The first octet goes into the top byte, whatever the machine's byte order: ip(127, 0, 0, 1) is
// 0x7F000001.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// An empty string means that no report was due, since Take_Report then returns 0.
std::string take_report(Sender_Filter &f) {
    char buf[128];
    const int n = f.Take_Report(buf, sizeof buf);
    return std::string(buf, static_cast<std::size_t>(n));
}

} // namespace

TEST(AposSenderFilter, LoopbackNetIsLocalWithoutReadingInterfaces) {
    Sender_Filter f(read_addresses, now_ms, {});
    for (std::uint32_t a : {ip(127, 0, 0, 1), ip(127, 1, 2, 3), ip(127, 255, 255, 254)}) {
        EXPECT_TRUE(f.Is_Accepted(a)) << a;
    }
    EXPECT_EQ(g_reads, 0);
}

// A deployment whose platform manager is on another host and which accepts one more network:
// both are let in without asking for the interface list, their neighbours are not.
TEST(AposSenderFilter, AcceptedNetworksAreLetInAndTheirNeighboursAreNot) {
    constexpr std::array<Ipv4_Network, 2> accepted{{
        {ip(10, 77, 0, 2), 0xFFFFFFFFu},
        {ip(10, 77, 1, 0), 0xFFFFFF00u},
    }};
    struct Case {
        std::uint32_t source;
        bool accepted;
    };
    constexpr Case cases[] = {
        {ip(10, 77, 0, 2), true},  {ip(10, 77, 0, 3), false},  {ip(10, 77, 0, 1), false},
        {ip(10, 77, 1, 0), true},  {ip(10, 77, 1, 255), true}, {ip(10, 77, 2, 1), false},
        {ip(10, 76, 1, 1), false}, {ip(11, 77, 1, 1), false},  {ip(127, 0, 0, 1), true},
        {ip(0, 0, 0, 0), false},
    };
    g_address_count = 0;
    Sender_Filter f(read_addresses, now_ms, accepted);
    for (const Case &c : cases) {
        EXPECT_EQ(f.Is_Accepted(c.source), c.accepted) << std::hex << c.source;
        // In_Networks looks at the list alone, so loopback, which the filter accepts by itself, is
        // not in it.
        EXPECT_EQ(apos_source_filter::In_Networks(c.source, accepted),
                  c.accepted && c.source != ip(127, 0, 0, 1))
            << std::hex << c.source;
    }
    // Only the first refused source asked for the interface list; accepted ones never do.
    EXPECT_EQ(g_reads, 1);
    // A zero mask leaves nothing to compare, so this one entry matches every address, while an
    // empty list matches none.
    constexpr std::array<Ipv4_Network, 1> everyone{{{0, 0}}};
    EXPECT_TRUE(apos_source_filter::In_Networks(ip(198, 18, 0, 2), everyone));
    EXPECT_FALSE(apos_source_filter::In_Networks(ip(10, 77, 0, 2), {}));
}

TEST(AposSenderFilter, OwnAddressesCountAlsoWhenAddedLater) {
    g_addresses = {ip(10, 0, 0, 5)};
    g_address_count = 1;
    Sender_Filter f(read_addresses, now_ms, {});
    EXPECT_TRUE(f.Is_Accepted(ip(10, 0, 0, 5)));
    EXPECT_FALSE(f.Is_Accepted(ip(10, 0, 0, 6)));
    EXPECT_FALSE(f.Is_Accepted(ip(128, 0, 0, 1))) << "not 127/8";
    // An address appears; once the re-read interval has passed it is known.
    g_addresses[1] = ip(192, 168, 1, 9);
    g_address_count = 2;
    g_now_ms += apos_source_filter::REREAD_INTERVAL_MS;
    // The address is not in the list read earlier, so this call has to read it again before it
    // decides.
    EXPECT_TRUE(f.Is_Accepted(ip(192, 168, 1, 9)));
    EXPECT_TRUE(f.Is_Accepted(ip(10, 0, 0, 5)));
}

TEST(AposSenderFilter, UnknownSourcesReReadAtMostOncePerInterval) {
    g_address_count = 0;
    Sender_Filter f(read_addresses, now_ms, {});
    for (int i = 0; i < 1000; ++i) {
        EXPECT_FALSE(f.Is_Accepted(ip(198, 18, 0, 2)));
    }
    EXPECT_EQ(g_reads, 1);
    // The interval runs from the read, not from the last refusal: one millisecond short of it
    // there is still one read, and exactly at it the second is made.
    g_now_ms += apos_source_filter::REREAD_INTERVAL_MS - 1;
    f.Is_Accepted(ip(198, 18, 0, 2));
    EXPECT_EQ(g_reads, 1);
    g_now_ms += 1;
    f.Is_Accepted(ip(198, 18, 0, 2));
    EXPECT_EQ(g_reads, 2);
}

// Also with the clock's milliseconds crossing the 32-bit wrap (49.7 days) inside an interval.
TEST(AposSenderFilter, DropsAreSummarisedAtMostOncePerInterval) {
    for (const std::int64_t start : {std::int64_t{10000}, (std::int64_t{1} << 32) - 700}) {
        g_now_ms = start;
        Sender_Filter f(read_addresses, now_ms, {});
        EXPECT_EQ(f.Ms_Until_Report(), -1);
        EXPECT_EQ(take_report(f), "");

        f.Count_Drop(ip(198, 18, 0, 2));
        // 0 means a report is due now, -1 that no drops are waiting.
        EXPECT_EQ(f.Ms_Until_Report(), 0);
        EXPECT_EQ(take_report(f), "dropped 1 datagram(s) from other hosts, last from 198.18.0.2\n");
        EXPECT_EQ(f.Ms_Until_Report(), -1);

        for (int i = 0; i < 5; ++i) {
            f.Count_Drop(ip(203, 0, 113, static_cast<unsigned>(i)));
        }
        g_now_ms += 400;
        // The report was taken at `start`, so 400 ms later 600 remain. With the second start this
        // reading is 300 ms before 2^32, and the next one 300 ms after it.
        EXPECT_EQ(f.Ms_Until_Report(), 600);
        EXPECT_EQ(take_report(f), "");
        g_now_ms += 600;
        EXPECT_EQ(take_report(f),
                  "dropped 5 datagram(s) from other hosts, last from 203.0.113.4\n");
    }
}

TEST(AposSenderFilter, ReportIsCutToTheBuffer) {
    Sender_Filter f(read_addresses, now_ms, {});
    f.Count_Drop(ip(198, 18, 0, 2));
    char small[10];
    // Nine characters and the terminator fill the ten bytes; the result is the length kept, not
    // that of the full line.
    EXPECT_EQ(f.Take_Report(small, sizeof small), 9);
    EXPECT_EQ(std::string(small), "dropped 1");
}
