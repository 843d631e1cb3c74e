// Dispatch of received ELI messages and the receive thread, driven through the recording
// channel; replies are the datagrams it records, reports the lines of the log.
#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ELI_Message.hpp"
#include "doubles/apos_core_scripted.hpp"
#include "doubles/fake_clock.hpp"
#include "doubles/liveness_at.hpp"
#include "doubles/recording_channel.hpp"
#include "doubles/recording_log.hpp"
#include "eli_bytes.hpp"
#include "fragment.hpp"
#include "osl004_apos_liveness.hpp"
#include "pdDrovane_ELI_In.hpp"
#include "pdDrovane_ELI_Support.hpp"
#include "pdDrovane_PD_Manager.hpp"

namespace {

// The count of datagrams sent so far, stamped on every log line.
std::size_t sends_so_far() {
    return recording_channel::sent().size();
}

using Strings = std::vector<std::string>;

// The start value 0xA5A5A5A5 is neither of the two states, 0 and 1, so a lookup that writes
// nothing shows up as a mismatch instead of passing for "down".
ELI_Message__PlatformStatus status_of(ECOA__uint32 pdID) {
    ELI_Message__PlatformStatus status = 0xA5A5A5A5;
    pdDrovane_PD_Manager__Get_PD_Status(pdID, &status);
    return status;
}

// Keeps just the bytes of what went out on one channel, in the order recorded, so one comparison
// of vectors checks the number, the order and the content of the replies together.
std::vector<Bytes> sent_bytes(int vc) {
    std::vector<Bytes> out;
    for (auto &d : recording_channel::sent_on(vc)) {
        out.push_back(d.bytes);
    }
    return out;
}

// Hands one whole ELI message straight to the dispatcher, without fragment header or receive
// thread. The pointer is not kept, so nothing here reads or frees the copy after the call.
void deliver(const Bytes &message) {
    pdDrovane_processELIMessage(heap_copy(message), static_cast<ECOA__uint32>(message.size()));
}

struct DispatchCase {
    // Also becomes the last part of the GoogleTest test name, so it must be unique in the table
    // and hold letters, digits and underscores alone.
    const char *name;
    Bytes message;
    std::vector<Bytes> expectedOnVc1;
    // The complete list of lines, compared text for text: a missing or an extra line end fails the
    // case, as does an additional line.
    Strings expectedLines;
    ELI_Message__PlatformStatus expectedPd0;
    // Domain 1 is the receiving domain, which the fixture marks up, so a case need not give this
    // value. The one that does is the status-down message naming domain 1 itself, which expects 0.
    ELI_Message__PlatformStatus expectedPd1 = 1;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DispatchCase. Without it a failing case would be printed as a dump of the struct's bytes.
void PrintTo(const DispatchCase &c, std::ostream *os) {
    *os << c.name;
}

// Works on its own copy. A smaller size cuts the end off and a larger one would pad with zeros;
// the 19-byte case loses the last header byte, the one at index 19.
Bytes with_size(Bytes b, std::size_t size) {
    b.resize(size);
    return b;
}

// The first four bytes are the status, big-endian 1 for up. It must stand before DISPATCH_CASES,
// whose entries copy it: both are built during start-up, in the order in which they are defined in
// this file.
const Bytes STATUS_UP = {0, 0, 0, 1, 0xDE, 0xAD, 0xBE, 0xEF}; // a foreign deploymentID

const DispatchCase DISPATCH_CASES[] = {
    {"status_up_from_0_marks_it_up_and_is_answered",
     eli_message(2, 0, PLATFORM_STATUS, 8, STATUS_UP),
     {status_datagram(1, 1)},
     {"PD 0 is now up\n"},
     1},
    {"status_with_another_version_and_sequence_number_is_handled_alike",
     [] {
         // Takes the message of the case above and patches two header bytes. The expected reply,
         // log line and statuses are the same as there, which shows that neither byte has a say in
         // the dispatch.
         Bytes b = eli_message(2, 0, PLATFORM_STATUS, 8, STATUS_UP);
         b[2] = 7;
         b[19] = 9;
         return b;
     }(),
     {status_datagram(1, 1)},
     {"PD 0 is now up\n"},
     1},
    {"status_request_from_0_is_answered_once_on_vc_1",
     eli_message(2, 0, PLATFORM_STATUS_REQUEST, 0, {}),
     {status_datagram(1, 1)},
     {},
     0},
    {"status_request_from_5_has_no_channel",
     eli_message(2, 5, PLATFORM_STATUS_REQUEST, 0, {}),
     {},
     {"ERROR - failed to Get_Send_VC_ID for PD - 5\n"},
     0},
    {"unknown_operation_is_logged_without_line_end",
     eli_message(2, 0, UNKNOWN_OPERATION, 4, be32(77)),
     {},
     {"ELI_In received UNKNOWN_OPERATION error"},
     0},
    {"id_9_is_logged_without_line_end",
     eli_message(2, 0, 9, 0, {}),
     {},
     {"ELI_In received an unhandled message type"},
     0},
    {"pull_of_all_versioned_data_has_no_reply",
     eli_message(2, 0, VERSIONED_DATA_PULL, 4, be32(0xFFFFFFFF)),
     {},
     {},
     0},
    {"pull_of_one_item_has_no_reply",
     eli_message(2, 0, VERSIONED_DATA_PULL, 4, be32(5)),
     {},
     {},
     0},
    {"service_operation_domain_is_dropped",
     eli_message(1, 0, PLATFORM_STATUS, 8, STATUS_UP),
     {},
     {},
     0},
    {"domain_3_is_ignored", eli_message(3, 0, PLATFORM_STATUS_REQUEST, 0, {}), {}, {}, 0},
    {"domain_7_is_ignored", eli_message(7, 0, PLATFORM_STATUS, 8, STATUS_UP), {}, {}, 0},
    {"status_down_naming_this_domain_marks_it_down_and_announces_it",
     eli_message(2, 1, PLATFORM_STATUS, 8, Bytes{0, 0, 0, 0, 0, 0, 0, 0}),
     {status_datagram(0, 1)},
     {},
     0,
     0},
    // Malformed messages: nothing is read beyond the buffer (which is exactly the size given).
    {"status_with_empty_payload", eli_message(2, 0, PLATFORM_STATUS, 0, {}), {}, {}, 0},
    {"status_with_3_byte_payload", eli_message(2, 0, PLATFORM_STATUS, 3, {0, 0, 1}), {}, {}, 0},
    {"pull_with_3_byte_payload",
     eli_message(2, 0, VERSIONED_DATA_PULL, 3, {0xFF, 0xFF, 0xFF}),
     {},
     {},
     0},
    {"payload_size_beyond_the_message",
     eli_message(2, 0, PLATFORM_STATUS, 8, {0, 0, 0, 1}),
     {},
     {},
     0},
    {"payload_size_that_wraps",
     eli_message(2, 0, PLATFORM_STATUS, 0xFFFFFFFF, STATUS_UP),
     {},
     {},
     0},
    {"shorter_than_a_header",
     with_size(eli_message(2, 0, PLATFORM_STATUS_REQUEST, 0, {}), 19),
     {},
     {},
     0},
    {"empty_message", Bytes{}, {}, {}, 0},
};

// Puts the dispatcher into the state in which it listens: both managers initialised, domain 1 up,
// domain 0 still down, and empty recorders.
class PdDispatch : public ::testing::TestWithParam<DispatchCase> {
  protected:
    void SetUp() override {
        pdDrovane_PD_Manager__Initialise();
        pdDrovane_ELI_Support__Initialise();
        fake_clock::set_seconds(50);
        // Must follow the initialisation, which leaves the status at 0. With domain 1 down every
        // message would be dropped and the cases that expect a reply would fail.
        pdDrovane_PD_Manager__Set_PD_Status(1, 1); // status up, counter 0
        // The recorders are emptied last, so that anything sent or logged by the steps above is
        // not taken for the effect of the message under test.
        recording_channel::clear();
        recording_log::clear();
        recording_log::stamp_with(sends_so_far);
    }
};

TEST_P(PdDispatch, WhileUp) {
    const auto &c = GetParam();
    deliver(c.message);
    // All four results are checked for every case, so a message that should be ignored must leave
    // the channel, the log and both statuses as the fixture set them.
    EXPECT_EQ(sent_bytes(1), c.expectedOnVc1);
    EXPECT_EQ(recording_log::texts("pdDrovane"), c.expectedLines);
    EXPECT_EQ(status_of(0), c.expectedPd0);
    EXPECT_EQ(status_of(1), c.expectedPd1);
}

INSTANTIATE_TEST_SUITE_P(Messages, PdDispatch, ::testing::ValuesIn(DISPATCH_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// Runs the whole table against a domain that was never marked up. One initialisation is enough for
// all cases, because a dropped message changes no status that the next one could meet.
TEST(PdDispatchGate, EverythingIsDroppedUnreadWhileThisDomainIsDown) {
    pdDrovane_PD_Manager__Initialise();
    pdDrovane_ELI_Support__Initialise();
    for (const auto &c : DISPATCH_CASES) {
        SCOPED_TRACE(c.name);
        deliver(c.message);
    }
    EXPECT_TRUE(recording_channel::sent().empty());
    EXPECT_TRUE(recording_log::lines().empty());
    EXPECT_EQ(status_of(0), 0u);
    EXPECT_EQ(status_of(1), 0u);
}

// Shows that the way down is one-way as far as messages go: the status-down message is still
// handled, and from then on the gate stops everything, even a status-up that names domain 1.
TEST(PdDispatchGate, OnceMarkedDownByItsOwnStatusTheDomainStaysDeaf) {
    pdDrovane_PD_Manager__Initialise();
    pdDrovane_ELI_Support__Initialise();
    pdDrovane_PD_Manager__Set_PD_Status(1, 1);
    deliver(eli_message(2, 1, PLATFORM_STATUS, 8, Bytes(8, 0)));
    // The down message is answered by an announcement on the channel. It is removed here, or the
    // check for an empty channel at the end would find it.
    recording_channel::clear();
    deliver(eli_message(2, 0, PLATFORM_STATUS_REQUEST, 0, {}));
    deliver(eli_message(2, 1, PLATFORM_STATUS, 8, STATUS_UP));
    EXPECT_TRUE(recording_channel::sent().empty());
    EXPECT_EQ(status_of(1), 0u);
}

// One whole fragment (BEGIN-END) holding a status request of the platform manager.
Bytes status_request_datagram() {
    // A fragment header of four bytes, followed directly by the ELI message. The thread cases
    // below need it, whereas deliver() starts behind this layer.
    Bytes datagram{0x31, 0x01, 0x00, 0x00};
    const Bytes message = eli_message(2, 0, PLATFORM_STATUS_REQUEST, 0, {});
    datagram.insert(datagram.end(), message.begin(), message.end());
    return datagram;
}

// The receive thread never ends: the case parks it in the APOS double before it ends.
TEST(PdReceiveThread, SurvivesBadDatagramsAndAnswersTheNextMessage) {
    pdDrovane_PD_Manager__Initialise();
    pdDrovane_ELI_Support__Initialise();
    pdDrovane_PD_Manager__Set_PD_Status(1, 1);
    recording_channel::clear();

    // All five datagrams are queued before the thread starts, with the good one last. Its reply
    // can thus come only after the thread has got past the four bad ones.
    const Bytes request = status_request_datagram();
    recording_channel::push_receive({});                 // a failed receive
    recording_channel::push_receive({0x31});             // shorter than a fragment header
    recording_channel::push_receive({0x31, 0x01, 0, 0}); // no ELI header
    recording_channel::push_receive(Bytes(FRAGMENT_SIZE + 100, 0xFF));
    recording_channel::push_receive(request);

    // Static, because the detached thread outlives this function and may still use the address it
    // was given; a local variable would be gone by then.
    static int vcID = 2;
    std::thread receiver(pdDrovane_ELI_Support__ReceiveELIMessage, &vcID);
    // Has to be read before detach(), after which the std::thread object no longer refers to the
    // thread. The handle itself stays usable because the thread does not end.
    const pthread_t handle = receiver.native_handle();
    receiver.detach();

    ASSERT_TRUE(recording_channel::wait_for_sends(1, std::chrono::seconds(10)));
    // Comparing the full list also proves that none of the bad datagrams was answered.
    EXPECT_EQ(sent_bytes(1), std::vector<Bytes>{status_datagram(1, 1)});
    // Linux limits a thread name to 16 bytes including the terminating zero, and
    // pthread_getname_np wants a buffer of at least that size.
    std::array<char, 16> name{};
    ASSERT_EQ(pthread_getname_np(handle, name.data(), name.size()), 0);
    EXPECT_STREQ(name.data(), "ELI_RX");

    // Parking is switched on before the request is pushed. The other way round, the thread could
    // send its reply and go back to receiving before the semaphore holds it.
    apos_double::park_semaphore_waits();
    recording_channel::push_receive(request);
    ASSERT_TRUE(apos_double::wait_for_parked(1, std::chrono::seconds(10)));
}

// ELI_RX waiting for a datagram is live however long it waits; inside one, here a reply held
// for good at the send semaphore, it is stuck once the bound has passed.
TEST(PdReceiveThread, IsStuckOnlyInsideADatagram) {
    pdDrovane_PD_Manager__Initialise();
    pdDrovane_ELI_Support__Initialise();
    pdDrovane_PD_Manager__Set_PD_Status(1, 1);
    recording_channel::clear();
    const Bytes request = status_request_datagram();

    // The clock is set before the datagram is queued, so that the thread handles it at 1000 s and
    // not at some earlier reading.
    fake_clock::set_seconds(1000);
    recording_channel::push_receive(request);
    static int vcID = 2;
    std::thread(pdDrovane_ELI_Support__ReceiveELIMessage, &vcID).detach();
    ASSERT_TRUE(recording_channel::wait_for_sends(1, std::chrono::seconds(10)));
    // Answered at 1000 s and back to waiting: 100 s later it is still live.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The send is recorded while the thread is still inside the datagram, so for a moment the
    // reading at 1100 s may say stuck. The loop retries for up to 10 s of real time, which is
    // independent of the fake clock.
    while (liveness_at(1100) != Check_Liveness_OK && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Repeats the test because the loop also ends when its deadline passes.
    EXPECT_EQ(liveness_at(1100), Check_Liveness_OK);

    apos_double::park_semaphore_waits();
    recording_channel::push_receive(request);
    ASSERT_TRUE(apos_double::wait_for_parked(1, std::chrono::seconds(10)));
    EXPECT_EQ(liveness_at(1105), Check_Liveness_OK) << "five seconds inside: within the bound";
    // Counted from 1100 s, when the second datagram is taken in: 5 s inside are still accepted, 6
    // s are not.
    EXPECT_EQ(liveness_at(1106), Check_Liveness_Worker_Stuck);
}

// A receive that fails at every call is no progress: once it has failed for longer than the
// bound, ELI_RX is stuck, and the next datagram makes it live again.
TEST(PdReceiveThread, IsStuckWhileItsReceiveFailsAtEveryCall) {
    pdDrovane_PD_Manager__Initialise();
    pdDrovane_ELI_Support__Initialise();
    pdDrovane_PD_Manager__Set_PD_Status(1, 1);
    recording_channel::clear();
    static int vcID = 2;
    std::thread(pdDrovane_ELI_Support__ReceiveELIMessage, &vcID).detach();
    std::size_t calls = 1;
    ASSERT_TRUE(recording_channel::wait_for_receive_calls(calls, std::chrono::seconds(10)));
    // One failed receive a second, as the channel layer pauses after each.
    for (std::uint32_t at = 1000; at <= 1006; ++at) {
        fake_clock::set_seconds(at);
        recording_channel::push_receive({});
        ASSERT_TRUE(recording_channel::wait_for_receive_calls(++calls, std::chrono::seconds(10)));
    }
    EXPECT_EQ(liveness_at(1006), Check_Liveness_Worker_Stuck) << "failing since 1000 s";

    fake_clock::set_seconds(1007);
    recording_channel::push_receive(status_request_datagram());
    ASSERT_TRUE(recording_channel::wait_for_receive_calls(++calls, std::chrono::seconds(10)));
    EXPECT_EQ(sent_bytes(1).size(), 1u) << "the request was answered";
    EXPECT_EQ(liveness_at(1007), Check_Liveness_OK);

    // The thread ends the case parked in the double, not inside the channel's wait.
    apos_double::park_semaphore_waits();
    recording_channel::push_receive(status_request_datagram());
    ASSERT_TRUE(apos_double::wait_for_parked(1, std::chrono::seconds(10)));
}

} // namespace
