#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apos/capture_stdout.hpp"
#include "udp_peers.hpp"
#include "osl004_apos.hpp"
#include "posix_apos_binding.hpp"
#include "posix_apos_send_failures.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using apos_test::lines_starting;
using apos_test::pattern;
using apos_test::receive_from;
using apos_test::run;
using apos_test::udp_socket_bound;

void send_to(int s, const char *address, int port, const std::vector<unsigned char> &bytes) {
    ASSERT_TRUE(apos_test::send_to(s, address, port, bytes));
}

// The starting values differ from a successful result, so a call that writes neither length nor
// status cannot pass for one.
struct Received {
    std::vector<unsigned char> bytes;
    int length = -1;
    RM_Status_Type status = Invalid_Receive_Message_Param;
};

// Passes `available` on unchanged, even when negative, while the buffer keeps at least one byte so
// that its pointer stays valid. `preset_length` lets a test see whether a failed call touched the
// length. The zero time does not make this a poll: the other-host case relies on the call still
// waiting after more than a second.
Received receive_vc2(int available, int preset_length = -1) {
    Received r;
    r.bytes.assign(static_cast<std::size_t>(available > 0 ? available : 1), 0);
    r.length = preset_length;
    Receive_Message(2, r.bytes.data(), available, Time_Type{0, 0}, &r.length, &r.status);
    return r;
}

class AposChannel : public ::testing::Test {
  protected:
    void SetUp() override {
        posix_apos_binding__Initialise();
        sender_ = socket(AF_INET, SOCK_DGRAM, 0);
    }
    void TearDown() override { close(sender_); }
    int sender_ = -1;
};

} // namespace

TEST_F(AposChannel, SendChannelsReachTheirPortsFromOneSourcePort) {
    // Both listeners must be bound before the first send, since a datagram to a port nobody holds
    // is lost.
    const int manager = udp_socket_bound("127.0.0.1", APOS_PF_MANAGER_PORT);
    const int monitor = udp_socket_bound("127.0.0.1", APOS_MONITORING_PORT);
    ASSERT_GE(manager, 0);
    ASSERT_GE(monitor, 0);
    Stdout_Capture out;
    const auto eli = pattern(28, 1);
    const auto log = pattern(40, 2);
    SMNB_Status_Type status = Invalid_Send_Non_Blocking_VC;
    // These numbers surround the two sending channels, 1 and 255, and include values that would
    // alias if cut to 8 bits: 256 would become 0 and -1 would become 255. Each must report OK and
    // yet put nothing on the wire.
    for (int vc : {0, 2, 3, 254, 256, -1}) {
        // Reset for each channel, so that an OK left by the previous call cannot hide one that
        // sets nothing.
        status = Invalid_Send_Non_Blocking_VC;
        Send_Message_Non_Blocking(vc, log.data(), static_cast<int>(log.size()), &status);
        EXPECT_EQ(status, Non_Blocking_Message_Sent_OK) << vc;
    }
    Send_Message_Non_Blocking(1, eli.data(), static_cast<int>(eli.size()), &status);
    EXPECT_EQ(status, Non_Blocking_Message_Sent_OK);
    Send_Message_Non_Blocking(255, log.data(), static_cast<int>(log.size()), &status);
    EXPECT_EQ(status, Non_Blocking_Message_Sent_OK);

    std::vector<unsigned char> got;
    int port1 = 0, port255 = 0;
    ASSERT_TRUE(receive_from(manager, got, port1, 5000));
    EXPECT_EQ(got, eli) << "the first datagram on 60001 is the VC 1 one";
    ASSERT_TRUE(receive_from(monitor, got, port255, 5000));
    EXPECT_EQ(got, log) << "the first datagram on 60421 is the VC 255 one";
    EXPECT_EQ(port1, port255);
    // A stray datagram from the loop carries the same bytes as the VC 255 one, so the content
    // checks alone could miss it on the monitor port; the empty queues show that exactly one
    // arrived on each.
    EXPECT_FALSE(receive_from(manager, got, port1, 0));
    EXPECT_FALSE(receive_from(monitor, got, port255, 0));
    EXPECT_EQ(out.text(), "");
    close(manager);
    close(monitor);
}

// UDP has no handshake, so handing the datagram to the kernel is all the status can report.
TEST_F(AposChannel, SendWithoutListenerStillReportsOk) {
    const auto eli = pattern(28, 3);
    SMNB_Status_Type status = Invalid_Send_Non_Blocking_VC;
    Send_Message_Non_Blocking(1, eli.data(), static_cast<int>(eli.size()), &status);
    EXPECT_EQ(status, Non_Blocking_Message_Sent_OK);
}

TEST_F(AposChannel, ReceivesWholeAndCutDatagrams) {
    struct Case {
        std::size_t sent;
        int available;
        int expected;
    };
    // Expected is the smaller of sent and available. 65507 is the IPv4 maximum, 65535 less 20
    // bytes of IP header and 8 of UDP header. The row 1000, 100 loses its last 900 bytes, and the
    // next receive must start with the next datagram. A new row must keep expected within both
    // sizes, because std::equal reads that many bytes from both vectors.
    constexpr Case cases[] = {
        {65507, 65507, 65507}, {1000, 100, 100}, {1, 4096, 1}, {100, 100, 100}};
    for (const Case &c : cases) {
        const auto bytes = pattern(c.sent, static_cast<unsigned>(c.sent));
        send_to(sender_, "127.0.0.1", APOS_BASE_PORT, bytes);
        const Received r = receive_vc2(c.available);
        EXPECT_EQ(r.status, Blocking_Message_Received_OK) << c.sent;
        ASSERT_EQ(r.length, c.expected) << c.sent;
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + c.expected, r.bytes.begin()));
    }
}

