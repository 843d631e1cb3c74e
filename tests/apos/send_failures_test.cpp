/*
 * Checks a failure counter that limits how often send errors are reported, and the functions that
 * format the log lines for failed sends and binds. The counter reads time through a function it is
 * given, so the tests move time by setting a variable and never sleep. Count_Failure returns 0
 * while a report is held back, and otherwise the number of failures to report, the current one
 * included. The formatters are compared with whole literal lines, and their return value serves as
 * the length of the text.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "posix_apos_send_failures.hpp"

namespace {

using apos_send_failures::Failure_Report;

std::int64_t g_now_ms = 0;
std::int64_t now_ms() {
    return g_now_ms;
}

// `ip` must be a dotted IPv4 literal and `port` must fit in 16 bits, as the cast keeps only the
// low ones. Both end up in network byte order.
sockaddr_in address(const char *ip, unsigned port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

} // namespace

// The first failure is reported at once; the ones within a second of a report are counted into
// the next, which the first failure an interval or more after that report makes.
TEST(AposSendFailures, ReportedAtMostOncePerIntervalWithTheFailuresSinceTheLast) {
    struct Step {
        std::int64_t at_ms;
        unsigned reported;
    };
    // At 6000 exactly one interval has passed since the report at 5000, so it reports the three
    // held failures plus itself, 4. At 60999 only 999 ms have passed since 60000, so that failure
    // waits and 61000 reports 2.
    const std::vector<Step> steps = {
        {5000, 1}, {5010, 0}, {5500, 0}, {5999, 0},  {6000, 4},  {6001, 0},
        {7500, 2}, {7600, 0}, {9000, 2}, {60000, 1}, {60999, 0}, {61000, 2},
    };
    Failure_Report report(now_ms);
    for (const auto &step : steps) {
        g_now_ms = step.at_ms;
        EXPECT_EQ(report.Count_Failure(), step.reported) << "at " << step.at_ms << " ms";
    }
}

// A clock that starts at zero (a board just booted) still reports the first failure.
TEST(AposSendFailures, FirstFailureAtClockZeroIsReported) {
    g_now_ms = 0;
    Failure_Report report(now_ms);
    EXPECT_EQ(report.Count_Failure(), 1U);
    // The clock still reads 0, so no time has passed since the report just made, and this failure
    // is held.
    EXPECT_EQ(report.Count_Failure(), 0U);
}

// Threads that fail at once (the heartbeat, the receive thread and any thread that logs share
// the send socket) lose no failure and count none twice: the reports state them all.
TEST(AposSendFailures, ConcurrentFailuresAreEachReportedOnce) {
    constexpr unsigned THREADS = 4;
    constexpr unsigned FAILURES = 2000;
    // Static storage lets the lambda read the clock without a capture, so it can convert to a
    // plain function pointer.
    static std::atomic<std::int64_t> now{1000};
    Failure_Report report([] { return now.load(); });
    std::atomic<unsigned> reported{0};
    std::atomic<unsigned> reports{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (unsigned i = 0; i < FAILURES; ++i) {
                const unsigned count = report.Count_Failure();
                if (count > 0) {
                    reported += count;
                    ++reports;
                }
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(reports.load(), 1U) << "the clock did not move: only the first failure reports";
    now += apos_send_failures::REPORT_INTERVAL_MS;
    // The one report made so far held 1 failure, so 7999 of the 8000 are pending. This call adds
    // itself and returns 8000, which makes 8001 in total.
    reported += report.Count_Failure();
    EXPECT_EQ(reported.load(), THREADS * FAILURES + 1);
}

TEST(AposSendFailures, LinesNameTheAddressThePortAndTheReason) {
    struct Case {
        const char *ip;
        unsigned port;
        int error;
        unsigned count;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", 60001, ENETUNREACH, 1,
         "pdDrovane: sendto 127.0.0.1:60001 failed: Network is unreachable\n"},
        {"127.0.0.1", 60421, EPERM, 37,
         "pdDrovane: sendto 127.0.0.1:60421 failed: Operation not permitted (37 failures since "
         "the last report)\n"},
        {"10.1.2.3", 9, ENOBUFS, 2,
         "pdDrovane: sendto 10.1.2.3:9 failed: No buffer space available (2 failures since the "
         "last report)\n"},
    };
    for (const auto &c : cases) {
        char line[200];
        const int n = apos_send_failures::Format_Send_Failure(
            line, sizeof line, address(c.ip, c.port), c.error, c.count);
        EXPECT_EQ(std::string(line, static_cast<std::size_t>(n)), c.line);
        // The comparison above takes n bytes and would pass without a terminator; strlen shows
        // that the terminator sits right at n.
        EXPECT_EQ(std::strlen(line), static_cast<std::size_t>(n));
    }
    char line[200];
    // The last argument picks the wording: false for a failed bind, true for a socket that could
    // not be made.
    int n = apos_send_failures::Format_Bind_Failure(line, sizeof line, address("0.0.0.0", 60000),
                                                    EADDRINUSE, false);
    EXPECT_EQ(std::string(line, static_cast<std::size_t>(n)),
              "pdDrovane: cannot bind UDP 0.0.0.0:60000: Address already in use\n");
    n = apos_send_failures::Format_Bind_Failure(line, sizeof line, address("0.0.0.0", 60000),
                                                EMFILE, true);
    EXPECT_EQ(std::string(line, static_cast<std::size_t>(n)),
              "pdDrovane: no UDP socket for 0.0.0.0:60000: Too many open files\n");
}

TEST(AposSendFailures, LineIsCutToTheBufferAndTerminated) {
    char line[24];
    // The fill keeps a zero byte left on the stack from standing in for a missing terminator.
    std::memset(line, 'x', sizeof line);
    const int n = apos_send_failures::Format_Send_Failure(
        line, sizeof line, address("127.0.0.1", 60001), ENETUNREACH, 5);
    // The result is the number of characters stored, 23, and not the length the full line would
    // have had. The text ends after "127.0".
    EXPECT_EQ(n, static_cast<int>(sizeof line) - 1);
    EXPECT_EQ(std::string(line), std::string("pdDrovane: sendto 127.0.0.1:60001").substr(0, 23));
}
