// The availability table, the platform messages it builds and the ELI send gate, seen as the
// datagrams on the recording channel and the lines of the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ELI_Message.hpp"
#include "doubles/apos_core_scripted.hpp"
#include "doubles/fake_clock.hpp"
#include "doubles/recording_channel.hpp"
#include "doubles/recording_log.hpp"
#include "eli_bytes.hpp"
#include "fragment.hpp"
#include "pdDrovane_ELI_Support.hpp"
#include "pdDrovane_PD_Manager.hpp"
#include "pdDrovane_VC_IDS.hpp"

namespace {

// The count of datagrams sent so far, stamped on every log line.
std::size_t sends_so_far() {
    // Lets a test tell whether a datagram left before or after a line was logged, which two
    // separate recordings could not show.
    return recording_channel::sent().size();
}

using Strings = std::vector<std::string>;

// The units under test keep their state between calls: the table of statuses and a counter for
// each channel. Tests therefore begin from start(), and a table either calls it again for each
// case or lets the counters run on from case to case.
class PdCore : public ::testing::Test {
  protected:
    void SetUp() override { start(); }

    // Start-up of the units under test, again for every case of a table.
    static void start() {
        // Both units are initialised before the recordings are emptied, so nothing they send or
        // log at start-up counts in a test. Channel counters begin again at 0, which the expected
        // datagrams rely on.
        pdDrovane_PD_Manager__Initialise();
        pdDrovane_ELI_Support__Initialise();
        recording_channel::clear();
        recording_log::clear();
        recording_log::stamp_with(sends_so_far);
        fake_clock::set_seconds(0);
    }

    static ELI_Message__PlatformStatus status_of(ECOA__uint32 pdID) {
        // Filled with a pattern that is no status, so a lookup that leaves its output alone can be
        // told from one that answers 0 for down.
        ELI_Message__PlatformStatus status = 0xA5A5A5A5;
        pdDrovane_PD_Manager__Get_PD_Status(pdID, &status);
        return status;
    }