// An empty datagram is reported as a failed receive, but costs no pause: the next datagram is
// read at once (a real receive error would pause one second).
TEST_F(AposChannel, EmptyDatagramIsAFailedReceiveWithoutAPause) {
    Stdout_Capture out;
    send_to(sender_, "127.0.0.1", APOS_BASE_PORT, {});
    const auto bytes = pattern(10, 9);
    send_to(sender_, "127.0.0.1", APOS_BASE_PORT, bytes);
    // Both datagrams are already queued, so the time covers the two receives alone; the 0.5 s
    // bound sits between an immediate read and the one-second pause.
    const auto start = Clock::now();
    const Received failed = receive_vc2(100, 4242);
    const Received ok = receive_vc2(100);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(failed.status, Received_Blocking_Timeout);
    EXPECT_EQ(failed.length, 4242) << "length untouched";
    // rfind with position 0 tests for a prefix only, which leaves the errno number after it open.
    EXPECT_EQ(out.text().rfind("failed to receive message - errno = ", 0), 0u) << out.text();
    EXPECT_EQ(ok.status, Blocking_Message_Received_OK);
    ASSERT_EQ(ok.length, 10);
    EXPECT_LT(took, 0.5) << "expected no pause (under 0.5 s), took " << took << " s";
}

TEST_F(AposChannel, NegativeLengthIsRefusedBeforeAnyReceive) {
    const auto bytes = pattern(10, 4);
    // Queued before the refused call, so that a call which read first and checked the length later
    // would consume it and leave the second receive waiting.
    send_to(sender_, "127.0.0.1", APOS_BASE_PORT, bytes);
    const Received refused = receive_vc2(-1, 4242);
    EXPECT_EQ(refused.status, Invalid_Receive_Blocking_Length);
    EXPECT_EQ(refused.length, 4242) << "length untouched";
    const Received ok = receive_vc2(100);
    EXPECT_EQ(ok.status, Blocking_Message_Received_OK);
    EXPECT_EQ(ok.length, 10) << "the waiting datagram was not consumed";
}

// An address text that names no IPv4 address leaves the all-zero address, after its line.
TEST(AposAddress, UnconvertibleTextGivesTheZeroAddress) {
    for (const char *text : {"not an address", "256.1.1.1", ""}) {
        SCOPED_TRACE(text);
        Stdout_Capture out;
        sockaddr_in address{};
        // The non-zero fill proves that the zeros are written by the call. The comparison spans
        // the whole structure, so the family and the port 60001 must be absent from the result
        // too.
        std::memset(&address, 0x5A, sizeof address);
        setup_tx_addr(&address, text, 60001);
        EXPECT_EQ(out.text(), "inet_aton failed\n");
        const sockaddr_in zero{};
        EXPECT_EQ(std::memcmp(&address, &zero, sizeof address), 0);
    }
}

// The status starts as OK and the length as 77, so the refusal must be written and the length left
// alone. Nothing is sent here, so a channel that was wrongly accepted would block the case.
TEST_F(AposChannel, OnlyChannelTwoReceives) {
    for (int vc : {0, 1, 3, 255}) {
        char buf[8];
        int length = 77;
        RM_Status_Type status = Blocking_Message_Received_OK;
        Receive_Message(vc, buf, sizeof buf, Time_Type{0, 0}, &length, &status);
        EXPECT_EQ(status, Invalid_Receive_Blocking_VC) << vc;
        EXPECT_EQ(length, 77);
    }
}

TEST_F(AposChannel, UnimplementedChannelOperationsAreStubs) {
    Stdout_Capture out;
    char buf[4] = {};
    // 42 marks each output argument; finding it afterwards shows that the stub printed its line
    // and wrote no result.
    auto sm = static_cast<SM_Status_Type>(42);
    Send_Message(1, buf, 4, Time_Type{0, 0}, &sm);
    int length = 42;
    auto rmnb = static_cast<RMNB_Status_Type>(42);
    Receive_Message_Non_Blocking(2, buf, 4, &length, &rmnb);
    const std::uint16_t in[1] = {2};
    VC_Set_Type set_out = {42, 42, 42, 42, 42, 42};
    auto womc = static_cast<WOMC_Status_Type>(42);
    Wait_On_Multi_Channel(in, 1, Time_Type{0, 0}, &set_out, &womc);
    EXPECT_EQ(out.text(), "APOS interface not yet implemented\n"
                          "APOS interface not yet implemented\n"
                          "APOS interface not yet implemented\n");
    EXPECT_EQ(sm, 42u);
    EXPECT_EQ(rmnb, 42u);
    EXPECT_EQ(length, 42);
    EXPECT_EQ(womc, 42u);
    EXPECT_EQ(set_out[0], 42);
}

// A datagram from one of this host's own non-loopback addresses, one that appeared after the
// receive port was bound, is accepted.
TEST_F(AposChannel, OwnInterfaceAddressAddedLaterIsAccepted) {
    // The interface is made after SetUp has started the layer, so a list of own addresses taken
    // only at start would lack 198.18.5.1. Creating it needs network administration rights, hence
    // the skip.
    if (run("ip link add apos_own type veth peer name apos_own_peer") != 0 ||
        run("ip addr add 198.18.5.1/24 dev apos_own") != 0 || run("ip link set apos_own up") != 0) {
        GTEST_SKIP() << "cannot create a veth interface here";
    }
    // Binding to the new address fixes the source address the layer sees; the port does not
    // matter, so the kernel picks it.
    const int s = udp_socket_bound("198.18.5.1", 0);
    ASSERT_GE(s, 0);
    Stdout_Capture out;
    const auto bytes = pattern(16, 5);
    send_to(s, "198.18.5.1", APOS_BASE_PORT, bytes);
    const Received r = receive_vc2(100);
    EXPECT_EQ(r.status, Blocking_Message_Received_OK);
    EXPECT_EQ(r.length, 16);
    EXPECT_EQ(lines_starting(out.text(), "dropped"), "");
    close(s);
    // Deleting one end of a veth pair removes its peer as well.
    run("ip link del apos_own");
}

