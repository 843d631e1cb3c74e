/*
 * Feeds a console model with invented log records, datagrams, statuses and ticks, then searches
 * the JSON text of the events it hands back. Events sit in one bounded ring and are read by
 * running number, the next number of one batch being the start of the following one. Times are
 * arguments, so long silences are played through without waiting. The last test needs no model and
 * checks which host and origin strings the guard accepts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console_guard.hpp"
#include "console_model.hpp"

namespace {

using drv::tools::Channel;
using drv::tools::ConsoleLimits;
using drv::tools::ConsoleModel;
using drv::tools::Datagram;

Datagram datagram_of(std::size_t size) {
    Datagram d;
    d.payload.assign(size, 0x5A);
    return d;
}

// Starts at the oldest event still held, so events the ring has dropped are not found. The closing
// quote keeps a kind from matching a longer one that begins alike; "k" is not the "kind" field
// that log events also carry.
std::vector<std::string> events_of_kind(ConsoleModel &m, std::string_view kind) {
    std::vector<std::string> found;
    const auto b = m.read(m.oldest(), 100000, 0);
    for (const auto &e : b.events) {
        if (e.find("\"k\":\"" + std::string(kind) + "\"") != std::string::npos) {
            found.push_back(e);
        }
    }
    return found;
}

TEST(ConsoleRing, APageBehindTheRingIsToldHowManyItMissed) {
    ConsoleLimits limits;
    limits.events = 8;
    ConsoleModel m(limits);
    for (int i = 0; i < 20; ++i) {
        m.transcript(1.0, "line " + std::to_string(i));
    }
    // A page that read nothing since the first event: twelve are gone, eight remain.
    auto b = m.read(0, 100, 0);
    EXPECT_EQ(b.missed, 12u);
    ASSERT_EQ(b.events.size(), 8u);
    EXPECT_NE(b.events.front().find("line 12"), std::string::npos);
    EXPECT_EQ(b.next, 20u);
    // Caught up: nothing missed, nothing new, and a batch is bounded.
    b = m.read(20, 100, 0);
    EXPECT_EQ(b.missed, 0u);
    EXPECT_TRUE(b.events.empty());
    // Numbers 14, 15 and 16 are handed out, so next is 17 although the ring goes on to 19.
    b = m.read(14, 3, 0);
    EXPECT_EQ(b.events.size(), 3u);
    EXPECT_EQ(b.next, 17u);
    // A page of an earlier run, ahead of this one, starts again from the oldest.
    b = m.read(1000, 100, 0);
    EXPECT_EQ(b.events.size(), 8u);
}

TEST(ConsoleRing, BytesBoundTheRingAndTheCapture) {
    ConsoleLimits limits;
    limits.eventBytes = 4096;
    limits.captureBytes = 10000;
    // Even cut to 100 characters, fifty texts come to 5000 bytes, so the 4096-byte ring still has
    // to drop events.
    limits.textBytes = 100;
    ConsoleModel m(limits);
    const std::string longText = "$5_pdDrovane~INFO/1 2:" + std::string(5000, 'x') + "\n";
    for (int i = 0; i < 50; ++i) {
        m.log_record(1.0, longText);
        m.datagram(1.0, Channel::Log, datagram_of(1000), true);
    }
    const auto b = m.read(m.oldest(), 100000, 0);
    std::size_t bytes = 0;
    for (const auto &e : b.events) {
        bytes += e.size();
    }
    EXPECT_LE(bytes, 4096u);
    // The cut counts the text alone, 5000 - 100, without record prefix or line end. This is the
    // newest event although a datagram followed it, so capturing that datagram added no event.
    EXPECT_NE(b.events.back().find("\"cut\":4900"), std::string::npos) << b.events.back();
    // Payload bytes alone count against the 10000: ten of 1000 fit and 50 - 10 are dropped. With
    // the 44 header bytes of each record counted, ten would not fit.
    EXPECT_EQ(m.capture_dropped(), 40u);
    // The download holds the ten kept: a file header and ten records of 16 + 28 + 1000 bytes.
    EXPECT_EQ(m.pcap().size(), 24u + 10u * (16u + 28u + 1000u));
}

// A silence of 7.5 s is still regular, one of 8 s (from 5 to 13) is a gap. Either a tick finds the
// gap while it lasts or the status that ends it does: in the third case the status at 20 reports
// both the gap and the return.
TEST(ConsoleTimeline, GapsAndReturnsOfTheHeartbeat) {
    const struct {
        const char *name;
        std::vector<double> statuses; // times of the domain's statuses
        double tick;                  // a tick after them (0: none)
        std::size_t gaps, backs;
    } cases[] = {
        {"regular", {0, 5, 10, 15}, 0, 0, 0},
        {"just within", {0, 7.5, 15}, 0, 0, 0},
        {"one silence, seen only when it ends", {0, 5, 20, 25}, 0, 1, 1},
        {"a silence still going", {0, 5}, 13, 1, 0},
    };
    for (const auto &c : cases) {
        ConsoleModel m;
        for (const double t : c.statuses) {
            m.status(1000 + t, t, 1, 10, false, false);
        }
        if (c.tick > 0) {
            m.tick(1000 + c.tick, c.tick);
            m.tick(1000 + c.tick + 1, c.tick + 1); // seen once, not again
        }
        std::size_t gaps = 0, backs = 0;
        for (const auto &e : events_of_kind(m, "tl")) {
            gaps += e.find("\"what\":\"gap\"") != std::string::npos;
            backs += e.find("\"what\":\"back\"") != std::string::npos;
        }
        EXPECT_EQ(gaps, c.gaps) << c.name;
        EXPECT_EQ(backs, c.backs) << c.name;
    }
    // A tick-seen gap is closed by the next status.
    ConsoleModel m;
    m.status(1000, 0, 1, 10, false, false);
    m.tick(1010, 10);
    m.status(1011, 11, 1, 11, false, false);
    // Two events mean the return does not report the gap again. Its length runs from the last
    // status at 0 to 11, not from the tick at 10.
    EXPECT_EQ(events_of_kind(m, "tl").size(), 2u);
    EXPECT_NE(events_of_kind(m, "tl").back().find("after 11.0 s"), std::string::npos);
}

// Seconds are read as unsigned 32-bit, so -1 becomes 4294967295; nanoseconds are padded to nine
// digits, 345 giving .000000345. A state record without a stamp is well formed, while a record
// whose fields cannot be read counts as malformed but still yields an event.
TEST(ConsoleLog, RecordsAreReadIntoTheirFieldsAndTheDomainsWordsMarkTheTimeline) {
    const struct {
        std::string_view datagram;
        const char *fields; // part of the event
        bool malformed;
        const char *timeline; // "" for none
    } cases[] = {
        {"$4_pdDrovane~Level1/12 345:PD Timeout for PD 0\n",
         R"("kind":"container","source":"pdDrovane","level":"Level1","stamp":"12.000000345","text":"PD Timeout for PD 0")",
         false, "timeout"},
        {"$4_pdDrovane~Level1/-1 2:PD 0 is now up\n", R"("stamp":"4294967295.000000002")", false,
         "return"},
        {"$3_Drovane/Drovane_main_Instance:RUNNING",
         R"("kind":"state","source":"Drovane/Drovane_main_Instance","level":"","stamp":null,"text":"RUNNING")",
         false, ""},
        {"$5_pdDrovane~INFO/1 2:<script>x</script>\n", R"("text":"<script>x</script>")", false, ""},
        {"$4_no fields at all", R"("kind":"container","source":"")", true, ""},
        {"plain", R"("kind":"other")", true, ""},
    };
    for (const auto &c : cases) {
        ConsoleModel m;
        m.log_record(1.0, c.datagram);
        const auto logs = events_of_kind(m, "log");
        ASSERT_EQ(logs.size(), 1u) << c.datagram;
        EXPECT_NE(logs[0].find(c.fields), std::string::npos) << logs[0];
        EXPECT_NE(m.state_json().find(c.malformed ? "\"malformed\":1" : "\"malformed\":0"),
                  std::string::npos)
            << c.datagram;
        const auto tl = events_of_kind(m, "tl");
        if (*c.timeline == '\0') {
            EXPECT_TRUE(tl.empty()) << c.datagram;
        } else {
            ASSERT_EQ(tl.size(), 1u) << c.datagram;
            // The value's closing quote is left out, so the expected word need only begin it.
            EXPECT_NE(tl[0].find(std::string("\"what\":\"") + c.timeline), std::string::npos);
        }
    }
}

TEST(ConsoleLog, HeartbeatIntervalsByTheDomainsStampsAcrossTheirWrap) {
    const struct {
        const char *first, *second;
        const char *interval;
    } cases[] = {
        {"100 0", "105 1000", "5.000001"},
        {"-2 500000000", "3 0", "4.500000"},           // 4294967294.5 to 3 after the wrap of 2106
        {"2147483647 0", "-2147483644 0", "5.000000"}, // the sign of %d turns in 2038
    };
    // Intervals come from the stamps, as the passed times 1.0 and 2.0 would give one second.
    // Seconds wrap modulo 2^32: after -2 (4294967294), 3 counts as 4294967299, so 4294967294.5 to
    // there is 4.5.
    for (const auto &c : cases) {
        ConsoleModel m;
        m.log_record(1.0,
                     std::string("$4_pdDrovane~Level1/") + c.first + ":alive - sent PD status\n");
        m.log_record(2.0,
                     std::string("$4_pdDrovane~Level1/") + c.second + ":alive - sent PD status\n");
        const auto beats = events_of_kind(m, "beat");
        ASSERT_EQ(beats.size(), 2u);
        EXPECT_NE(beats[0].find("\"interval\":null"), std::string::npos) << beats[0];
        EXPECT_NE(beats[1].find(std::string("\"interval\":") + c.interval), std::string::npos)
            << c.first << " then " << c.second << ": " << beats[1];
    }
}

// A host passes as localhost in upper or lower case, or as four dotted numbers that need not be
// loopback, with an optional port of digits.
TEST(ConsoleGuard, HostsByAddressOnlyAndOriginsOfTheConsoleOnly) {
    const struct {
        const char *host;
        bool allowed;
    } hosts[] = {
        {"127.0.0.1:8080", true},    {"127.0.0.1", true},
        {"10.1.2.3:9000", true},     {"localhost:8080", true},
        {"LocalHost", true},         {"evil.example:8080", false},
        {"localhost.evil", false},   {"127.0.0.1:", false},
        {"127.0.0.1:80a", false},    {"", false},
        {"1.2.3:8080", false},       {"[::1]:8080", false},
        {"127.0.0.1:8080:1", false},
    };
    for (const auto &c : hosts) {
        EXPECT_EQ(drv::tools::host_allowed(c.host), c.allowed) << c.host;
    }
    const struct {
        const char *origin, *host;
        bool allowed;
    } origins[] = {
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"http://127.0.0.1:8081", "127.0.0.1:8080", false},
        {"https://127.0.0.1:8080", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8080/", "127.0.0.1:8080", false},
        {"null", "127.0.0.1:8080", false},
        {"", "127.0.0.1:8080", false},
        {"http://", "", false},
    };
    for (const auto &c : origins) {
        EXPECT_EQ(drv::tools::origin_allowed(c.origin, c.host), c.allowed) << c.origin;
    }
}

} // namespace
