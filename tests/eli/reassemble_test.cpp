/*
 * Feeds hand-built datagrams to reassemble and checks both what it hands back and what it logs.
 * Tests go through feed or feed_from, which turn one call into an Outcome; three tables cover
 * rejected input, messages that arrive whole and counter sequences, and single tests cover several
 * senders sharing ids. Partial messages stay in reassemble between calls, so the order of feeds
 * within a test is its meaning. For the same reason a test must complete, fail or abandon whatever
 * it began, or a later test in the same process would start on a busy slot.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "doubles/recording_log.hpp"
#include "counter_start.hpp"
#include "eli_build.hpp"
#include "reassemble.hpp"
#include "pdDrovane_ELI_Report.hpp"

namespace {

// The platform's reports and the full budget, as the program starts them.
[[maybe_unused]] const bool kStarted = [] {
    // The lambda is called to initialise a namespace-scope constant, so both calls are done before
    // a test here runs and no fixture has to make them.
    pdDrovane_ELI_Report__Use();
    Set_Partial_Message_Budget(PARTIAL_MESSAGE_BUDGET);
    return true;
}();

// The builders of the shared ELI builder, by their own names.
using namespace drv::eli_build;

// The texts are compared whole, newline included, and their figures are written out, so a change
// to a size constant or to a wording has to be repeated here. This line is the one that can come
// together with another from the same call, because abandoning the old message does not end the
// handling of the new datagram.
const std::string kSecond =
    "reassemble ERROR - received a 2nd message from same sender without completing 1st!\n";
const std::string kBeginNoMark =
    "reassemble ERROR - incorrect message format (no ECOA mark in ELI header)\n";
const std::string kBeginNotFull =
    "reassemble ERROR - received a BEGIN message not of full size (65503)\n";
const std::string kMiddleBeforeBegin = "reassemble ERROR - MIDDLE received before BEGIN\n";
const std::string kMiddleNotFull =
    "reassemble ERROR - received a MIDDLE message not of full size (65503)\n";
const std::string kEndBeforeBegin = "reassemble ERROR - END received before BEGIN\n";
const std::string kTotal =
    "reassemble ERROR - Total assembled size does not match expected payload size\n";
// The second blank after the dash is the sole difference from kBeginNoMark, and it lets a test
// tell the BEGIN-END path from the BEGIN path. Tidying it away would make the comparison fail.
const std::string kBeginEndNoMark =
    "reassemble ERROR -  incorrect message format (no ECOA mark in ELI header)\n";
const std::string kBeginEndTooLarge =
    "reassemble ERROR -  received a BEGIN-END message with payload size > 65503\n";
const std::string kBeginEndMismatch =
    "reassemble ERROR -  message size received is not the same as ELI Header payload size\n";
const std::string kShortDatagram =
    "reassemble ERROR - received a datagram shorter than the fragment header (4)\n";
const std::string kBeginShort =
    "reassemble ERROR - received a BEGIN message shorter than the ELI header (20)\n";
const std::string kBeginEndShort =
    "reassemble ERROR - received a BEGIN-END message shorter than the ELI header (20)\n";
// Concerns the 32-bit sum of header and payload size: 0xFFFFFFEC + 20 is exactly 2^32 and wraps to
// 0, while 0xFFFFFFEB + 20 still fits and is rejected as too large instead.
const std::string kOverflow =
    "reassemble ERROR - ELI header payload size too large to hold a message\n";
// 327515 is 5 x 65503, the content of five full fragments, and it counts the 20 header bytes as
// part of the message.
const std::string kTooLarge =
    "reassemble ERROR - received a BEGIN message with message size > 327515\n";
const std::string kBeginLonger =
    "reassemble ERROR - received a BEGIN message longer than its ELI header message size\n";
const std::string kMiddleOverflow =
    "reassemble ERROR - received a MIDDLE message beyond the expected message size\n";

// Content of a full fragment, 65503 bytes; with the 4-byte fragment header it makes 65507, the
// largest UDP payload over IPv4. The ELI header travels inside this content, so a payload that
// fills n fragments is n * kFull - 20.
constexpr std::uint32_t kFull = PAYLOAD_SIZE;

struct Outcome {
    // Empty when reassemble gave back a null pointer; otherwise a copy that outlives the released
    // buffer.
    std::optional<Bytes> message;
    std::vector<std::string> lines;
};

// Feeds one datagram of `sender` and collects what came back and what was logged by that call
// alone.
Outcome feed_from(const Bytes &d, const ELI_Sender &sender) {
    // Clearing first is what ties the collected lines to this one call; without it the lines of
    // earlier feeds would be counted again.
    recording_log::clear();
    unsigned char sentinel = 0;
    unsigned char *out = &sentinel; // must be reset by every call
    // A value no test message has as its size, so a call that forgets to write the size fails the
    // check for 0 below.
    std::uint32_t outSize = 0xDEADBEEF;
    reassemble(d.data(), static_cast<std::uint32_t>(d.size()), sender, &out, &outSize);
    Outcome o;
    for (const auto &line : recording_log::lines()) {
        // Tag and level are checked here for each line, which lets the tables compare texts alone.
        EXPECT_EQ(line.tag, "GENERIC");
        EXPECT_EQ(line.level, LOG_LEVEL_CONTAINER_LEVEL_1);
        o.lines.push_back(line.text);
    }
    EXPECT_NE(out, &sentinel) << "out-parameter left untouched";
    if (out != nullptr) {
        // The bytes are copied before the release, since the buffer must not be read once it has
        // been given back.
        o.message = Bytes(out, out + outSize);
        Release_Assembled_Message(out);
    } else {
        EXPECT_EQ(outSize, 0U);
    }
    return o;
}

// Uses one fixed sender, so within a test all datagrams fed this way differ in slot by their
// platform and channel ids alone.
Outcome feed(const Bytes &d) {
    return feed_from(d, ELI_Sender{});
}

// Feeds every datagram; only the last may complete a message, and no line may be logged.
std::optional<Bytes> feed_all_quietly(const std::vector<Bytes> &datagrams) {
    std::optional<Bytes> last;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        Outcome o = feed(datagrams[i]);
        // The streamed text is evaluated only when the check fails, that is when there is at least
        // one line, so front() is never called on an empty vector.
        EXPECT_TRUE(o.lines.empty()) << "datagram " << i << ": " << o.lines.front();
        if (i + 1 < datagrams.size()) {
            EXPECT_FALSE(o.message.has_value()) << "handed back early at datagram " << i;
        }
        // Overwritten on each round, so the result is that of the last datagram; an empty list
        // gives an empty result, which the reject cases with nothing to feed beforehand rely on.
        last = std::move(o.message);
    }
    return last;
}

// Three-fragment message expected at 3 x 65503 bytes, for cases that need a busy slot.
Bytes begin_of_three(unsigned char plid = 1, unsigned char chid = 1) {
    return fragments_of(patterned_message(3 * kFull - ELI_HEADER_SIZE), plid, chid).front();
}

// ---- Every rejection: one line, nothing handed back, then the slot in the stated state. ----

struct RejectCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    std::vector<Bytes> before; // accepted quietly first
    Bytes rejected;
    // Compared in order. The cases that hit a busy slot expect two lines: first the abandoned
    // message, then the reason the new datagram was refused.
    std::vector<std::string> lines;
    // Line for a 1-byte END sent afterwards: END-before-BEGIN when the slot was left empty.
    std::string probe;
};

std::vector<RejectCase> reject_cases() {
    // Just the 20-byte header with a payload size of 0; its first 19 bytes give the longest
    // content that is still too short.
    const Bytes header0 = patterned_message(0);
    // Exactly 65503 bytes with the header, so the size check has nothing to object to and the mark
    // alone causes the rejection.
    Bytes noMark = patterned_message(kFull - ELI_HEADER_SIZE, 0, 0x0000);
    Bytes beginEndNoMark = patterned_message(8, 0, 0xEC0B);
    Bytes mismatch = patterned_message(8);
    // The header still states 8 payload bytes, so 28 are expected and 27 arrive.
    mismatch.pop_back();
    const Bytes end1 = datagram(FRAGMENT_END, 1, 1, Bytes(1, 0xAA));
    // Most sizes sit one step past a limit. A BEGIN stating kFull - 21 means a message of 65502
    // bytes, one less than the 65503 it carries; 5 * kFull - 19 means 327516, one above the
    // maximum. Where 2 * kFull - 1 = 131005 bytes are expected, a second full fragment brings
    // 131006. The short MIDDLE is the one rejection that keeps the partial message, so its probe
    // reports a wrong total rather than a missing BEGIN.
    return {
        {"BeginWithoutMark",
         {},
         datagram(FRAGMENT_BEGIN, 1, 1, noMark),
         {kBeginNoMark},
         kEndBeforeBegin},
        {"Begin65506Bytes",
         {},
         slice(begin_of_three(), 0, 65506),
         {kBeginNotFull},
         kEndBeforeBegin},
        {"MiddleOnEmptySlot",
         {},
         datagram(FRAGMENT_MIDDLE, 1, 1, Bytes(kFull, 1)),
         {kMiddleBeforeBegin},
         kEndBeforeBegin},
        {"ShortMiddleKeepsPartial",
         {begin_of_three()},
         datagram(FRAGMENT_MIDDLE, 1, 1, Bytes(kFull - 1, 1)),
         {kMiddleNotFull},
         kTotal},
        {"EndOnEmptySlot", {}, end1, {kEndBeforeBegin}, kEndBeforeBegin},
        {"EndTotalTooSmall",
         {begin_of_three()},
         datagram(FRAGMENT_END, 1, 1, Bytes(kFull, 2)),
         {kTotal},
         kEndBeforeBegin},
        {"BeginEndWithoutMark",
         {},
         datagram(FRAGMENT_BEGIN_END, 1, 1, beginEndNoMark),
         {kBeginEndNoMark},
         kEndBeforeBegin},
        {"BeginEndPayload65503",
         {},
         datagram(FRAGMENT_BEGIN_END, 1, 1, slice(patterned_message(65503), 0, kFull)),
         {kBeginEndTooLarge},
         kEndBeforeBegin},
        {"BeginEndPayloadHuge",
         {},
         [] {
             Bytes m = patterned_message(0);
             // Adding the 20 header bytes to this size in 32 bits would wrap to 19 and look small;
             // the expected line shows that the payload size must be refused as too large all the
             // same.
             drv::store_be32(m.data() + ELI_OFFSET_PAYLOAD_SIZE, 0xFFFFFFFF);
             return datagram(FRAGMENT_BEGIN_END, 1, 1, m);
         }(),
         {kBeginEndTooLarge},
         kEndBeforeBegin},
        {"BeginEndContentShort",
         {},
         datagram(FRAGMENT_BEGIN_END, 1, 1, mismatch),
         {kBeginEndMismatch},
         kEndBeforeBegin},
        {"BeginEndContentLong",
         {},
         [] {
             Bytes m = patterned_message(8);
             // One byte more than the header states, 29 against 28: surplus content is refused,
             // not cut off.
             m.push_back(0);
             return datagram(FRAGMENT_BEGIN_END, 1, 1, m);
         }(),
         {kBeginEndMismatch},
         kEndBeforeBegin},
        // What the checks above do not cover on their own.
        {"EmptyDatagram", {}, Bytes{}, {kShortDatagram}, kEndBeforeBegin},
        {"ThreeByteDatagram", {}, Bytes{0x31, 0x01, 0x00}, {kShortDatagram}, kEndBeforeBegin},
        {"BeginWithoutContent",
         {},
         datagram(FRAGMENT_BEGIN, 1, 1, {}),
         {kBeginShort},
         kEndBeforeBegin},
        {"BeginWith19Bytes",
         {},
         datagram(FRAGMENT_BEGIN, 1, 1, slice(header0, 0, 19)),
         {kBeginShort},
         kEndBeforeBegin},
        {"BeginEndWithoutContent",
         {},
         datagram(FRAGMENT_BEGIN_END, 1, 1, {}),
         {kBeginEndShort},
         kEndBeforeBegin},
        {"BeginEndWith19Bytes",
         {},
         datagram(FRAGMENT_BEGIN_END, 1, 1, slice(header0, 0, 19)),
         {kBeginEndShort},
         kEndBeforeBegin},
        {"BeginPayloadSmallerThanContent",
         {},
         begin_announcing(0),
         {kBeginLonger},
         kEndBeforeBegin},
        {"BeginPayloadOneShortOfContent",
         {},
         begin_announcing(kFull - 21),
         {kBeginLonger},
         kEndBeforeBegin},
        {"BeginPayloadWrapsAt32Bits",
         {},
         begin_announcing(0xFFFFFFFF),
         {kOverflow},
         kEndBeforeBegin},
        {"BeginPayloadJustWraps", {}, begin_announcing(0xFFFFFFEC), {kOverflow}, kEndBeforeBegin},
        {"BeginPayloadLargestUnwrapped",
         {},
         begin_announcing(0xFFFFFFEB),
         {kTooLarge},
         kEndBeforeBegin},
        {"BeginLongerThanFiveFragments",
         {},
         begin_announcing(5 * kFull - 19),
         {kTooLarge},
         kEndBeforeBegin},
        {"MiddleBeyondExpected",
         {begin_announcing(kFull + 1 - ELI_HEADER_SIZE)},
         datagram(FRAGMENT_MIDDLE, 1, 1, Bytes(kFull, 3)),
         {kMiddleOverflow},
         kEndBeforeBegin},
        {"MiddleOneByteBeyondExpected",
         {begin_announcing(2 * kFull - 1 - ELI_HEADER_SIZE)},
         datagram(FRAGMENT_MIDDLE, 1, 1, Bytes(kFull, 3)),
         {kMiddleOverflow},
         kEndBeforeBegin},
        {"EndBeyondExpected",
         {begin_announcing(kFull + 1 - ELI_HEADER_SIZE)},
         datagram(FRAGMENT_END, 1, 1, Bytes(2, 4)),
         {kTotal},
         kEndBeforeBegin},
        {"FullEndBeyondExpected",
         {begin_announcing(2 * kFull - 1 - ELI_HEADER_SIZE)},
         datagram(FRAGMENT_END, 1, 1, Bytes(kFull, 4)),
         {kTotal},
         kEndBeforeBegin},
        {"BeginOverBusySlotThenRejected",
         {begin_of_three()},
         begin_announcing(0),
         {kSecond, kBeginLonger},
         kEndBeforeBegin},
        {"BeginEndOverBusySlotThenRejected",
         {begin_of_three()},
         datagram(FRAGMENT_BEGIN_END, 1, 1, {}),
         {kSecond, kBeginEndShort},
         kEndBeforeBegin},
    };
}

// GoogleTest finds this by the argument's type and uses it to print the parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const RejectCase &c, std::ostream *os) {
    *os << c.name;
}

class ReassembleRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(ReassembleRejects, LogsOneLineHandsBackNothingAndLeavesTheSlotAsStated) {
    const RejectCase &c = GetParam();
    EXPECT_FALSE(feed_all_quietly(c.before).has_value());

    Outcome o = feed(c.rejected);
    EXPECT_FALSE(o.message.has_value());
    EXPECT_EQ(o.lines, c.lines);

    // The END carries one byte on purpose. Where the BEGIN announced 65504 bytes, 65503 held plus
    // 1 is exactly the total, so a partial message wrongly kept after the rejection would not go
    // unnoticed here.
    Outcome probe = feed(datagram(FRAGMENT_END, 1, 1, Bytes(1, 0xAA)));
    EXPECT_FALSE(probe.message.has_value());
    EXPECT_EQ(probe.lines, std::vector<std::string>{c.probe});
}

INSTANTIATE_TEST_SUITE_P(Table, ReassembleRejects, ::testing::ValuesIn(reject_cases()),
                         [](const testing::TestParamInfo<RejectCase> &info) {
                             return std::string(info.param.name);
                         });

// ---- Messages that must come through whole. ----

struct WholeCase {
    const char *name;
    // Without the 20-byte ELI header. The fragment count is the message size divided by 65503,
    // rounded up: 65483 + 20 = 65503 needs one datagram, 65484 + 20 = 65504 needs two.
    std::uint32_t payloadSize;
    std::size_t datagrams;
};

void PrintTo(const WholeCase &c, std::ostream *os) {
    *os << c.name;
}

class ReassembleWhole : public ::testing::TestWithParam<WholeCase> {};

TEST_P(ReassembleWhole, HandsBackTheMessageAtItsLastFragment) {
    const WholeCase &c = GetParam();
    const Bytes message = patterned_message(c.payloadSize, 7);
    const std::vector<Bytes> datagrams = fragments_of(message, 1, 1);
    // Guards the builder: with another split the case would no longer test the boundary it is
    // named after. It is an ASSERT because the rest would then mean nothing.
    ASSERT_EQ(datagrams.size(), c.datagrams);

    const std::optional<Bytes> got = feed_all_quietly(datagrams);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), ELI_HEADER_SIZE + c.payloadSize);
    EXPECT_TRUE(*got == message) << "message bytes differ";
    // The slot is empty again.
    EXPECT_EQ(feed(datagram(FRAGMENT_END, 1, 1, Bytes(1, 0))).lines,
              std::vector<std::string>{kEndBeforeBegin});

    // The same again while another sender's message is partial: with no partial message at all
    // reassembly looks up no slot, with one it does, and either way the message is the same.
    const ELI_Sender other{0x0200007F, 0x1234};
    // Has the same platform and channel ids as the message under test, so the sender is all that
    // keeps the two slots apart.
    ASSERT_TRUE(feed_from(begin_of_three(), other).lines.empty());
    const std::optional<Bytes> again = feed_all_quietly(datagrams);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(*again == *got) << "message bytes differ with a partial message held";
    // The other sender's message is still partial, and a message of one fragment of that sender
    // abandons it, as it would without the first.
    EXPECT_EQ(feed_from(fragments_of(patterned_message(8), 1, 1).front(), other).lines,
              std::vector<std::string>{kSecond});
}

INSTANTIATE_TEST_SUITE_P(Table, ReassembleWhole,
                         ::testing::Values(WholeCase{"HeaderOnlyIn24Bytes", 0, 1},
                                           WholeCase{"PlatformStatus", 8, 1},
                                           WholeCase{"Payload65482", 65482, 1},
                                           WholeCase{"Payload65483In65507Bytes", 65483, 1},
                                           WholeCase{"BeginAndOneByteEnd", 65484, 2},
                                           WholeCase{"BeginAndFullEnd", 2 * kFull - 20, 2},
                                           WholeCase{"ThreeFragments", 2 * kFull + 1 - 20, 3},
                                           WholeCase{"ThreeFragmentsFullEnd", 3 * kFull - 20, 3},
                                           WholeCase{"LargestMessage", 5 * kFull - 20, 5}),
                         [](const testing::TestParamInfo<WholeCase> &info) {
                             return std::string(info.param.name);
                         });

TEST(ReassembleSenders, InterleavedSendersCompleteEachInItsOwnSlot) {
    // The sizes give three, two and one fragments: 131056, 65512 and 32 bytes.
    const Bytes a = patterned_message(2 * kFull + 50 - 20, 1);
    const Bytes b = patterned_message(kFull + 9 - 20, 2);
    const Bytes c = patterned_message(12, 3);
    const std::vector<Bytes> fa = fragments_of(a, 1, 1);
    const std::vector<Bytes> fb = fragments_of(b, 2, 1);
    const std::vector<Bytes> fc = fragments_of(c, 1, 2); // same platform, other channel

    // Leaves both longer messages partial at once; they are then finished in the reverse order of
    // their BEGINs, so a single shared buffer could not pass.
    for (const Bytes *d : {&fa[0], &fb[0], &fa[1]}) {
        Outcome o = feed(*d);
        EXPECT_TRUE(o.lines.empty());
        EXPECT_FALSE(o.message.has_value());
    }
    Outcome oc = feed(fc[0]);
    ASSERT_TRUE(oc.message.has_value());
    EXPECT_TRUE(*oc.message == c);
    Outcome ob = feed(fb[1]);
    ASSERT_TRUE(ob.message.has_value());
    EXPECT_TRUE(*ob.message == b);
    Outcome oa = feed(fa[2]);
    ASSERT_TRUE(oa.message.has_value());
    EXPECT_TRUE(*oa.message == a);
    EXPECT_TRUE(oa.lines.empty() && ob.lines.empty() && oc.lines.empty());
}

// ---- The fragments' counters: only the sequence the sender built makes a message. ----

const std::string kOutOfSequence =
    "reassemble ERROR - fragment counter out of sequence, partial message discarded\n";

struct CounterCase {
    const char *name;
    // One value per fragment; the test asserts that the counts agree.
    std::vector<std::uint16_t> counters; // of the BEGIN, the MIDDLEs and the END, as sent
    // Indices into the datagrams as built, so a counter stays with its fragment when the order
    // changes.
    std::vector<std::size_t> order;      // which of them arrive, in order
    bool delivered;
    std::vector<std::string> lines; // all lines of the run
};

void PrintTo(const CounterCase &c, std::ostream *os) {
    *os << c.name;
}

class ReassembleCounters : public ::testing::TestWithParam<CounterCase> {};

// A four-fragment message, its counters as given and its fragments in the given order; the top
// bits of byte 0 are set on the way and change nothing.
TEST_P(ReassembleCounters, OnlyConsecutiveOrEqualCountersMakeAMessage) {
    const CounterCase &c = GetParam();
    // 3 x 65503 + 9 bytes: a BEGIN, two full MIDDLEs and an END of 9 bytes.
    const Bytes message = patterned_message(3 * kFull + 9 - 20, 4);
    std::vector<Bytes> datagrams = fragments_of(message, 3, 9);
    ASSERT_EQ(datagrams.size(), c.counters.size());
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        // The counter is the big-endian 16-bit value in bytes 2 and 3 of the fragment header.
        drv::store_be16(datagrams[i].data() + 2, c.counters[i]);
        // The first MIDDLE gets both top bits and the others just one, so a lookup that took these
        // bits into the slot or the type would separate the fragments of one message.
        datagrams[i][0] |= (i == 1 ? 0xC0 : 0x40);
    }
    std::optional<Bytes> got;
    std::vector<std::string> lines;
    for (std::size_t i : c.order) {
        Outcome o = feed(datagrams[i]);
        // Lines are gathered over the whole run, since a discarded message also shows in the lines
        // of the fragments that follow it.
        lines.insert(lines.end(), o.lines.begin(), o.lines.end());
        if (o.message.has_value()) {
            got = o.message;
        }
    }
    EXPECT_EQ(got.has_value(), c.delivered);
    if (got.has_value()) {
        EXPECT_TRUE(*got == message);
    }
    EXPECT_EQ(lines, c.lines);
}

// The step from BEGIN to the next fragment, 0 or 1, has to hold for the rest. With 5, 5, 6 the
// third breaks the equal run, and with 5, 6, 6 it breaks the rising one; the partial message goes
// and the END finds no BEGIN. With 7, 9, 8, 10 the 9 discards it, so the 8 and the 10 each report
// a missing BEGIN. A gap just before the END gives one line, because nothing follows. 65535 to 0
// counts as a step of 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ReassembleCounters,
    ::testing::Values(
        CounterCase{"Consecutive", {7, 8, 9, 10}, {0, 1, 2, 3}, true, {}},
        CounterCase{"AcrossTheWrap", {65534, 65535, 0, 1}, {0, 1, 2, 3}, true, {}},
        CounterCase{"AllEqual", {0x1234, 0x1234, 0x1234, 0x1234}, {0, 1, 2, 3}, true, {}},
        CounterCase{"AllZero", {0, 0, 0, 0}, {0, 1, 2, 3}, true, {}},
        CounterCase{"MiddlesSwapped",
                    {7, 8, 9, 10},
                    {0, 2, 1, 3},
                    false,
                    {kOutOfSequence, kMiddleBeforeBegin, kEndBeforeBegin}},
        CounterCase{
            "EqualThenStep", {5, 5, 6, 7}, {0, 1, 2, 3}, false, {kOutOfSequence, kEndBeforeBegin}},
        CounterCase{
            "StepThenEqual", {5, 6, 6, 7}, {0, 1, 2, 3}, false, {kOutOfSequence, kEndBeforeBegin}},
        CounterCase{"GapBeforeTheEnd", {5, 6, 7, 9}, {0, 1, 2, 3}, false, {kOutOfSequence}},
        CounterCase{"Backwards",
                    {9, 8, 7, 6},
                    {0, 1, 2, 3},
                    false,
                    {kOutOfSequence, kMiddleBeforeBegin, kEndBeforeBegin}}),
    [](const testing::TestParamInfo<CounterCase> &info) { return std::string(info.param.name); });

// A lost END, then the next message's BEGIN lost: the rest of the second message does not
// complete the first, whose counters it does not follow.
TEST(ReassembleCounters, LostEndAndLostBeginDeliverNothing) {
    unsigned short counter = Counter_Start<unsigned short>();
    const Bytes first = patterned_message(3 * kFull - 20, 1);
    const Bytes second = patterned_message(3 * kFull - 20, 2);
    const std::vector<Bytes> f1 = fragments_of(first, 1, 1, counter);
    // The second message continues the sender's count after the three fragments of the first. The
    // cast brings the sum back to 16 bits, so a start near 65535 wraps as a sender's counter does.
    const std::vector<Bytes> f2 =
        fragments_of(second, 1, 1, static_cast<unsigned short>(counter + 3));
    EXPECT_TRUE(feed(f1[0]).lines.empty());
    EXPECT_TRUE(feed(f1[1]).lines.empty());
    // By size this MIDDLE would fit, 131006 + 65503 = 196509 being just what the first message
    // expects. The counter gives it away: counter + 4 arrives where counter + 2 is due.
    const Outcome o = feed(f2[1]);
    EXPECT_EQ(o.lines, std::vector<std::string>{kOutOfSequence});
    const Outcome end = feed(f2[2]);
    EXPECT_FALSE(end.message.has_value());
    EXPECT_EQ(end.lines, std::vector<std::string>{kEndBeforeBegin});
}

// Two hosts with the same ids: one slips single-fragment datagrams between the fragments of
// the other's messages, which still arrive whole; on one host (one sender) that still
// abandons the message, as before.
TEST(ReassembleSenders, AnotherHostWithTheSameIdsBreaksNoMessage) {
    const ELI_Sender pm{0x0100007F, 0xE1EA};
    const ELI_Sender other{0x0200007F, 0xE1EA};
    // Differs from the first sender in the second value, where the other one differs in the first;
    // running both shows that each value alone is enough to separate slots.
    const ELI_Sender samePortOtherHostPort{0x0100007F, 0x1234};
    const Bytes message = patterned_message(4 * kFull + 77 - 20, 3);
    const Bytes status = patterned_message(8, 5);
    for (const ELI_Sender &slipper : {other, samePortOtherHostPort}) {
        const std::vector<Bytes> f = fragments_of(message, 0, 1, 500);
        std::optional<Bytes> got;
        for (const Bytes &d : f) {
            Outcome o = feed_from(d, pm);
            EXPECT_TRUE(o.lines.empty());
            // Taken anew at each fragment, so after the loop it holds what the END returned.
            got = o.message;
            const Outcome slipped = feed_from(datagram(FRAGMENT_BEGIN_END, 0, 1, status), slipper);
            ASSERT_TRUE(slipped.message.has_value());
            EXPECT_TRUE(slipped.lines.empty());
        }
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(*got == message);
    }
    // The counterpart with a single sender: the same status datagram now falls into the slot of
    // the message begun and abandons it, which also leaves the slot empty.
    const std::vector<Bytes> f = fragments_of(message, 0, 1, 500);
    EXPECT_TRUE(feed_from(f[0], pm).lines.empty());
    EXPECT_EQ(feed_from(datagram(FRAGMENT_BEGIN_END, 0, 1, status), pm).lines,
              std::vector<std::string>{kSecond});
}

TEST(ReassembleSenders, SecondBeginRestartsFromTheNewMessage) {
    const Bytes first = patterned_message(2 * kFull + 1 - 20, 5);
    const Bytes second = patterned_message(kFull + 100 - 20, 6);
    const std::vector<Bytes> f1 = fragments_of(first, 1, 1);
    const std::vector<Bytes> f2 = fragments_of(second, 1, 1);

    EXPECT_TRUE(feed(f1[0]).lines.empty());
    // Two full fragments of the old message are held at this point, so the new BEGIN has to drop
    // the collected bytes and the expected size as well as the counter.
    EXPECT_TRUE(feed(f1[1]).lines.empty());
    Outcome restart = feed(f2[0]);
    EXPECT_EQ(restart.lines, std::vector<std::string>{kSecond});
    EXPECT_FALSE(restart.message.has_value());
    Outcome done = feed(f2[1]);
    EXPECT_TRUE(done.lines.empty());
    ASSERT_TRUE(done.message.has_value());
    EXPECT_TRUE(*done.message == second);
}

TEST(ReassembleSenders, BeginEndOverBusySlotIsStillDelivered) {
    const Bytes status = patterned_message(8, 9);
    EXPECT_TRUE(feed(begin_of_three()).lines.empty());
    Outcome o = feed(fragments_of(status, 1, 1).front());
    // Unlike the other uses of a busy slot that end in a rejection, the line here comes with a
    // delivered message: abandoning the old one costs the new one nothing.
    EXPECT_EQ(o.lines, std::vector<std::string>{kSecond});
    ASSERT_TRUE(o.message.has_value());
    EXPECT_TRUE(*o.message == status);
}

TEST(ReassembleSenders, AfterShortMiddleTheEndFailsAndTheNextBeginStartsAfresh) {
    const Bytes message = patterned_message(2 * kFull + 10 - 20, 8);
    const std::vector<Bytes> f = fragments_of(message, 1, 1);
    EXPECT_TRUE(feed(f[0]).lines.empty());
    // One byte short of a full MIDDLE. It is not added but the partial message stays, so the
    // 10-byte END brings 65513 bytes against the 131016 expected.
    EXPECT_EQ(feed(slice(f[1], 0, f[1].size() - 1)).lines,
              std::vector<std::string>{kMiddleNotFull});
    Outcome end = feed(f[2]);
    EXPECT_EQ(end.lines, std::vector<std::string>{kTotal});
    EXPECT_FALSE(end.message.has_value());

    // No "2nd message" line: the failed END emptied the slot.
    const std::optional<Bytes> again = feed_all_quietly(f);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(*again == message);
}

TEST(ReassembleSenders, EveryPlatformAndChannelIdHasItsOwnSlot) {
    // A BEGIN in every slot, then a BEGIN-END in every slot: each must report exactly its own
    // abandoned message, so no two ids share a slot. Two-fragment messages, so that the 96 of
    // them stay within the partial message budget.
    const Bytes begin = begin_announcing(2 * kFull - ELI_HEADER_SIZE, 0, 0);
    // 16 platforms times 6 channels make 96 slots, and 96 x 131006 = 12576576 bytes. The check
    // stops the build if the budget is ever set below what this test holds at once.
    static_assert(96 * 2 * kFull <= PARTIAL_MESSAGE_BUDGET);
    const Bytes status = patterned_message(8);
    for (unsigned plid = 0; plid < 16; ++plid) {
        // Steps of 51 give 0, 51, 102, 153, 204 and 255, so both ends of the byte are included.
        for (unsigned chid = 0; chid < 256; chid += 51) {
            Bytes d = begin;
            // Writing the bare platform id keeps the datagram a BEGIN, because the type bits of a
            // BEGIN in this byte are zero.
            d[0] = static_cast<unsigned char>(plid);
            d[1] = static_cast<unsigned char>(chid);
            ASSERT_TRUE(feed(d).lines.empty()) << plid << "/" << chid;
        }
    }
    // Must be a second pass. Only with all slots busy does a shared one show: its second BEGIN
    // would already have logged a line above, and here the second id would find the slot empty and
    // log nothing.
    for (unsigned plid = 0; plid < 16; ++plid) {
        for (unsigned chid = 0; chid < 256; chid += 51) {
            Outcome o = feed(datagram(FRAGMENT_BEGIN_END, static_cast<unsigned char>(plid),
                                      static_cast<unsigned char>(chid), status));
            EXPECT_EQ(o.lines, std::vector<std::string>{kSecond}) << plid << "/" << chid;
            EXPECT_TRUE(o.message.has_value());
        }
    }
}

} // namespace