// Another host: a child process in a network namespace of its own, joined to ours by a veth
// pair on 198.18.0.0/24.
class AposSenderCheck : public AposChannel {
  protected:
    void SetUp() override {
        AposChannel::SetUp();
        const std::string why = other_.start("apos_v", "198.18.0.1", "198.18.0.2", APOS_BASE_PORT);
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
        ready_ = true;
    }
    // The other host sends n datagrams; returns once they are sent.
    void other_host_sends(unsigned char n) { ASSERT_TRUE(other_.sends(n)); }

    apos_test::Other_Host other_;
    bool ready_ = false;
};

TEST_F(AposSenderCheck, OtherHostsAreDroppedCountedAndReportedOncePerSecond) {
    ASSERT_TRUE(ready_);
    const int monitor = udp_socket_bound("127.0.0.1", APOS_MONITORING_PORT);
    ASSERT_GE(monitor, 0);
    Stdout_Capture out;
    std::atomic<bool> received{false};
    Received local;
    std::thread receiver([&] {
        local = receive_vc2(100);
        received = true;
    });

    other_host_sends(1);
    const std::string first = "dropped 1 datagram(s) from other hosts, last from 198.18.0.2\n";
    ASSERT_TRUE(out.wait_for(first, std::chrono::milliseconds(5000))) << out.text();
    const auto first_at = Clock::now();
    EXPECT_FALSE(received.load()) << "a datagram from another host reached the caller";

    other_host_sends(20);
    const std::string second = "dropped 20 datagram(s) from other hosts, last from 198.18.0.2\n";
    ASSERT_TRUE(out.wait_for(second, std::chrono::milliseconds(5000))) << out.text();
    const double gap = std::chrono::duration<double>(Clock::now() - first_at).count();
    EXPECT_GE(gap, 0.95) << "expected the second line at least 1 s after the first, got " << gap;
    EXPECT_EQ(lines_starting(out.text(), "dropped"), first + second) << "one line per second";
    EXPECT_FALSE(received.load());

    // Each summary reaches the monitoring tool too, as a log record of the domain.
    for (const std::string &line : {first, second}) {
        std::vector<unsigned char> got;
        int port = 0;
        if (!receive_from(monitor, got, port, 5000)) {
            ADD_FAILURE() << "no record of: " << line;
            continue;
        }
        const std::string record(got.begin(), got.end());
        EXPECT_EQ(record.rfind("$4_pdDrovane~Level1/", 0), 0U) << record;
        EXPECT_EQ(record.substr(record.find(':') + 1), line);
    }
    close(monitor);

    const auto bytes = pattern(12, 12);
    send_to(sender_, "127.0.0.1", APOS_BASE_PORT, bytes);
    receiver.join();
    EXPECT_EQ(local.status, Blocking_Message_Received_OK);
    ASSERT_EQ(local.length, 12);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), local.bytes.begin()));
}

// A plain TEST, because the fixture's SetUp would start the layer in this process and compete with
// `holder` for the port.
TEST(AposChannelBind, PortTakenEndsTheProcessWithTheBindFailedStatus) {
    const int holder = udp_socket_bound("0.0.0.0", APOS_BASE_PORT);
    ASSERT_GE(holder, 0);
    // The child should end inside the initialise call; if it came back, the extra line and status
    // 5 would fail the checks below.
    const Child_Result child = run_in_child([] {
        posix_apos_binding__Initialise();
        std::printf("returned\n");
        return 5;
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.status, APOS_EXIT_BIND_FAILED);
    // Guards the constant itself: were it 0, the comparison above would still pass while the
    // process reported success.
    EXPECT_NE(child.status, 0);
    EXPECT_EQ(child.text, "Bind failed\n");
    EXPECT_EQ(child.err, "pdDrovane: cannot bind UDP 0.0.0.0:60000: Address already in use\n");
    close(holder);
}

// Without the local routes of the loopback nothing on this host can be reached: each failed
// send keeps its fixed line on standard output, and standard error names each destination and
// the reason at once, the first failure of each being reported. Then a route refuses the
// loopback's addresses as unreachable: that send's own "No route to host" is one an error left
// pending may give too, and it is told from one all the same. The namespace is this case's
// own, so the routes need no restoring. The child sets the layer up itself: a process is forked
// before it has any thread, as a fork beside running threads is unsafe under the sanitizers.
TEST(AposChannelSend, FailedSendsKeepTheirLineAndNameTheDestinationOnStandardError) {
    if (run("ip route del local 127.0.0.0/8 dev lo table local && "
            "ip route del local 127.0.0.1 dev lo table local") != 0) {
        GTEST_SKIP() << "cannot remove the loopback's local routes here";
    }
    struct Case {
        const char *routes; // run before the case, after those of the cases before it
        const char *reason;
    };
    const Case cases[] = {{"true", "Network is unreachable"},
                          {"ip route add unreachable 127.0.0.0/8", "No route to host"}};
    const auto bytes = pattern(28, 4);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        ASSERT_EQ(run(c.routes), 0) << c.routes;
        const Child_Result child = run_in_child([&bytes] {
            posix_apos_binding__Initialise();
            SMNB_Status_Type status = Invalid_Send_Non_Blocking_VC;
            Send_Message_Non_Blocking(1, bytes.data(), static_cast<int>(bytes.size()), &status);
            const bool ok1 = status == Non_Blocking_Message_Sent_OK;
            status = Invalid_Send_Non_Blocking_VC;
            Send_Message_Non_Blocking(255, bytes.data(), static_cast<int>(bytes.size()), &status);
            return ok1 && status == Non_Blocking_Message_Sent_OK ? 0 : 1;
        });
        ASSERT_TRUE(child.exited);
        EXPECT_EQ(child.status, 0) << "the status stays Non_Blocking_Message_Sent_OK";
        // Without the real-time right the layer's thread starts print their lines too.
        EXPECT_EQ(lines_starting(child.text, "sendto"), "sendto failed\nsendto failed\n");
        EXPECT_EQ(lines_starting(child.err, "pdDrovane:"),
                  std::string("pdDrovane: sendto 127.0.0.1:60001 failed: ") + c.reason +
                      "\npdDrovane: sendto 127.0.0.1:60421 failed: " + c.reason + "\n");
    }
}

