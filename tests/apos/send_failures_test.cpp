/*
 * Checks how send and receive failures become log lines: how often they are reported, how they are
 * worded, and how they are read from the kernel. The rate tests drive Failure_Report by a clock
 * the test sets, so a report falls due at an exact millisecond without any sleeping. The wording
 * tests pass addresses and errno values to the Format functions and compare whole lines, the
 * returned length and the cut at the end of the buffer. The error queue test builds the message by
 * hand, reads it with Read_Peer_Error and formats what came out, so both halves are checked
 * together. No socket is opened.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "posix_apos_send_failures.hpp"

namespace {

using apos_send_failures::Failure_Report;

// Shared by the tests that pass now_ms to a Failure_Report. Each of them sets it before the report
// reads the clock, so no value left by an earlier test matters.
std::int64_t g_now_ms = 0;
std::int64_t now_ms() {
    return g_now_ms;
}

// The port and the address are stored in network byte order, as a sockaddr_in holds them. `ip`
// must be dotted IPv4 text and `port` must fit in 16 bits, since the cast would cut a larger one.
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
    // The failure that makes a report is counted in it: 5010, 5500 and 5999 are held back, so the
    // one at 6000 states 4. An interval of exactly 1000 ms is enough, 999 ms is not. The next
    // interval runs from the report, not from the last failure: 7500 reports because 6000 did,
    // although 6001 failed in between.
    const std::vector<Step> steps = {
        {5000, 1}, {5010, 0}, {5500, 0}, {5999, 0},  {6000, 4},  {6001, 0},
        {7500, 2}, {7600, 0}, {9000, 2}, {60000, 1}, {60999, 0}, {61000, 2},
    };
    // The same far from zero: across the 32-bit wraps of milliseconds (24.9 and 49.7 days).
    for (const std::int64_t offset :
         {std::int64_t{0}, (std::int64_t{1} << 31) - 6000, (std::int64_t{1} << 32) - 6000}) {
        // A new report for each offset, so that its first step is again a first failure. With the
        // second offset the step at 5999 falls on 2^31 - 1 and the one at 6000 on 2^31, so a time
        // kept in 32 signed bits would change sign just where a report is due; the third does the
        // same at 2^32.
        Failure_Report report(now_ms);
        for (const auto &step : steps) {
            g_now_ms = offset + step.at_ms;
            EXPECT_EQ(report.Count_Failure(), step.reported)
                << "at " << step.at_ms << " ms after " << offset << " ms";
        }
    }
}

// A clock that starts at zero (a board just booted) still reports the first failure.
TEST(AposSendFailures, FirstFailureAtClockZeroIsReported) {
    g_now_ms = 0;
    Failure_Report report(now_ms);
    // A last-report time of zero must not stand for "no report yet" or be taken as a report just
    // made: the first call gives 1, and the second, in the same millisecond, is already held back.
    EXPECT_EQ(report.Count_Failure(), 1U);
    EXPECT_EQ(report.Count_Failure(), 0U);
}

// Threads that fail at once (the heartbeat, the receive thread and any thread that logs share
// the send socket) lose no failure and count none twice: the reports state them all.
TEST(AposSendFailures, ConcurrentFailuresAreEachReportedOnce) {
    constexpr unsigned THREADS = 4;
    constexpr unsigned FAILURES = 2000;
    // Static, so that the lambda below can read it without a capture, and atomic, because the
    // failing threads all read it.
    static std::atomic<std::int64_t> now{1000};
    Failure_Report report([] { return now.load(); });
    std::atomic<unsigned> reported{0};
    std::atomic<unsigned> reports{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (unsigned i = 0; i < FAILURES; ++i) {
                // A non-zero result hands its failures to this caller alone, so the sum of the
                // results over the threads must equal the failures reported so far.
                const unsigned count = report.Count_Failure();
                if (count > 0) {
                    reported += count;
                    ++reports;
                }
            }
        });
    }
    // The totals are final only after the joins; the clock also must not move before them, or a
    // second report could be made inside the loop.
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(reports.load(), 1U) << "the clock did not move: only the first failure reports";
    now += REPORT_INTERVAL_MS;
    // One more failure, now that the interval has passed, brings out the pending ones. The first
    // report stated 1 of the 4 * 2000 failures, so this one states the other 7999 and itself, and
    // the sum is 8001.
    reported += report.Count_Failure();
    EXPECT_EQ(reported.load(), THREADS * FAILURES + 1);
}

// The reason is the C library's text for the errno, so these expectations hold for its
// untranslated wording. The count is added only from 2 up: a single failure says nothing about a
// last report.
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
        // The returned length leaves out the terminator, and the terminator stands right after it.
        // Both are checked, since a string built from the length alone would not notice a missing
        // one.
        EXPECT_EQ(std::strlen(line), static_cast<std::size_t>(n));
    }
    char line[200];
    // The last argument picks the wording: false when the bind failed, true when there was no
    // socket to bind.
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
    // Filled with a non-zero byte, so that a terminator found later must have been written by the
    // formatter.
    std::memset(line, 'x', sizeof line);
    const int n = apos_send_failures::Format_Send_Failure(
        line, sizeof line, address("127.0.0.1", 60001), ENETUNREACH, 5);
    // The length returned is that of the text kept, 23 characters and the terminator in 24 bytes,
    // not what the whole line would have needed. The cut falls inside the address, after "127.0".
    EXPECT_EQ(n, static_cast<int>(sizeof line) - 1);
    EXPECT_EQ(std::string(line), std::string("pdDrovane: sendto 127.0.0.1:60001").substr(0, 23));
}

// Failures counted several at once (the receive queue's drops come as a number) follow the same
// rule, and the ones still pending are stated once their report is due, with no new failure.
TEST(AposSendFailures, PendingFailuresAreStatedWhenDueWithoutANewOne) {
    struct Step {
        std::int64_t at_ms;
        unsigned add;
        unsigned reported;
        // Milliseconds until the pending failures may be reported, or -1 when none are pending and
        // there is nothing to wait for.
        std::int64_t until_due; // after the step
    };
    // Adding 0 only asks whether a report is due. At 1000 the 7 go out at once; the 5 at 1200 wait
    // 1000 + 1000 - 1200 = 800 ms; the 3 at 1999 join them, and the call at 2000 states 8 with
    // nothing new. The last step starts a full interval again, because the report at 9000 was made
    // in the same millisecond.
    const std::vector<Step> steps = {
        {1000, 0, 0, -1}, {1000, 7, 7, -1},   {1200, 5, 0, 800}, {1500, 0, 0, 500},
        {1999, 3, 0, 1},  {2000, 0, 8, -1},   {2500, 0, 0, -1},  {2600, 2, 0, 400},
        {9000, 0, 2, -1}, {9000, 4, 0, 1000},
    };
    Failure_Report report(now_ms);
    for (const auto &step : steps) {
        g_now_ms = step.at_ms;
        EXPECT_EQ(report.Count_Failures(step.add), step.reported) << "at " << step.at_ms << " ms";
        EXPECT_EQ(report.Ms_Until_Due(), step.until_due) << "at " << step.at_ms << " ms";
    }
}

namespace {

// With a null `by` the offender stays zeroed, so its family is AF_UNSPEC, which is how an unknown
// sender is expressed.
apos_send_failures::Peer_Error peer_error(const char *to, unsigned port, const char *by,
                                          std::uint8_t origin, std::uint8_t type, std::uint8_t code,
                                          int error) {
    apos_send_failures::Peer_Error e{};
    e.destination = address(to, port);
    if (by != nullptr) {
        e.offender = address(by, 0);
    }
    e.origin = origin;
    e.type = type;
    e.code = code;
    e.error = error;
    return e;
}

} // namespace

TEST(AposSendFailures, PeerErrorLinesNameTheDestinationTheReasonAndWhoSaidSo) {
    struct Case {
        apos_send_failures::Peer_Error error;
        unsigned count;
        std::string line;
    };
    // The ICMP type and code decide the reason before the errno does: host unreachable,
    // administratively prohibited and time exceeded all carry EHOSTUNREACH here, yet each has its
    // own text.
    const std::vector<Case> cases = {
        {peer_error("127.0.0.1", 60001, "127.0.0.1", SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH,
                    ICMP_PORT_UNREACH, ECONNREFUSED),
         1, "pdDrovane: 127.0.0.1:60001 unreachable: port unreachable, reported by 127.0.0.1\n"},
        {peer_error("10.77.0.3", 60421, "10.77.0.1", SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH,
                    ICMP_HOST_UNREACH, EHOSTUNREACH),
         12,
         "pdDrovane: 10.77.0.3:60421 unreachable: host unreachable, reported by 10.77.0.1 (12 "
         "errors since the last report)\n"},
        {peer_error("10.77.0.2", 60001, "192.0.2.254", SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH,
                    ICMP_NET_UNREACH, ENETUNREACH),
         1,
         "pdDrovane: 10.77.0.2:60001 unreachable: network unreachable, reported by 192.0.2.254\n"},
        {peer_error("10.77.0.2", 60001, "10.77.0.2", SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH,
                    ICMP_PKT_FILTERED, EHOSTUNREACH),
         2,
         "pdDrovane: 10.77.0.2:60001 unreachable: administratively prohibited, reported by "
         "10.77.0.2 (2 errors since the last report)\n"},
        {peer_error("10.77.0.2", 60001, "192.0.2.9", SO_EE_ORIGIN_ICMP, ICMP_TIME_EXCEEDED, 0,
                    EHOSTUNREACH),
         1,
         "pdDrovane: 10.77.0.2:60001 unreachable: time to live exceeded, reported by 192.0.2.9\n"},
        {peer_error("10.77.0.2", 60001, "10.77.0.2", SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH,
                    ICMP_PROT_UNREACH, ENOPROTOOPT),
         1,
         "pdDrovane: 10.77.0.2:60001 unreachable: protocol unreachable, reported by 10.77.0.2\n"},
        {peer_error("10.77.0.2", 60001, "192.0.2.1", SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH,
                    ICMP_FRAG_NEEDED, EMSGSIZE),
         1,
         "pdDrovane: 10.77.0.2:60001 unreachable: fragmentation needed, reported by 192.0.2.1\n"},
        // Messages not named here give the errno; an error whose sender is not known, no sender.
        {peer_error("10.77.0.2", 60001, "192.0.2.1", SO_EE_ORIGIN_ICMP, ICMP_PARAMETERPROB, 0,
                    EPROTO),
         1, "pdDrovane: 10.77.0.2:60001 unreachable: Protocol error, reported by 192.0.2.1\n"},
        {peer_error("10.77.0.2", 60001, "192.0.2.9", SO_EE_ORIGIN_ICMP, ICMP_DEST_UNREACH,
                    ICMP_SR_FAILED, EOPNOTSUPP),
         1,
         "pdDrovane: 10.77.0.2:60001 unreachable: Operation not supported, reported by "
         "192.0.2.9\n"},
        {peer_error("127.0.0.1", 60421, nullptr, SO_EE_ORIGIN_LOCAL, 0, 0, EMSGSIZE), 1,
         "pdDrovane: 127.0.0.1:60421 unreachable: Message too long\n"},
    };
    for (const auto &c : cases) {
        char line[200];
        const int n = apos_send_failures::Format_Peer_Error(line, sizeof line, c.error, c.count);
        EXPECT_EQ(std::string(line, static_cast<std::size_t>(n)), c.line);
    }
}

// What recvmsg(..., MSG_ERRQUEUE) hands over: the destination as the message's name, and a
// control message with the extended error followed by the offender's address.
TEST(AposSendFailures, PeerErrorIsReadFromTheErrorQueuesRecordOnly) {
    // Not an address family: it marks the row whose message carries no name at all.
    constexpr int NO_NAME = -1;
    struct Case {
        int level;
        int type;
        std::uint8_t origin;
        int destination_family; // of the message's name
        sa_family_t offender_family;
        bool read;
    };
    // Every row after the first differs from it in one field, so each refusal can be put down to
    // that field. A missing offender is no reason to refuse; a missing or non-IPv4 destination is.
    const std::vector<Case> cases = {
        {SOL_IP, IP_RECVERR, SO_EE_ORIGIN_ICMP, AF_INET, AF_INET, true},
        {SOL_IP, IP_RECVERR, SO_EE_ORIGIN_ICMP, AF_INET, AF_UNSPEC, true},
        {SOL_IP, IP_RECVERR, SO_EE_ORIGIN_LOCAL, AF_INET, AF_INET, false},
        {SOL_IP, IP_RECVERR, SO_EE_ORIGIN_TIMESTAMPING, AF_INET, AF_INET, false},
        {SOL_IP, IP_RECVERR, SO_EE_ORIGIN_ICMP, NO_NAME, AF_INET, false},
        {SOL_IP, IP_RECVERR, SO_EE_ORIGIN_ICMP, AF_INET6, AF_INET, false},
        {SOL_IP, IP_TTL, SO_EE_ORIGIN_ICMP, AF_INET, AF_INET, false},
        {SOL_SOCKET, IP_RECVERR, SO_EE_ORIGIN_ICMP, AF_INET, AF_INET, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.level << "/" << c.type << " origin " << int(c.origin) << " families "
                     << c.destination_family << "/" << c.offender_family);
        sock_extended_err ee{};
        ee.ee_errno = EHOSTUNREACH;
        ee.ee_origin = c.origin;
        ee.ee_type = ICMP_DEST_UNREACH;
        ee.ee_code = ICMP_HOST_UNREACH;
        sockaddr_in offender = address("198.18.0.254", 0);
        offender.sin_family = c.offender_family;
        // Aligned for cmsghdr, because the CMSG macros use the header in place, and sized with
        // CMSG_SPACE, which counts the header and the padding as well as the payload.
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof ee + sizeof offender)] = {};
        sockaddr_in destination = address("198.18.0.2", 60001);
        destination.sin_family = static_cast<sa_family_t>(c.destination_family);
        msghdr message{};
        // The NO_NAME row passes a null name of length 0, so the odd family cast into
        // `destination` above is not reachable through the message.
        message.msg_name = c.destination_family != NO_NAME ? &destination : nullptr;
        message.msg_namelen = c.destination_family != NO_NAME ? sizeof destination : 0;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // CMSG_FIRSTHDR looks at msg_control and msg_controllen, so both must be set before this.
        cmsghdr *cm = CMSG_FIRSTHDR(&message);
        cm->cmsg_level = c.level;
        cm->cmsg_type = c.type;
        cm->cmsg_len = CMSG_LEN(sizeof ee + sizeof offender);
        std::memcpy(CMSG_DATA(cm), &ee, sizeof ee);
        // The offender's address follows the extended error directly, which is where
        // SO_EE_OFFENDER looks for it. Both are copied bytewise, as CMSG_DATA is not promised to
        // be aligned for them.
        std::memcpy(CMSG_DATA(cm) + sizeof ee, &offender, sizeof offender);

        apos_send_failures::Peer_Error error{};
        // An assertion, not an expectation: `error` is formatted below only on the strength of
        // this result.
        ASSERT_EQ(apos_send_failures::Read_Peer_Error(message, &error), c.read);
        if (c.read) {
            char line[200];
            const int n = apos_send_failures::Format_Peer_Error(line, sizeof line, error, 1);
            EXPECT_EQ(std::string(line, static_cast<std::size_t>(n)),
                      std::string("pdDrovane: 198.18.0.2:60001 unreachable: host unreachable") +
                          (c.offender_family == AF_INET ? ", reported by 198.18.0.254" : "") +
                          "\n");
        }
    }
}

// The kernel's count is cumulative and wraps; each report states the drops since the one before.
TEST(AposSendFailures, ReceiveDropsAreTheIncreaseOfTheKernelsCount) {
    apos_send_failures::Drop_Counter drops;
    // The first reading is measured from zero. The last one is past the wrap: from 0xFFFFFFF0 to 3
    // is 16 steps to zero and 3 more, 19 in unsigned 32-bit arithmetic.
    const std::vector<std::pair<std::uint32_t, unsigned>> readings = {
        {0, 0}, {5, 5}, {5, 0}, {1005, 1000}, {0xFFFFFFF0u, 0xFFFFFFF0u - 1005}, {3, 19}};
    for (const auto &[cumulative, increase] : readings) {
        EXPECT_EQ(drops.Increase(cumulative), increase) << cumulative;
    }
    char line[200];
    const int n = apos_send_failures::Format_Receive_Overflow(line, sizeof line,
                                                              address("0.0.0.0", 60000), 37);
    EXPECT_EQ(std::string(line, static_cast<std::size_t>(n)),
              "pdDrovane: kernel dropped 37 datagram(s) for UDP 0.0.0.0:60000 before they were "
              "read (receive queue full, no memory or bad checksum)\n");
}