    // The payloads sent on one channel, in sending order, ready to compare with whole expected
    // datagrams.
    static std::vector<Bytes> sent_bytes(int vc) {
        std::vector<Bytes> out;
        for (auto &d : recording_channel::sent_on(vc)) {
            out.push_back(d.bytes);
        }
        return out;
    }
};

TEST_F(PdCore, StartsWithBothDomainsDownAndLeavesUnknownDomainsUntouched) {
    EXPECT_EQ(status_of(0), 0u);
    EXPECT_EQ(status_of(1), 0u);
    // The table holds domains 0 and 1; 2 is the first number past its end, and 7 lies well beyond
    // it.
    EXPECT_EQ(status_of(2), 0xA5A5A5A5u);
    EXPECT_EQ(status_of(7), 0xA5A5A5A5u);
}

// One call of Set_PD_Status: the state it starts from, the call itself, and the datagrams, log
// lines and two statuses expected afterwards.
struct Transition {
    const char *name;
    // Domain and status pairs applied in order through the same setter, so they use up channel
    // counters although their output is discarded.
    std::vector<std::pair<ECOA__uint32, ELI_Message__PlatformStatus>> before; // not observed
    ECOA__uint32 pdID;
    ELI_Message__PlatformStatus status;
    std::vector<Bytes> expectedOnVc1;
    Strings expectedLines;
    ELI_Message__PlatformStatus expectedPd0;
    ELI_Message__PlatformStatus expectedPd1;
};

TEST_F(PdCore, SetPdStatusReactsOnlyToTheChangesThatMatter) {
    // The second argument of status_datagram is the channel counter. With {1, 1} applied
    // beforehand, that announcement has taken counter 0, so the datagram under test carries 1;
    // with nothing before it, it carries 0.
    const std::vector<Transition> cases = {
        {"this domain down to up announces up", {}, 1, 1, {status_datagram(1, 0)}, {}, 0, 1},
        {"this domain up again sends nothing", {{1, 1}}, 1, 1, {}, {}, 0, 1},
        {"this domain up to down announces down",
         {{1, 1}},
         1,
         0,
         {status_datagram(0, 1)},
         {},
         0,
         0},
        {"platform manager first up is answered, no pull",
         {{1, 1}},
         0,
         1,
         {status_datagram(1, 1)},
         {"PD 0 is now up\n"},
         1,
         1},
        {"platform manager up again is only recorded", {{1, 1}, {0, 1}}, 0, 1, {}, {}, 1, 1},
        {"platform manager from 2 to 1 is only recorded", {{1, 1}, {0, 2}}, 0, 1, {}, {}, 1, 1},
        {"platform manager up to down is only recorded", {{1, 1}, {0, 1}}, 0, 0, {}, {}, 0, 1},
        {"domain 2 is not in the table", {{1, 1}}, 2, 1, {}, {}, 0, 1},
        {"domain 7 is not in the table", {{1, 1}}, 7, 1, {}, {}, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start();
        for (auto [pd, st] : c.before) {
            pdDrovane_PD_Manager__Set_PD_Status(pd, st);
        }
        // Discards what the preparation sent and logged. The channel counters are not reset by
        // this.
        recording_channel::clear();
        recording_log::clear();

        pdDrovane_PD_Manager__Set_PD_Status(c.pdID, c.status);

        EXPECT_EQ(sent_bytes(1), c.expectedOnVc1);
        // The total equals the count on channel 1, so nothing went out on another channel.
        EXPECT_EQ(recording_channel::sent().size(), c.expectedOnVc1.size()) << "other channels";
        EXPECT_EQ(recording_log::texts("pdDrovane"), c.expectedLines);
        EXPECT_EQ(status_of(0), c.expectedPd0);
        EXPECT_EQ(status_of(1), c.expectedPd1);
    }
}

TEST_F(PdCore, PlatformManagerComingUpIsAnsweredBeforeTheLine) {
    pdDrovane_PD_Manager__Set_PD_Status(1, 1);
    recording_channel::clear();
    pdDrovane_PD_Manager__Set_PD_Status(0, 1);
    const auto lines = recording_log::lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "PD 0 is now up\n");
    // The stamp is the number of datagrams sent when the line was logged: 1 means the status reply
    // was already out, 0 would mean the line came first.
    EXPECT_EQ(lines[0].stamp, 1u) << "the reply leaves before the line is logged";
}

// Also where the 32-bit seconds wrap (the elapsed clock reads as the wall clock did at start-up,
// so 2106 is as near as 49.7 days of uptime are for a millisecond count), and for a status heard
// in a second after the one the check read (another thread stamped it meanwhile).
TEST_F(PdCore, PeerTimesOutOnlyAfterMoreThanFiveWholeSeconds) {
    // Two seconds before the 32-bit count returns to 0. NEAR_WRAP + 5 is 3 and NEAR_WRAP + 6 is 4,
    // so the age has to be taken as an unsigned difference: 5 keeps the peer up, 6 times it out.
    constexpr std::uint32_t NEAR_WRAP = 0xFFFFFFFEu;
    // In the row heard at 100 and checked at 99, a plain unsigned difference would be 0xFFFFFFFF
    // and look like a very old status; the peer must stay up.
    const struct {
        std::uint32_t heardAt;
        std::uint32_t checkAt;
        bool timedOut;
    } cases[] = {{100, 100, false},
                 {100, 104, false},
                 {100, 105, false},
                 {100, 106, true},
                 {100, 250, true},
                 {100, 99, false},
                 {NEAR_WRAP, NEAR_WRAP + 1, false},
                 {NEAR_WRAP, NEAR_WRAP + 5, false},
                 {NEAR_WRAP, NEAR_WRAP + 6, true},
                 {NEAR_WRAP - 3, 0, false},
                 {NEAR_WRAP - 3, 1, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE("heard at second " + std::to_string(c.heardAt) + ", check at second " +
                     std::to_string(c.checkAt));
        start();
        // Heard at the last nanosecond of a second and checked at the first of another, to show
        // that whole seconds are compared. From 100.999999999 to 106.0 little more than 5 s pass,
        // yet the seconds differ by 6 and the peer is timed out.
        fake_clock::set(Time_Type{c.heardAt, 999999999});
        pdDrovane_PD_Manager__Set_PD_Status(0, 1);
        recording_channel::clear();
        recording_log::clear();

        fake_clock::set(Time_Type{c.checkAt, 0});
        pdDrovane_PD_Manager__Check_PDs();

        EXPECT_EQ(status_of(0), c.timedOut ? 0u : 1u);
        EXPECT_EQ(recording_log::texts("pdDrovane"),
                  c.timedOut ? Strings{"PD Timeout for PD 0\n"} : Strings{});
        EXPECT_TRUE(recording_channel::sent().empty()) << "a time-out sends nothing";
    }
}

// A step of the wall clock, either way, moves neither the moment of the time-out nor its
// second boundaries: the peer heard at 100000.999 is timed out at second 100006 of elapsed time,
// as without a step, whatever the wall clock reads then.
TEST_F(PdCore, WallClockStepNeitherHidesNorInventsATimeOut) {
    // The last step in the table, -200000 s, is larger than this whole elapsed time, so a check
    // that used the wall clock would see the peer heard far in the future.
    constexpr std::uint32_t HEARD = 100000;
    const struct {
        std::int32_t step;
        std::uint32_t checkAt; // whole seconds after HEARD
        bool timedOut;
    } cases[] = {{-3600, 5, false}, {-3600, 6, true}, {3600, 1, false},
                 {3600, 5, false},  {3600, 6, true},  {-200000, 6, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE("step " + std::to_string(c.step) + " s, check " + std::to_string(c.checkAt) +
                     " s after");
        start();
        fake_clock::set(Time_Type{HEARD, 999999999});
        pdDrovane_PD_Manager__Set_PD_Status(0, 1);
        recording_log::clear();

        fake_clock::set(Time_Type{HEARD + c.checkAt, 0});
        // The step falls between hearing the peer and checking it, the one place where it could
        // distort the age.
        fake_clock::step_wall(c.step);
        pdDrovane_PD_Manager__Check_PDs();

        EXPECT_EQ(status_of(0), c.timedOut ? 0u : 1u);
        EXPECT_EQ(recording_log::texts("pdDrovane"),
                  c.timedOut ? Strings{"PD Timeout for PD 0\n"} : Strings{});
    }
}

// The second status changes nothing in the table but the time last heard. At 108 the age is 5
// counted from 103 and the peer stays up; counted from 100 it would be 8. At 109 it is 6 and the
// peer goes down, and the check at 200 finds it down already and logs no second line.
TEST_F(PdCore, RepeatedStatusRefreshesTheTimestampAndTimeOutHappensOnce) {
    fake_clock::set_seconds(100);
    pdDrovane_PD_Manager__Set_PD_Status(0, 1);
    fake_clock::set_seconds(103);
    pdDrovane_PD_Manager__Set_PD_Status(0, 1);
    recording_log::clear();

    fake_clock::set_seconds(108);
    pdDrovane_PD_Manager__Check_PDs();
    EXPECT_EQ(status_of(0), 1u) << "last heard at 103, not 100";
    fake_clock::set_seconds(109);
    pdDrovane_PD_Manager__Check_PDs();
    fake_clock::set_seconds(200);
    pdDrovane_PD_Manager__Check_PDs();
    EXPECT_EQ(status_of(0), 0u);
    EXPECT_EQ(recording_log::texts("pdDrovane"), Strings{"PD Timeout for PD 0\n"});
}

// This domain's status was set at second 0 and is not refreshed, so at second 1000 a peer would be
// long overdue. The check has to pass over its own entry, or the domain would declare itself down.
TEST_F(PdCore, ThisDomainIsNeverTimedOut) {
    pdDrovane_PD_Manager__Set_PD_Status(1, 1);
    recording_channel::clear();
    fake_clock::set_seconds(1000);
    pdDrovane_PD_Manager__Check_PDs();
    EXPECT_EQ(status_of(1), 1u);
    EXPECT_TRUE(recording_log::texts("pdDrovane").empty());
    EXPECT_TRUE(recording_channel::sent().empty());
}

TEST_F(PdCore, PlatformStatusIsTwentyEightBytesInEitherState) {
    // The argument is the domain the status goes to; the status sent is this domain's own, hence
    // down in the first datagram and up in the third.
    pdDrovane_PD_Manager__Send_PD_Status(0);
    pdDrovane_PD_Manager__Set_PD_Status(1, 1); // sends the second one itself
    pdDrovane_PD_Manager__Send_PD_Status(0);
    // Status down, then up twice, on consecutive counters of channel 1.
    EXPECT_EQ(sent_bytes(1), (std::vector<Bytes>{status_datagram(0, 0), status_datagram(1, 1),
                                                 status_datagram(1, 2)}));
    for (const auto &d : sent_bytes(1)) {
        // The 28 bytes of the message, 20 of header and 8 of payload, behind the 4 bytes that each
        // datagram puts in front.
        EXPECT_EQ(d.size(), 32u);
    }
}

TEST_F(PdCore, VersionedDataPullIsTwentyFourBytesAndGoesOnlyToADomainThatIsUp) {
    pdDrovane_PD_Manager__Send_Versioned_Data_Request(0);
    EXPECT_TRUE(recording_channel::sent().empty()) << "platform manager still down";
    EXPECT_TRUE(recording_log::texts("pdDrovane").empty()) << "dropped silently";

    pdDrovane_PD_Manager__Set_PD_Status(1, 1);
    pdDrovane_PD_Manager__Set_PD_Status(0, 1);
    recording_channel::clear();
    pdDrovane_PD_Manager__Send_Versioned_Data_Request(0);
    // Counter 2, because this domain's announcement took 0 and the reply to the platform manager
    // took 1; the request dropped earlier used none. After the 4 leading bytes come a 20-byte
    // header and a payload of four 0xFF bytes.
    const Bytes expected{0x31, 0x01, 0x00, 0x02, 0xEC, 0x0A, 0x02, 0x02, 0, 0,
                         0,    1,    0,    0,    0,    4,    0,    0,    0, 4,
                         0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(sent_bytes(1), std::vector<Bytes>{expected});
}

// Receiving is done on channel 2 directly: a receive channel is asked of no domain.
TEST_F(PdCore, NoDomainHasAReceiveChannelByLookup) {
    // 0 is what a failed lookup returns, and each failure logs its own line, even for the two
    // domains that are in the table.
    for (const ECOA__uint32 pdID : {0u, 1u, 7u}) {
        EXPECT_EQ(Get_Receive_VC_ID(pdID), 0u) << pdID;
    }
    EXPECT_EQ(recording_log::texts("pdDrovane"),
              (Strings{"ERROR - failed to Get_Receive_VC_ID for PD - 0\n",
                       "ERROR - failed to Get_Receive_VC_ID for PD - 1\n",
                       "ERROR - failed to Get_Receive_VC_ID for PD - 7\n"}));
}

TEST_F(PdCore, DomainWithoutAChannelIsLoggedAndItsMessagesNeverReachThePlatformManager) {
    pdDrovane_PD_Manager__Send_PD_Status(2);
    pdDrovane_PD_Manager__Send_PD_Status(2);
    pdDrovane_PD_Manager__Send_Versioned_Data_Request(2);
    EXPECT_EQ(recording_log::texts("pdDrovane"),
              (Strings{"ERROR - failed to Get_Send_VC_ID for PD - 2\n",
                       "ERROR - failed to Get_Send_VC_ID for PD - 2\n",
                       "ERROR - failed to Get_Send_VC_ID for PD - 2\n"}));
    EXPECT_TRUE(recording_channel::sent_on(1).empty());
    // Channel 0 is the one the channel layer drops; its counter advances for each status only,
    // the pull to a domain that is not up being dropped at the gate.
    const auto onVc0 = sent_bytes(0);
    // Two statuses and one pull were asked for, and two datagrams arrive. The assertion also
    // guards the indexing below.
    ASSERT_EQ(onVc0.size(), 2u);
    // Bytes 2 and 3 of a datagram hold the counter, high byte first.
    EXPECT_EQ(onVc0[0][2] * 256 + onVc0[0][3], 0);
    EXPECT_EQ(onVc0[1][2] * 256 + onVc0[1][3], 1);

    pdDrovane_PD_Manager__Send_PD_Status(0);
    EXPECT_EQ(sent_bytes(1), std::vector<Bytes>{status_datagram(0, 0)})
        << "channel 1 keeps its own counter";
}

TEST_F(PdCore, MessageLongerThanFiveFragmentsIsRefused) {
    // The limit counts the whole message, ELI header included: exactly five full payloads pass,
    // and one byte more is refused outright rather than sent in part.
    const struct {
        std::uint32_t size;
        std::size_t fragments;
    } cases[] = {{5u * PAYLOAD_SIZE, 5}, {5u * PAYLOAD_SIZE + 1, 0}, {6u * PAYLOAD_SIZE, 0}};
    std::uint16_t nextCounter = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        recording_channel::clear();
        recording_log::clear();
        // The header announces size - 20 bytes of payload, so it agrees with the real length once
        // the resize has added the filler. Length is then the only ground for a refusal.
        Bytes message = eli_message(2, 1, PLATFORM_STATUS, c.size - 20, {});
        message.resize(c.size, 0x5A);

        pdDrovane_ELI_Support__SendPDELIMessage(message.data(), static_cast<int>(message.size()),
                                                0);

        const auto sent = sent_bytes(1);
        ASSERT_EQ(sent.size(), c.fragments);
        EXPECT_EQ(recording_channel::sent().size(), c.fragments);
        for (const auto &d : sent) {
            // The five datagrams of the accepted message carry counters 0 to 4, one for each
            // fragment and not one for each message.
            EXPECT_EQ(d[2] * 256 + d[3], nextCounter++);
        }
        if (c.fragments == 0) {
            EXPECT_EQ(recording_log::texts("pdDrovane"),
                      Strings{"ERROR - PD pdDrovane refused to send message of " +
                              std::to_string(c.size) + " bytes\n"});
        } else {
            EXPECT_TRUE(recording_log::texts("pdDrovane").empty());
        }
    }
}

// A message of one datagram goes out without the list of five; either way each datagram is the
// one fragment() cuts, numbered on from the channel's counter.
TEST_F(PdCore, MessagesOfOneAndOfManyFragmentsGoOutAsFragmentCutsThem) {
    constexpr auto kFull = static_cast<std::uint32_t>(PAYLOAD_SIZE);
    // Sizes on both sides of the one-datagram limit: kFull still fits in one, kFull + 1 needs a
    // second for a single byte, and 3 * kFull + 7 ends with a fourth that carries 7 bytes.
    const struct {
        std::uint32_t size;
        std::size_t datagrams;
    } cases[] = {{20, 1}, {28, 1}, {kFull, 1}, {kFull + 1, 2}, {3 * kFull + 7, 4}};
    for (const auto &c : cases) {
        const std::uint32_t size = c.size;
        SCOPED_TRACE("size " + std::to_string(size));
        recording_channel::clear();
        Bytes message = eli_message(2, 1, PLATFORM_STATUS, size - 20, {});
        message.resize(size, 0x5A);
        // Replaces the uniform filler after the header with values that differ from byte to byte
        // and repeat after 256, so a payload cut a few bytes off shows in the comparison.
        for (std::size_t i = 20; i < message.size(); ++i) {
            message[i] = static_cast<unsigned char>(i * 7);
        }

        pdDrovane_ELI_Support__SendPDELIMessage(message.data(), static_cast<int>(message.size()),
                                                0);

        const auto sent = sent_bytes(1);
        ASSERT_FALSE(sent.empty());
        // The cases share one running counter, so the reference cut starts from the number the
        // first datagram really carried: 0, 1, 2, 3 and then 5, as the fourth case takes two.
        auto counter = static_cast<unsigned short>(sent[0][2] * 256 + sent[0][3]);
        fragmentObj_t cut[5]{};
        const std::uint32_t n = fragment(1, 1, &counter, message.data(), size, cut);
        std::vector<Bytes> expected;
        for (std::uint32_t i = 0; i < n; ++i) {
            expected.emplace_back(cut[i].fragment, cut[i].fragment + cut[i].sizeOfFragment);
            // The bytes have been copied into expected, so the buffer that fragment() handed out
            // can be released here.
            Release_Fragment(cut[i].fragment);
        }
        EXPECT_EQ(sent.size(), c.datagrams);
        EXPECT_TRUE(sent == expected) << "the datagrams differ from fragment()'s";
    }
}

TEST_F(PdCore, MessageTooShortForItsHeaderIsRefused) {
    // The header takes 20 bytes, so 19 is the longest length refused for being short. The buffer
    // keeps its 20 bytes whatever length is passed, and -1 must appear in the log as a signed
    // number.
    for (int size : {-1, 0, 11, 19}) {
        SCOPED_TRACE(size);
        recording_log::clear();
        Bytes message(20, 0);
        pdDrovane_ELI_Support__SendPDELIMessage(message.data(), size, 0);
        EXPECT_EQ(recording_log::texts("pdDrovane"),
                  Strings{"ERROR - PD pdDrovane refused to send message of " +
                          std::to_string(size) + " bytes\n"});
    }
    EXPECT_TRUE(recording_channel::sent().empty());
}

TEST_F(PdCore, SendSemaphoreFailureSendsNothingAndKeepsTheCounter) {
    // Makes the wait for the send semaphore time out. The send is then given up with a log line,
    // before a counter is taken.
    apos_double::set_wait_status(Wait_For_Semaphore_Timeout_Expired);
    pdDrovane_PD_Manager__Send_PD_Status(0);
    EXPECT_TRUE(recording_channel::sent().empty());
    EXPECT_EQ(recording_log::texts("pdDrovane"),
              Strings{"ERROR - getting pdDrovane_Send_ELI_SemaphoreID\n"});

    apos_double::set_wait_status(Wait_For_Semaphore_OK);
    pdDrovane_PD_Manager__Send_PD_Status(0);
    pdDrovane_PD_Manager__Send_PD_Status(0);
    EXPECT_EQ(sent_bytes(1), (std::vector<Bytes>{status_datagram(0, 0), status_datagram(0, 1)}))
        << "the failed send did not advance the counter, and the semaphore was given back";
}

// The same message is sent twice, with this domain down and then up. No channel maps to it in
// either case; what differs is whether the gate lets it through.
TEST_F(PdCore, ServiceOperationMessagesHaveNoChannel) {
    Bytes message = eli_message(1, 1, 0x1234, 0, {});
    pdDrovane_ELI_Support__SendELIMessage(message.data(), static_cast<int>(message.size()));
    EXPECT_EQ(recording_log::texts("pdDrovane"),
              Strings{"ELI_Support - couldn't complete UID to VC mapping"});
    EXPECT_TRUE(recording_channel::sent().empty()) << "this domain is not up";

    pdDrovane_PD_Manager__Set_PD_Status(1, 1);
    // Coming up announced this domain on channel 1; without the clear, that status would break the
    // check that the channel stays empty.
    recording_channel::clear();
    pdDrovane_ELI_Support__SendELIMessage(message.data(), static_cast<int>(message.size()));
    EXPECT_TRUE(recording_channel::sent_on(1).empty());
    // With the domain up the message passes the gate and is handed over on channel 0, the number
    // that stands for no channel.
    EXPECT_EQ(recording_channel::sent_on(0).size(), 1u);
}

} // namespace