namespace {

// The socket of this process that the layer made for `port` (0: the send socket, bound to no
// fixed port), found among the open descriptors: the layer keeps its sockets to itself.
int layer_socket(int port, int other_than = -1) {
    for (int fd = 0; fd < 256; ++fd) {
        int type = 0;
        socklen_t type_len = sizeof type;
        sockaddr_in local{};
        socklen_t local_len = sizeof local;
        if (fd == other_than || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 ||
            type != SOCK_DGRAM ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_len) != 0 ||
            local.sin_family != AF_INET) {
            continue;
        }
        const int bound = ntohs(local.sin_port);
        if (port == 0 ? bound != APOS_BASE_PORT : bound == port) {
            return fd;
        }
    }
    return -1;
}

// Whether this system hands over the address of whoever answered with an ICMP error (the
// kernel does; qemu-user's translation of the error record loses it). Nobody may hold `port`.
bool error_queue_names_the_offender(int port) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    setsockopt(s, SOL_IP, IP_RECVERR, &on, sizeof on);
    sockaddr_in to{};
    setup_tx_addr(&to, "127.0.0.1", port);
    sendto(s, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    pollfd p{s, 0, 0};
    bool named = false;
    if (poll(&p, 1, 2000) == 1) {
        char data[4];
        iovec iov{data, sizeof data};
        alignas(cmsghdr) unsigned char control[256];
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        if (recvmsg(s, &m, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0) {
            for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
                sockaddr_in offender{};
                std::memcpy(&offender, CMSG_DATA(c) + sizeof(sock_extended_err), sizeof offender);
                named = named || (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR &&
                                  offender.sin_family == AF_INET);
            }
        }
    }
    close(s);
    return named;
}

// Whether this system counts a socket's dropped datagrams for it (qemu-user 7 refuses the
// option).
bool drop_count_available() {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    const bool available = setsockopt(s, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
    close(s);
    return available;
}

// Sends one byte on the layer's send socket `tx` past the layer, to the platform manager's port,
// which nobody holds, and waits until the kernel has left its "port unreachable" pending there.
bool leave_error_pending(int tx) {
    sockaddr_in manager{};
    setup_tx_addr(&manager, "127.0.0.1", APOS_PF_MANAGER_PORT);
    pollfd pending{tx, 0, 0};
    return sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr *>(&manager), sizeof manager) == 1 &&
           poll(&pending, 1, 5000) == 1;
}

void send_on(int vc, const std::vector<unsigned char> &bytes) {
    SMNB_Status_Type status = Invalid_Send_Non_Blocking_VC;
    Send_Message_Non_Blocking(vc, bytes.data(), static_cast<int>(bytes.size()), &status);
}

} // namespace

// Nobody holds the two peers' ports, or the peers' host refuses them (a reject rule in this
// case's own namespace stands in for a router without a route): each destination is named on
// standard error with the reason, once within the second, and standard output stays silent.
TEST(AposChannelSend, UnreachablePeersAreNamedOnStandardErrorAlone) {
    struct Case {
        const char *reject; // nftables reject type for both ports, or nullptr
        std::string reason;
    };
    const std::vector<Case> cases = {{nullptr, "port unreachable"},
                                     {"host-unreachable", "host unreachable"},
                                     {"net-unreachable", "network unreachable"},
                                     {"admin-prohibited", "administratively prohibited"}};
    const auto bytes = pattern(28, 6);
    const std::string by_whom =
        error_queue_names_the_offender(APOS_PF_MANAGER_PORT) ? ", reported by 127.0.0.1" : "";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        if (c.reject != nullptr &&
            run(std::string("nft add table inet apos_peers && nft add chain inet apos_peers in "
                            "'{ type filter hook input priority 0; }' && nft add rule inet "
                            "apos_peers in udp dport '{ 60001, 60421 }' reject with icmp type ") +
                c.reject) != 0) {
            run("nft delete table inet apos_peers");
            GTEST_SKIP() << "cannot add an nftables reject rule here";
        }
        const Child_Result child = run_in_child([&bytes] {
            posix_apos_binding__Initialise();
            for (int i = 0; i < 3; ++i) {
                send_on(1, bytes);
                send_on(255, bytes);
            }
            // An answer the kernel handed on late is taken by one more send.
            pollfd late{layer_socket(0), 0, 0};
            if (poll(&late, 1, 100) == 1) {
                send_on(1, bytes);
            }
            return 0;
        });
        run("nft delete table inet apos_peers");
        ASSERT_TRUE(child.exited);
        EXPECT_EQ(lines_starting(child.text, "sendto"), "");
        EXPECT_EQ(lines_starting(child.text, "pdDrovane"), "");
        const std::string by = c.reason + by_whom + "\n";
        EXPECT_EQ(lines_starting(child.err, "pdDrovane:"),
                  "pdDrovane: 127.0.0.1:60001 unreachable: " + by +
                      "pdDrovane: 127.0.0.1:60421 unreachable: " + by);
    }
}

