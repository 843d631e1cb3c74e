// The channel binding built for a deployment across hosts (tests/apos/CMakeLists.txt): platform
// manager 10.77.0.2:61001, monitoring tool 10.77.0.3:61421, receive port 61000, senders of
// 10.77.1.0/24 accepted. The peers' hosts are addresses of this namespace or other namespaces
// on veth links, as each case needs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apos/capture_stdout.hpp"
#include "posix_apos_binding.hpp"
#include "udp_peers.hpp"

namespace {

using apos_test::pattern;
using apos_test::receive_from;
using apos_test::run;
using apos_test::udp_socket_bound;

static_assert(APOS_BASE_PORT == 61000 && APOS_PF_MANAGER_PORT == 61001 &&
                  APOS_MONITORING_PORT == 61421,
              "built for the example deployment");

struct Received {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(100);
    int length = -1;
    RM_Status_Type status = Invalid_Receive_Message_Param;
};

const std::vector<unsigned char> MARKER = pattern(5, 77);

// One receive on VC 2, waiting on its own thread from construction. finish() ends it within
// the limit: if no datagram has been taken by then, a marker from this host ends it, so that a
// datagram that was dropped shows as the marker, not as a hang.
class Receiving {
  public:
    Receiving()
        : thread_([this] {
              Receive_Message_POSIX(2, r_.bytes.data(), static_cast<int>(r_.bytes.size()),
                                    Time_Type{0, 0}, &r_.length, &r_.status);
              const std::lock_guard<std::mutex> lock(m_);
              done_ = true;
              cv_.notify_one();
          }) {}
    Receiving(const Receiving &) = delete;
    Receiving &operator=(const Receiving &) = delete;
    ~Receiving() {
        if (thread_.joinable()) {
            finish(std::chrono::seconds(0));
        }
    }

    Received finish(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(m_);
        if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            const int s = udp_socket_bound("127.0.0.1", 0);
            EXPECT_TRUE(apos_test::send_to(s, "127.0.0.1", APOS_BASE_PORT, MARKER));
            close(s);
        }
        lock.unlock();
        thread_.join();
        if (r_.length >= 0) {
            r_.bytes.resize(static_cast<std::size_t>(r_.length));
        }
        return r_;
    }

  private:
    Received r_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

const std::vector<unsigned char> OTHER_HOST_FIRST = {0xBA, 0xD0, 0, 0, 0, 0, 0, 0};

} // namespace

// The two destinations are the peers' addresses and ports, not this host's.
TEST(AposDeployment, SendsToThePeersItWasBuiltFor) {
    if (run("ip addr add 10.77.0.2/32 dev lo") != 0 ||
        run("ip addr add 10.77.0.3/32 dev lo") != 0) {
        GTEST_SKIP() << "cannot add the peers' addresses here";
    }
    const int manager = udp_socket_bound("10.77.0.2", 61001);
    const int monitor = udp_socket_bound("10.77.0.3", 61421);
    const int local_manager = udp_socket_bound("127.0.0.1", 61001);
    const int local_monitor = udp_socket_bound("127.0.0.1", 61421);
    ASSERT_GE(manager, 0);
    ASSERT_GE(monitor, 0);
    ASSERT_GE(local_manager, 0);
    ASSERT_GE(local_monitor, 0);
    posix_apos_binding__Initialise();
    const auto eli = pattern(28, 1);
    const auto log = pattern(40, 2);
    SMNB_Status_Type status = Invalid_Send_Non_Blocking_VC;
    Send_Message_Non_Blocking_POSIX(1, eli.data(), static_cast<int>(eli.size()), &status);
    Send_Message_Non_Blocking_POSIX(255, log.data(), static_cast<int>(log.size()), &status);
    std::vector<unsigned char> got;
    int port = 0;
    ASSERT_TRUE(receive_from(manager, got, port, 5000)) << "nothing at 10.77.0.2:61001";
    EXPECT_EQ(got, eli);
    ASSERT_TRUE(receive_from(monitor, got, port, 5000)) << "nothing at 10.77.0.3:61421";
    EXPECT_EQ(got, log);
    EXPECT_FALSE(receive_from(local_manager, got, port, 0)) << "sent to this host";
    EXPECT_FALSE(receive_from(local_monitor, got, port, 0)) << "sent to this host";
    for (int s : {manager, monitor, local_manager, local_monitor}) {
        close(s);
    }
}

// Three other hosts: the platform manager's (accepted by its address, outside the accepted
// network), one in the accepted network, and a foreign one, dropped and reported.
TEST(AposDeployment, AcceptsThePlatformManagerAndTheAcceptedNetworkAndDropsTheRest) {
    apos_test::Other_Host manager, accepted, foreign;
    for (auto [host, link, ours, its] :
         {std::tuple{&manager, "apos_pm", "10.77.0.1", "10.77.0.2"},
          std::tuple{&accepted, "apos_ac", "10.77.1.1", "10.77.1.5"},
          std::tuple{&foreign, "apos_fo", "10.77.2.1", "10.77.2.5"}}) {
        const std::string why = host->start(link, ours, its, APOS_BASE_PORT);
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    posix_apos_binding__Initialise();
    for (auto [host, what] : {std::pair{&manager, "the platform manager's host 10.77.0.2"},
                              std::pair{&accepted, "10.77.1.5 of the accepted network"}}) {
        SCOPED_TRACE(what);
        Receiving receiving;
        ASSERT_TRUE(host->sends(1));
        const Received r = receiving.finish(std::chrono::seconds(5));
        EXPECT_EQ(r.status, Blocking_Message_Received_OK);
        EXPECT_EQ(r.bytes, OTHER_HOST_FIRST) << "dropped";
    }
    Stdout_Capture out;
    Receiving receiving;
    ASSERT_TRUE(foreign.sends(1));
    const bool reported = out.wait_for(
        "dropped 1 datagram(s) from other hosts, last from 10.77.2.5\n", std::chrono::seconds(5));
    const Received r = receiving.finish(std::chrono::seconds(0));
    out.restore();
    EXPECT_TRUE(reported) << out.text();
    EXPECT_EQ(r.bytes, MARKER) << "the foreign host's datagram reached the caller";
    EXPECT_EQ(apos_test::lines_starting(out.text(), "dropped"),
              "dropped 1 datagram(s) from other hosts, last from 10.77.2.5\n");
}