// An answer that comes after the send that caused it (from another host it always does) is
// still pending when the next datagram is sent, and the kernel hands it to that send instead
// of sending: the next datagram must go out all the same, with nothing on standard output.
TEST(AposChannelSend, ErrorLeftPendingByAnEarlierDatagramCostsTheNextOneNothing) {
    const auto bytes = pattern(40, 7);
    const std::string by_whom =
        error_queue_names_the_offender(APOS_PF_MANAGER_PORT) ? ", reported by 127.0.0.1" : "";
    const Child_Result child = run_in_child([&bytes] {
        posix_apos_binding__Initialise();
        const int monitor = udp_socket_bound("127.0.0.1", APOS_MONITORING_PORT);
        const int tx = layer_socket(0, monitor);
        if (monitor < 0 || tx < 0) {
            return 2;
        }
        // Past the layer: nobody holds 60001, so the kernel leaves "port unreachable" pending.
        if (!leave_error_pending(tx)) {
            return 3;
        }
        send_on(255, bytes);
        std::vector<unsigned char> got;
        int port = 0;
        return receive_from(monitor, got, port, 5000) && got == bytes ? 0 : 4;
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.status, 0) << "the monitoring datagram did not arrive";
    EXPECT_EQ(lines_starting(child.text, "sendto"), "");
    EXPECT_EQ(lines_starting(child.err, "pdDrovane:"),
              "pdDrovane: 127.0.0.1:60001 unreachable: port unreachable" + by_whom + "\n");
}

// Datagrams dropped for a full receive queue are reported with their number when the next
// datagram comes; those dropped within a second of that report are reported a second after it,
// even when nothing else comes by then (the receive waits for it).
TEST(AposChannelReceive, QueueOverflowsAreReportedOnStandardErrorWithTheirCount) {
    if (!drop_count_available()) {
        GTEST_SKIP() << "this system gives no count of a socket's dropped datagrams (SO_RXQ_OVFL)";
    }
    const Child_Result child = run_in_child([] {
        posix_apos_binding__Initialise();
        const int rx = layer_socket(APOS_BASE_PORT);
        const int sender = socket(AF_INET, SOCK_DGRAM, 0);
        int err_pipe[2];
        if (rx < 0 || sender < 0 || pipe(err_pipe) != 0) {
            return 2;
        }
        constexpr int FLOOD = 64;
        const auto big = pattern(60000, 1);
        const auto marker = pattern(8, 2);
        // Floods the receive queue, empties it and sends one more: how many were queued.
        auto flood = [&] {
            for (int i = 0; i < FLOOD; ++i) {
                send_to(sender, "127.0.0.1", APOS_BASE_PORT, big);
            }
            int queued = 0;
            // Until the queue stays empty a while: the kernel may hand datagrams on late.
            for (pollfd p{rx, POLLIN, 0}; poll(&p, 1, 200) == 1; ++queued) {
                receive_vc2(70000);
            }
            send_to(sender, "127.0.0.1", APOS_BASE_PORT, marker);
            return receive_vc2(100).length == 8 ? queued : -1;
        };
        const int first = flood();
        // The second report is not due yet: standard error goes to a pipe, to see it come
        // while a receive waits.
        const int saved_err = dup(2);
        dup2(err_pipe[1], 2);
        const int second = flood();
        std::thread receiver([] { receive_vc2(100); });
        std::string line;
        for (pollfd p{err_pipe[0], POLLIN, 0};
             line.find('\n') == std::string::npos && poll(&p, 1, 5000) == 1;) {
            char chunk[256];
            const ssize_t n = read(err_pipe[0], chunk, sizeof chunk);
            line.append(chunk, static_cast<std::size_t>(n > 0 ? n : 0));
        }
        send_to(sender, "127.0.0.1", APOS_BASE_PORT, marker);
        receiver.join();
        dup2(saved_err, 2);
        (void)!write(2, line.data(), line.size());
        std::printf("queued %d %d\n", FLOOD - first, FLOOD - second);
        return first > 0 && second > 0 ? 0 : 3;
    });
    ASSERT_TRUE(child.exited);
    ASSERT_EQ(child.status, 0);
    unsigned dropped1 = 0, dropped2 = 0;
    ASSERT_EQ(std::sscanf(lines_starting(child.text, "queued").c_str(), "queued %u %u", &dropped1,
                          &dropped2),
              2)
        << child.text;
    ASSERT_GT(dropped1, 0U) << "the flood did not overrun the queue";
    ASSERT_GT(dropped2, 0U);
    EXPECT_EQ(lines_starting(child.text, "pdDrovane"), "");
    const auto line = [](unsigned n) {
        return "pdDrovane: kernel dropped " + std::to_string(n) +
               " datagram(s) for UDP 0.0.0.0:60000 before they were read (receive queue full, "
               "no memory or bad checksum)\n";
    };
    EXPECT_EQ(lines_starting(child.err, "pdDrovane:"), line(dropped1) + line(dropped2));
}

// A datagram that a queue of this host drops (here a traffic limit on the loopback) fails its
// send with ENOBUFS once the socket asks for its errors, where it used to count as sent: it
// stays off standard output, and standard error names it.
TEST(AposChannelSend, DatagramDroppedByALocalQueueStaysOffStandardOutput) {
    if (run("tc qdisc add dev lo root tbf rate 8kbit burst 1600 limit 3000") != 0) {
        GTEST_SKIP() << "cannot limit the loopback's traffic here (tc)";
    }
    const auto bytes = pattern(1000, 8);
    const Child_Result child = run_in_child([&bytes] {
        posix_apos_binding__Initialise();
        for (int i = 0; i < 20; ++i) {
            send_on(1, bytes);
        }
        return 0;
    });
    run("tc qdisc del dev lo root");
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(lines_starting(child.text, "sendto"), "");
    // The first datagrams fit the limit's burst and meet nobody on the port: the report of that
    // may come too, depending on when its answer is read.
    const std::string refused =
        "pdDrovane: sendto 127.0.0.1:60001 failed: No buffer space available";
    const std::string unreachable = "pdDrovane: 127.0.0.1:60001 unreachable: port unreachable";
    std::istringstream err(lines_starting(child.err, "pdDrovane:"));
    int refusals = 0;
    for (std::string l; std::getline(err, l);) {
        if (l == refused) {
            ++refusals;
        } else {
            EXPECT_EQ(l.rfind(unreachable, 0), 0U) << l;
        }
    }
    EXPECT_EQ(refusals, 1) << child.err;
}

// The send buffer held by a traffic limit that queues rather than drops: a send never waits for
// room. The datagrams that find none are dropped and said on standard error, once within the
// second; standard output stays silent. (A send that waited would hold the child past its alarm:
// the limit lets one datagram through a second.)
TEST(AposChannelSend, FullSendBufferDropsTheDatagramWithoutWaiting) {
    if (run("tc qdisc add dev lo root tbf rate 8kbit burst 1600 limit 10000000") != 0) {
        GTEST_SKIP() << "cannot limit the loopback's traffic here (tc)";
    }
    const auto bytes = pattern(1000, 9);
    const Child_Result child = run_in_child([&bytes] {
        posix_apos_binding__Initialise();
        const int tx = layer_socket(0);
        const int smallest = 1;
        if (tx < 0 || setsockopt(tx, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest) != 0) {
            return 2;
        }
        for (int i = 0; i < 40; ++i) {
            send_on(255, bytes);
        }
        return 0;
    });
    run("tc qdisc del dev lo root");
    ASSERT_TRUE(child.exited) << "a send waited for room in the send buffer";
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(lines_starting(child.text, "sendto"), "");
    const std::string line =
        "pdDrovane: sendto 127.0.0.1:60421 failed: send buffer full, datagram dropped";
    const std::string err = lines_starting(child.err, "pdDrovane: sendto");
    EXPECT_EQ(err.substr(0, line.size() + 1), line + "\n") << err;
}

// The monitoring tool's datagrams held by a slow link of their own (a class of the loopback's
// traffic for port 60421 alone): they may fill half the send buffer, never the platform
// manager's share, whose datagrams all go.
TEST(AposChannelSend, SlowMonitoringLinkLeavesThePlatformManagerRoom) {
    if (run("tc qdisc add dev lo root handle 1: htb default 1 && "
            "tc class add dev lo parent 1: classid 1:1 htb rate 1gbit && "
            "tc class add dev lo parent 1: classid 1:2 htb rate 8kbit ceil 8kbit && "
            "tc qdisc add dev lo parent 1:2 handle 20: pfifo limit 100000 && "
            "tc filter add dev lo parent 1: protocol ip u32 match ip dport 60421 0xffff "
            "flowid 1:2") != 0) {
        run("tc qdisc del dev lo root");
        GTEST_SKIP() << "cannot shape the loopback's traffic here (tc htb)";
    }
    const auto record = pattern(1000, 12);
    const auto status = pattern(28, 13);
    const Child_Result child = run_in_child([&record, &status] {
        posix_apos_binding__Initialise();
        const int manager = udp_socket_bound("127.0.0.1", APOS_PF_MANAGER_PORT);
        if (manager < 0) {
            return 2;
        }
        for (int i = 0; i < 1000; ++i) {
            send_on(255, record);
        }
        std::vector<unsigned char> got;
        int port = 0;
        int arrived = 0;
        for (int i = 0; i < 20; ++i) {
            send_on(1, status);
            arrived += receive_from(manager, got, port, 2000) && got == status ? 1 : 0;
        }
        std::printf("arrived %d\n", arrived);
        return 0;
    });
    run("tc qdisc del dev lo root");
    ASSERT_TRUE(child.exited);
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(lines_starting(child.text, "arrived"), "arrived 20\n");
    EXPECT_EQ(lines_starting(child.err, "pdDrovane: sendto 127.0.0.1:60001"), "");
    EXPECT_NE(child.err.find("pdDrovane: sendto 127.0.0.1:60421 failed: send buffer full"),
              std::string::npos)
        << child.err;
}

namespace {

// Reads of the send socket's error queue by the layer, counted by the test's wrap of recvmsg.
std::atomic<int> errorQueueReads{0};
std::atomic<int> countedSocket{-1};

} // namespace

namespace {

void count_read(int fd, int flags) {
    if (fd == countedSocket.load() && (flags & MSG_ERRQUEUE) != 0) {
        ++errorQueueReads;
    }
}

} // namespace

// With 64-bit time on a 32-bit target the C library's recvmsg is __recvmsg64.
#ifdef __USE_TIME_BITS64
extern "C" ssize_t __real___recvmsg64(int fd, msghdr *message, int flags);
extern "C" ssize_t __wrap___recvmsg64(int fd, msghdr *message, int flags) {
    count_read(fd, flags);
    return __real___recvmsg64(fd, message, flags);
}
#else
extern "C" ssize_t __real_recvmsg(int fd, msghdr *message, int flags);
extern "C" ssize_t __wrap_recvmsg(int fd, msghdr *message, int flags) {
    count_read(fd, flags);
    return __real_recvmsg(fd, message, flags);
}
#endif

// A send that meets no error pending costs one system call: the error queue is read only when a
// send met an error an earlier datagram left (the queue then holds it).
TEST(AposChannelSend, ErrorQueueIsReadOnlyAfterASendMetAnError) {
    const auto bytes = pattern(28, 10);
    const Child_Result child = run_in_child([&bytes] {
        posix_apos_binding__Initialise();
        const int tx = layer_socket(0);
        const int manager = udp_socket_bound("127.0.0.1", APOS_PF_MANAGER_PORT);
        if (tx < 0 || manager < 0) {
            return 2;
        }
        countedSocket = tx;
        std::vector<unsigned char> got;
        int port = 0;
        int arrived = 0;
        for (int i = 0; i < 50; ++i) {
            send_on(1, bytes);
            arrived += receive_from(manager, got, port, 5000) ? 1 : 0;
        }
        const int quiet = errorQueueReads.load();
        // Nobody holds 60001 any more: its answer leaves an error pending for the next send.
        close(manager);
        send_on(1, bytes);
        pollfd pending{tx, 0, 0};
        static_cast<void>(poll(&pending, 1, 5000));
        send_on(1, bytes);
        std::printf("arrived %d, reads %d, then %d\n", arrived, quiet, errorQueueReads.load());
        return 0;
    });
    ASSERT_TRUE(child.exited);
    ASSERT_EQ(child.status, 0);
    int arrived = -1, quiet = -1, then = -1;
    ASSERT_EQ(std::sscanf(lines_starting(child.text, "arrived").c_str(),
                          "arrived %d, reads %d, then %d", &arrived, &quiet, &then),
              3)
        << child.text;
    EXPECT_EQ(arrived, 50);
    EXPECT_EQ(quiet, 0) << "the error queue was read after sends that met no error";
    EXPECT_GE(then, 1) << "the error met pending was never read off the queue: " << child.err;
}

namespace {

// Errors the test's wrap of the binding's send makes pending on the send socket before each of its
// sends, as a failed neighbour lookup's errors keep coming while a send is tried: the wrap first
// sends a datagram to a port nobody holds, past the layer, and waits until its answer is on the
// socket.
std::atomic<int> injectedSocket{-1};
std::atomic<int> injectionsLeft{0};
std::atomic<int> injected{0};

} // namespace

// The binding's send (apos_send_failures::Send_Datagram), wrapped by its symbol's name.
extern "C" ssize_t __real__ZN18apos_send_failures13Send_DatagramEiPKvjRK11sockaddr_in(
    int fd, const void *bytes, std::uint32_t length, const sockaddr_in &to);
extern "C" ssize_t __wrap__ZN18apos_send_failures13Send_DatagramEiPKvjRK11sockaddr_in(
    int fd, const void *bytes, std::uint32_t length, const sockaddr_in &to) {
    if (fd == injectedSocket.load() && injectionsLeft.fetch_sub(1) > 0) {
        sockaddr_in nobody{};
        setup_tx_addr(&nobody, "127.0.0.1", APOS_PF_MANAGER_PORT);
        pollfd pending{fd, 0, 0};
        if (sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr *>(&nobody), sizeof nobody) ==
                1 &&
            poll(&pending, 1, 5000) == 1) {
            ++injected;
        }
    }
    return __real__ZN18apos_send_failures13Send_DatagramEiPKvjRK11sockaddr_in(fd, bytes, length,
                                                                              to);
}

// A switched-off host's errors come by the hundred when this host's neighbour lookup for it
// fails, one per datagram that waited for it, and each sets the error pending again: a send
// that meets a new one at each of many tries still goes, and nothing is said of it on standard
// output. (With a connected peer the errors are its, here the platform manager's port.)
TEST(AposChannelSend, ErrorsThatKeepComingWhileASendIsTriedCostItNothing) {
    constexpr int ERRORS = 40;
    const auto bytes = pattern(36, 12);
    const Child_Result child = run_in_child([&bytes] {
        posix_apos_binding__Initialise();
        const int monitor = udp_socket_bound("127.0.0.1", APOS_MONITORING_PORT);
        const int tx = layer_socket(0, monitor);
        if (monitor < 0 || tx < 0) {
            return 2;
        }
        injectedSocket = tx;
        injectionsLeft = ERRORS;
        send_on(255, bytes);
        injectedSocket = -1;
        std::printf("injected %d\n", injected.load());
        // The reports' log records come to the monitoring tool first.
        std::vector<unsigned char> got;
        int port = 0;
        for (int i = 0; i < 10 && receive_from(monitor, got, port, 2000); ++i) {
            if (got == bytes) {
                return 0;
            }
        }
        return 3;
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.status, 0) << "the datagram did not arrive: " << child.err;
    EXPECT_EQ(lines_starting(child.text, "injected"), "injected " + std::to_string(ERRORS) + "\n");
    EXPECT_EQ(lines_starting(child.text, "sendto"), "");
    EXPECT_EQ(lines_starting(child.err, "pdDrovane: sendto"), "");
    EXPECT_NE(child.err.find("pdDrovane: 127.0.0.1:60001 unreachable: port unreachable"),
              std::string::npos)
        << child.err;
}

// The error queue takes its room from the socket's receive buffer, which nothing reads on the
// send socket: datagrams sent to its port fill it. An answer that comes then still leaves its
// error pending, with nothing queued; the next send meets it and must go all the same.
TEST(AposChannelSend, ErrorLeftPendingWithoutRoomOnTheQueueCostsTheNextSendNothing) {
    const auto bytes = pattern(32, 13);
    const Child_Result child = run_in_child([&bytes] {
        posix_apos_binding__Initialise();
        const int monitor = udp_socket_bound("127.0.0.1", APOS_MONITORING_PORT);
        const int tx = layer_socket(0, monitor);
        const int filler = socket(AF_INET, SOCK_DGRAM, 0);
        std::vector<unsigned char> got;
        int port = 0;
        // The first send gives the send socket its port.
        send_on(255, bytes);
        sockaddr_in own{};
        socklen_t ownLength = sizeof own;
        const int small = 4096;
        if (monitor < 0 || tx < 0 || filler < 0 || !receive_from(monitor, got, port, 5000) ||
            getsockname(tx, reinterpret_cast<sockaddr *>(&own), &ownLength) != 0 ||
            setsockopt(tx, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0) {
            return 2;
        }
        // More than the receive buffer holds; the loopback drops the rest.
        const std::vector<unsigned char> junk(200, 0);
        for (int i = 0; i < 200; ++i) {
            if (!apos_test::send_to(filler, "127.0.0.1", ntohs(own.sin_port), junk)) {
                return 2;
            }
        }
        if (!leave_error_pending(tx)) {
            return 3;
        }
        char data[1];
        if (recv(tx, data, sizeof data, MSG_ERRQUEUE | MSG_PEEK | MSG_DONTWAIT) >= 0) {
            return 4; // the answer found room: not the case this tests
        }
        got.clear();
        send_on(255, bytes);
        return receive_from(monitor, got, port, 5000) && got == bytes ? 0 : 5;
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.status, 0) << "the monitoring datagram did not arrive: " << child.err;
    EXPECT_EQ(lines_starting(child.text, "sendto"), "");
    EXPECT_EQ(lines_starting(child.err, "pdDrovane: sendto"), "");
}

// A host on the path forges "port unreachable" about the platform manager's flow and
// "administratively prohibited" about the monitoring tool's, hundreds at a time, more than the
// error queue was once read for one send: every datagram goes all the same, standard output
// says nothing, standard error names each destination once within the second, and the
// monitoring tool gets the same as a log record.
TEST(AposChannelSend, ForgedErrorsCostNoDatagram) {
    if (!apos_test::forge_unreachable(9, 9, 3, 0)) {
        GTEST_SKIP() << "cannot make a raw ICMP socket here";
    }
    const std::string by_whom =
        error_queue_names_the_offender(APOS_PF_MANAGER_PORT) ? ", reported by 127.0.0.1" : "";
    constexpr int ROUNDS = 3;
    constexpr int FORGED = 400;
    const auto bytes = pattern(28, 11);
    const Child_Result child = run_in_child([&bytes] {
        posix_apos_binding__Initialise();
        const int tx = layer_socket(0);
        const int manager = udp_socket_bound("127.0.0.1", APOS_PF_MANAGER_PORT);
        const int monitor = udp_socket_bound("127.0.0.1", APOS_MONITORING_PORT);
        // Room on the error queue for every forged message of a round (in a user namespace,
        // only as much as the system's limit for a receive buffer).
        const int room = 8 << 20;
        if (tx < 0 || manager < 0 || monitor < 0 ||
            (setsockopt(tx, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0 &&
             setsockopt(tx, SOL_SOCKET, SO_RCVBUF, &room, sizeof room) != 0)) {
            return 2;
        }
        std::vector<unsigned char> got;
        int port = 0;
        send_on(1, bytes);
        if (!receive_from(manager, got, port, 5000)) {
            return 3;
        }
        const auto start = Clock::now();
        int arrived = 0;
        for (int round = 0; round < ROUNDS; ++round) {
            pollfd pending{tx, 0, 0};
            if (!apos_test::forge_unreachable(port, APOS_PF_MANAGER_PORT, ICMP_PORT_UNREACH,
                                              FORGED) ||
                !apos_test::forge_unreachable(port, APOS_MONITORING_PORT, ICMP_PKT_FILTERED,
                                              FORGED) ||
                poll(&pending, 1, 5000) != 1) {
                return 4;
            }
            send_on(1, bytes);
            arrived += receive_from(manager, got, port, 5000) && got == bytes ? 1 : 0;
            send_on(255, bytes);
            // The log records of the reports come to the monitoring tool too.
            while (receive_from(monitor, got, port, 2000)) {
                if (got == bytes) {
                    ++arrived;
                    break;
                }
                std::printf("record %s", std::string(got.begin(), got.end()).c_str());
            }
        }
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        std::printf("arrived %d in %.0f s\n", arrived, std::floor(took));
        return 0;
    });
    ASSERT_TRUE(child.exited);
    ASSERT_EQ(child.status, 0);
    int arrived = -1;
    double seconds = -1;
    ASSERT_EQ(std::sscanf(lines_starting(child.text, "arrived").c_str(), "arrived %d in %lf s",
                          &arrived, &seconds),
              2)
        << child.text;
    EXPECT_EQ(arrived, 2 * ROUNDS) << "datagrams lost to forged errors";
    EXPECT_EQ(lines_starting(child.text, "sendto"), "");
    const std::string manager_line =
        "127.0.0.1:60001 unreachable: port unreachable" + by_whom + "\n";
    const std::string monitor_line =
        "127.0.0.1:60421 unreachable: administratively prohibited" + by_whom + "\n";
    // At most one report per destination a second; each first one is the first error alone.
    const std::string err = lines_starting(child.err, "pdDrovane:");
    std::istringstream lines(err);
    int reports = 0;
    for (std::string l; std::getline(lines, l);) {
        ++reports;
        EXPECT_TRUE(l.rfind("pdDrovane: 127.0.0.1:60001 unreachable: port unreachable", 0) == 0 ||
                    l.rfind("pdDrovane: 127.0.0.1:60421 unreachable: administratively", 0) == 0)
            << l;
    }
    EXPECT_LE(reports, 2 * (1 + static_cast<int>(seconds))) << err;
    EXPECT_EQ(err.substr(0, std::string("pdDrovane: ").size() + manager_line.size()),
              "pdDrovane: " + manager_line)
        << err;
    EXPECT_NE(err.find("pdDrovane: " + monitor_line), std::string::npos) << err;
    const std::string records = lines_starting(child.text, "record");
    EXPECT_NE(records.find("record $4_pdDrovane~Level1/"), std::string::npos) << records;
    EXPECT_NE(records.find(":" + manager_line), std::string::npos) << records;
}

// Standard error is often the file standard output goes to: under a size limit it too ends with
// a whole line, the report that would pass the limit being dropped whole.
TEST(AposChannelReports, ReportThatWouldPassTheFileSizeLimitIsDroppedWhole) {
    const std::string line(39, 'x');
    const Child_Result child = run_in_child([&line] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit before{};
        getrlimit(RLIMIT_FSIZE, &before);
        const rlimit limit{100, before.rlim_max};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 2;
        }
        for (int i = 0; i < 3; ++i) {
            apos_send_failures::Write_Error_Line((line + "\n").c_str(), line.size() + 1);
        }
        // The rest of the child's exit (a coverage build's counters) writes files too.
        return setrlimit(RLIMIT_FSIZE, &before) == 0 ? 0 : 3;
    });
    ASSERT_TRUE(child.exited);
    ASSERT_EQ(child.status, 0);
    EXPECT_EQ(child.err, line + "\n" + line + "\n");
}
