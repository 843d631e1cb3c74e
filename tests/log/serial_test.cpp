/*
 * Pins down the big-endian wire form of the ECOA and aLib types, the values their default
 * functions set, and how the readers treat counts above capacity. The serialise and deserialise
 * functions take the address of a byte position and move it past what they wrote or read, so the
 * tests measure wire sizes from that movement. Exact-byte tests run a writer through written_by
 * and compare with bytes spelled out by hand, while round trips feed a writer's output to the
 * matching reader. Variables are filled with foreign values before a default or a read, so that a
 * field left alone shows up.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Defaulter.hpp"
#include "ELI_ECOA__deserialiser.hpp"
#include "ELI_ECOA__serialiser.hpp"
#include "ELI_In__deserialiser.hpp"
#include "ELI_Out__serialiser.hpp"

namespace {

using Bytes = std::vector<unsigned char>;
using Writer = std::function<void(unsigned char **)>;

// A write past the end is noticed when it changes this value, so it should differ from what a
// writer might plausibly leave there. Zero, for one, would hide stray padding.
constexpr unsigned char UNTOUCHED = 0xA5;
// Far above the largest wire form used here, 260 bytes for a full log. Even a writer that ignored
// the cap and wrote 4 + 300 bytes would stay inside the buffer and be reported as a mismatch.
constexpr std::size_t BUFFER_SIZE = 2048;

// Writes through fn into a buffer of UNTOUCHED bytes; returns what lies before the position fn
// left, and checks that nothing after it was written.
Bytes written_by(const Writer &fn) {
    std::vector<unsigned char> buffer(BUFFER_SIZE, UNTOUCHED);
    unsigned char *position = buffer.data();
    // The writer gets the address of the pointer, not the pointer, because it reports how much it
    // wrote by moving it.
    fn(&position);
    const auto used = static_cast<std::size_t>(position - buffer.data());
    EXPECT_LE(used, BUFFER_SIZE);
    for (std::size_t i = used; i < BUFFER_SIZE; ++i) {
        if (buffer[i] != UNTOUCHED) {
            ADD_FAILURE() << "byte " << i << " written beyond the advanced position " << used;
            // The first stray byte is enough to locate the problem; going on could add up to 2048
            // failures for one mistake.
            break;
        }
    }
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
}

// Joins the pieces in order. Taking a list of Bytes lets callers mix helper results with plain
// braces, as in concat({be32(3), {'a', 'b', 'c'}}).
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
// Builds the expected big-endian form by shifts, independently of the serialisers and of the
// host's byte order: 258 gives 00 00 01 02 and 256 gives 00 00 01 00.
Bytes be32(std::uint32_t v) {
    return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}
Bytes repeat(std::size_t n, unsigned char byte) {
    // The parentheses choose the constructor that takes a count and a value; braces would prefer a
    // list holding the two arguments as elements.
    return Bytes(n, byte);
}

// The text must fit the 256 characters of data, as the copy has no check of its own. No terminator
// is counted, and the characters after the text stay zero from the initialisation of log.
ECOA__log make_log(const std::string &text) {
    ECOA__log log{};
    log.current_size = static_cast<ECOA__uint32>(text.size());
    std::memcpy(log.data, text.data(), text.size());
    return log;
}
// Takes at most ten values, the capacity of data, since the loop does not check. Elements after
// the given ones stay 0.0f, while current_size tells how many count.
aLib__AnArray make_array(std::initializer_list<float> values) {
    aLib__AnArray a{};
    a.current_size = static_cast<ECOA__uint32>(values.size());
    std::size_t i = 0;
    for (float v : values) {
        a.data[i++] = v;
    }
    return a;
}

// One row of a table: a writer, and the complete bytes it must produce. The name serves the
// failure message alone.
struct ByteCase {
    const char *name;
    Writer write;
    Bytes expected;
};

// Compares with literal bytes and not with a reader's result. A writer and reader that shared the
// same mistake, such as swapped byte order, would still pass a round trip but fail here.
TEST(Serialise, WireBytes) {
    ECOA__log tooLong{};
    std::memset(tooLong.data, 'z', sizeof tooLong.data);
    // A count of 300 for a record that holds 256. The case below expects the count on the wire to
    // be lowered as well, so 256 is written, followed by 256 characters, and the wire form stays
    // consistent with itself.
    tooLong.current_size = 300;
    aLib__AnArray tooMany{};
    for (auto &f : tooMany.data) {
        f = 1.0f;
    }
    // One more than the ten elements held. The expected form is the count 10 and ten times
    // 0x3F800000, the bits of 1.0f, which makes 44 bytes.
    tooMany.current_size = 11;
    aLib__String128 shortText{};
    // The zero in the middle shows whether the writer stops at a terminator as string functions
    // do. Expected are these 5 bytes and 123 zeros, 128 in total. The explicit length is needed
    // here too, since a string copy would end after "ab".
    std::memcpy(shortText, "ab\0cd", 5);

    // Signed values are expected in two's complement, so -2 becomes FF FE in 16 bits and FF FF FF
    // FE in 32. Lambdas that capture tooLong, tooMany or shortText do so by reference, which holds
    // because the table is used up within this test.
    const ByteCase cases[] = {
        {"uint32 258", [](auto p) { serialise_ECOA__uint32(258, p); }, {0x00, 0x00, 0x01, 0x02}},
        {"int16 -2", [](auto p) { serialise_ECOA__int16(-2, p); }, {0xFF, 0xFE}},
        {"uint16", [](auto p) { serialise_ECOA__uint16(0xABCD, p); }, {0xAB, 0xCD}},
        {"int32 -2", [](auto p) { serialise_ECOA__int32(-2, p); }, {0xFF, 0xFF, 0xFF, 0xFE}},
        {"int64 -2",
         [](auto p) { serialise_ECOA__int64(-2, p); },
         {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
        {"uint64",
         [](auto p) { serialise_ECOA__uint64(0x0102030405060708u, p); },
         {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
        {"int8 -1", [](auto p) { serialise_ECOA__int8(-1, p); }, {0xFF}},
        {"boolean8 not normalised", [](auto p) { serialise_ECOA__boolean8(0x7F, p); }, {0x7F}},
        {"char8", [](auto p) { serialise_ECOA__char8('a', p); }, {0x61}},
        {"float32 1.0", [](auto p) { serialise_ECOA__float32(1.0f, p); }, {0x3F, 0x80, 0x00, 0x00}},
        {"float32 -0.0",
         [](auto p) { serialise_ECOA__float32(-0.0f, p); },
         {0x80, 0x00, 0x00, 0x00}},
        {"double64 1.0",
         [](auto p) { serialise_ECOA__double64(1.0, p); },
         {0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"seek_whence", [](auto p) { serialise_ECOA__seek_whence_type(2, p); }, be32(2)},
        {"hr_time",
         [](auto p) {
             serialise_ECOA__hr_time(ECOA__hr_time{2, 3}, p);
         },
         concat({be32(2), be32(3)})},
        {"log abc",
         [](auto p) { serialise_ECOA__log(make_log("abc"), p); },
         {0x00, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63}},
        {"pinfo_filename empty",
         [](auto p) { serialise_ECOA__pinfo_filename(ECOA__pinfo_filename{}, p); }, be32(0)},
        {"log size above capacity is capped", [&](auto p) { serialise_ECOA__log(tooLong, p); },
         concat({be32(256), repeat(256, 'z')})},
        {"AnArray empty", [](auto p) { serialise_aLib__AnArray(aLib__AnArray{}, p); }, be32(0)},
        {"AnArray size above capacity is capped",
         [&](auto p) { serialise_aLib__AnArray(tooMany, p); },
         concat({be32(10), be32(0x3F800000), be32(0x3F800000), be32(0x3F800000), be32(0x3F800000),
                 be32(0x3F800000), be32(0x3F800000), be32(0x3F800000), be32(0x3F800000),
                 be32(0x3F800000), be32(0x3F800000)})},
        {"String128 copies all 128 past a zero",
         [&](auto p) { serialise_aLib__String128(shortText, p); },
         concat({{'a', 'b', 0, 'c', 'd'}, repeat(123, 0)})},
        {"SomeType example",
         [](auto p) {
             // The fields follow one another with no padding: refNo 1, the two time words 2 and 3,
             // the array's count 1, then its one element. That makes 4 + 8 + 4 + 4 = 20 bytes; the
             // nine unused elements are not sent.
             serialise_aLib__SomeType(aLib__SomeType{1, {2, 3}, make_array({1.0f})}, p);
         },
         {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,
          0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x3F, 0x80, 0x00, 0x00}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Vector equality covers the length too, so a writer that moves the position too little or
        // too far fails even if the bytes themselves match.
        EXPECT_EQ(written_by(c.write), c.expected);
    }
}

// Each default, given to a variable full of other bytes, then written out: the wire form shows
// its exact bit pattern.
TEST(Defaults, BitPatterns) {
    // The starting values differ from the expected defaults, so a default function that did
    // nothing would fail its case. Each lambda goes through the type's serialiser, hence a failure
    // here together with one in WireBytes points at the serialiser first.
    const ByteCase cases[] = {
        {"boolean8",
         [](auto p) {
             ECOA__boolean8 v = 0x5A;
             default_ECOA__boolean8(&v);
             serialise_ECOA__boolean8(v, p);
         },
         {0x00}},
        {"int8",
         [](auto p) {
             // The default is 0x81, which is -127 and not the type's minimum of -128. The wider
             // signed types follow the same pattern: one above the minimum.
             ECOA__int8 v = 5;
             default_ECOA__int8(&v);
             serialise_ECOA__int8(v, p);
         },
         {0x81}},
        {"char8",
         [](auto p) {
             ECOA__char8 v = 'x';
             default_ECOA__char8(&v);
             serialise_ECOA__char8(v, p);
         },
         {0x00}},
        {"byte",
         [](auto p) {
             ECOA__byte v = 9;
             default_ECOA__byte(&v);
             serialise_ECOA__byte(v, p);
         },
         {0x00}},
        {"uint8",
         [](auto p) {
             ECOA__uint8 v = 9;
             default_ECOA__uint8(&v);
             serialise_ECOA__uint8(v, p);
         },
         {0x00}},
        {"int16",
         [](auto p) {
             // 0x8001 is -32767, again one above the minimum of -32768.
             ECOA__int16 v = 5;
             default_ECOA__int16(&v);
             serialise_ECOA__int16(v, p);
         },
         {0x80, 0x01}},
        {"uint16",
         [](auto p) {
             ECOA__uint16 v = 5;
             default_ECOA__uint16(&v);
             serialise_ECOA__uint16(v, p);
         },
         {0x00, 0x00}},
        {"int32",
         [](auto p) {
             // 0x80000001 is -2147483647; the 64-bit case below likewise ends in 01 rather than
             // 00.
             ECOA__int32 v = 5;
             default_ECOA__int32(&v);
             serialise_ECOA__int32(v, p);
         },
         {0x80, 0x00, 0x00, 0x01}},
        {"uint32",
         [](auto p) {
             ECOA__uint32 v = 5;
             default_ECOA__uint32(&v);
             serialise_ECOA__uint32(v, p);
         },
         be32(0)},
        {"int64",
         [](auto p) {
             ECOA__int64 v = 5;
             default_ECOA__int64(&v);
             serialise_ECOA__int64(v, p);
         },
         {0x80, 0, 0, 0, 0, 0, 0, 0x01}},
        {"uint64",
         [](auto p) {
             ECOA__uint64 v = 5;
             default_ECOA__uint64(&v);
             serialise_ECOA__uint64(v, p);
         },
         repeat(8, 0)},
        {"float32",
         [](auto p) {
             // FF 7F FF FF is the lowest finite float, the negative of the maximum. It is neither
             // zero nor minus infinity, which would be FF 80 00 00.
             ECOA__float32 v = 5;
             default_ECOA__float32(&v);
             serialise_ECOA__float32(v, p);
         },
         {0xFF, 0x7F, 0xFF, 0xFF}},
        {"double64",
         [](auto p) {
             // The double counterpart: FF EF followed by six FF bytes is the lowest finite double.
             ECOA__double64 v = 5;
             default_ECOA__double64(&v);
             serialise_ECOA__double64(v, p);
         },
         {0xFF, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"return_status",
         [](auto p) {
             ECOA__return_status v = 5;
             default_ECOA__return_status(&v);
             serialise_ECOA__return_status(v, p);
         },
         be32(0)},
        {"error_id",
         [](auto p) {
             ECOA__error_id v = 5;
             default_ECOA__error_id(&v);
             serialise_ECOA__error_id(v, p);
         },
         be32(0)},
        {"error_type",
         [](auto p) {
             ECOA__error_type v = 5;
             default_ECOA__error_type(&v);
             serialise_ECOA__error_type(v, p);
         },
         be32(0)},
        {"asset_id",
         [](auto p) {
             ECOA__asset_id v = 5;
             default_ECOA__asset_id(&v);
             serialise_ECOA__asset_id(v, p);
         },
         be32(0)},
        {"asset_type",
         [](auto p) {
             ECOA__asset_type v = 5;
             default_ECOA__asset_type(&v);
             serialise_ECOA__asset_type(v, p);
         },
         be32(0)},
        {"recovery_action_type",
         [](auto p) {
             ECOA__recovery_action_type v = 5;
             default_ECOA__recovery_action_type(&v);
             serialise_ECOA__recovery_action_type(v, p);
         },
         be32(0)},
        {"seek_whence_type",
         [](auto p) {
             ECOA__seek_whence_type v = 5;
             default_ECOA__seek_whence_type(&v);
             serialise_ECOA__seek_whence_type(v, p);
         },
         be32(0)},
        {"hr_time",
         [](auto p) {
             // Both members start non-zero and differ from each other, so clearing just one of
             // them leaves a visible 5 or 6 in the eight bytes.
             ECOA__hr_time v{5, 6};
             default_ECOA__hr_time(&v);
             serialise_ECOA__hr_time(v, p);
         },
         repeat(8, 0)},
        {"global_time",
         [](auto p) {
             ECOA__global_time v{5, 6};
             default_ECOA__global_time(&v);
             serialise_ECOA__global_time(v, p);
         },
         repeat(8, 0)},
        {"duration",
         [](auto p) {
             ECOA__duration v{5, 6};
             default_ECOA__duration(&v);
             serialise_ECOA__duration(v, p);
         },
         repeat(8, 0)},
        {"SomeType",
         [](auto p) {
             // Sixteen zero bytes are refNo, the two time words and a count of 0. The one element
             // given here must vanish from the wire with the count; what the elements themselves
             // are set to cannot be seen this way.
             aLib__SomeType v{7, {5, 6}, make_array({1.0f})};
             default_aLib__SomeType(&v);
             serialise_aLib__SomeType(v, p);
         },
         repeat(16, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written_by(c.write), c.expected);
    }
}

// The wire form of the containers shows only their counts; every element is checked here.
TEST(Defaults, ContainersClearEveryElement) {
    ECOA__log log;
    // Fills the count as well as the characters, so both have to be written by the default
    // function for the checks below to hold.
    std::memset(&log, 0x5A, sizeof log);
    default_ECOA__log(&log);
    ECOA__pinfo_filename filename;
    std::memset(&filename, 0x5A, sizeof filename);
    default_ECOA__pinfo_filename(&filename);
    EXPECT_EQ(log.current_size, 0u);
    EXPECT_EQ(filename.current_size, 0u);
    // The explicit length makes the string span all 256 characters, zeros included; without it the
    // string would end at the first zero and the comparison would tell nothing about the rest.
    EXPECT_EQ(std::string(log.data, sizeof log.data), std::string(256, '\0'));
    EXPECT_EQ(std::string(filename.data, sizeof filename.data), std::string(256, '\0'));

    aLib__String128 text;
    std::memset(text, 0x5A, sizeof text);
    // The type is a bare character array, so the function takes a pointer to the whole array and
    // there is no count to check.
    default_aLib__String128(&text);
    EXPECT_EQ(std::string(text, sizeof text), std::string(128, '\0'));

    aLib__SomeType some;
    std::memset(&some, 0x5A, sizeof some);
    default_aLib__SomeType(&some);
    aLib__AnArray array;
    std::memset(&array, 0x5A, sizeof array);
    default_aLib__AnArray(&array);
    // The same expectations hold for an array on its own and for one nested in aLib__SomeType, so
    // the nested default must reach into the elements too.
    for (const aLib__AnArray *a : {&array, &some.data}) {
        EXPECT_EQ(a->current_size, 0u);
        for (float f : a->data) {
            // Elements are reset to the lowest finite float, the same default a lone float gets,
            // and not to zero. Comparing the bits leaves no room for a nearby value.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(f), 0xFF7FFFFFu);
        }
    }
}

// Serialises value, reads it back into a variable full of other bytes, and checks that both
// directions moved the position by the wire size and that `same` holds.
template <typename T, typename Data>
void expect_round_trip(void (*serialise)(Data, unsigned char **),
                       void (*deserialise)(unsigned char **, T *), const T &value,
                       std::size_t wireSize,
                       const std::function<bool(const T &, const T &)> &same) {
    // Callers name T, while Data is deduced from the serialiser's signature, so the helper does
    // not depend on how a given writer takes its value.
    std::array<unsigned char, BUFFER_SIZE> buffer{};
    unsigned char *position = buffer.data();
    if constexpr (std::is_pointer_v<Data>) {
        serialise(value, &position);
    } else {
        serialise(value, &position);
    }
    EXPECT_EQ(static_cast<std::size_t>(position - buffer.data()), wireSize) << "written";

    T back;
    // A member the reader forgets keeps the 0x5A bytes and fails the comparison, instead of
    // matching by chance. Filling raw bytes is fine because the wire types here are plain data.
    std::memset(static_cast<void *>(&back), 0x5A, sizeof back);
    // Reading has to start where writing started; the writer left the position at the end of its
    // output.
    position = buffer.data();
    deserialise(&position, &back);
    EXPECT_EQ(static_cast<std::size_t>(position - buffer.data()), wireSize) << "read";
    // The caller supplies the comparison because bytes that are not sent, such as unused array
    // elements, differ between value and back.
    EXPECT_TRUE(same(value, back));
}

// Compares bytes because == would be wrong for floats: a NaN never equals itself, and -0.0 equals
// 0.0. It suits types without padding, whose bytes are all part of the value.
template <typename T> bool same_bits(const T &a, const T &b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}
// Looks at the elements in use alone, since the reader leaves the others as they were. The counts
// are compared first, so one length is valid for both sides. It is scaled by the element size:
// three floats are 12 bytes, three characters are 3.
template <typename T> bool same_bounded(const T &a, const T &b) {
    return a.current_size == b.current_size &&
           std::memcmp(a.data, b.data, a.current_size * sizeof a.data[0]) == 0;
}
// Goes member by member because the bytes of the whole record would differ after the last used
// element of data, where the read-back copy still holds its fill.
bool same_some(const aLib__SomeType &a, const aLib__SomeType &b) {
    return a.refNo == b.refNo && same_bits(a.timeStamp, b.timeStamp) &&
           same_bounded(a.data, b.data);
}

// Hides the type under test behind a plain callable, so that cases for different types fit in one
// table.
struct RoundTrip {
    const char *name;
    std::function<void()> run;
};

// Wraps the comparison in the std::function type that expect_round_trip takes, which keeps the
// table rows short.
template <typename T> std::function<bool(const T &, const T &)> bits() {
    return same_bits<T>;
}
template <typename T> std::function<bool(const T &, const T &)> bounded() {
    return same_bounded<T>;
}

TEST(Serialise, RoundTripOfEveryType) {
    // A quiet NaN whose low bits carry 0x1234. A path that replaced NaNs with a standard one would
    // lose those bits, and same_bits would show it.
    const float quietNan = std::bit_cast<float>(0x7FC01234u);
    const double quietNan64 = std::bit_cast<double>(0x7FF8000000000ABCull);
    ECOA__log fullLog{};
    std::memset(fullLog.data, 'q', sizeof fullLog.data);
    // Exactly the capacity, the largest count that must pass unchanged: 4 + 256 = 260 bytes on the
    // wire.
    fullLog.current_size = 256;
    ECOA__pinfo_filename filename{};
    // The path is 33 characters without its terminator, so the wire size is 4 + 33 = 37. The
    // length appears twice here and once in the case, and all three must change together.
    std::memcpy(filename.data, "DeployedPinfo/Drovane/Drovane.dat", 33);
    filename.current_size = 33;
    aLib__String128 text{};
    std::memcpy(text, "hi\0there", 8);
    // Marks the last of the 128 characters. Together with the zero after "hi", it shows that the
    // entire array travels, not just the part before a terminator.
    text[127] = 'z';
    aLib__AnArray full = make_array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    // Puts a special value in the tenth and last slot, so a loop that stops one short is noticed.
    full.data[9] = -std::numeric_limits<float>::infinity();

    // The values sit at the edges of their ranges or have distinct bytes, such as 0x01020304, so
    // lost sign bits, truncation and swapped bytes change the result. Cases that use locals
    // capture them by copy; the number before the comparison is the wire size in bytes.
    const RoundTrip cases[] = {
        {"boolean8",
         [] {
             // A boolean of 0x7F must come back as 0x7F: neither direction may reduce it to 0 or
             // 1.
             expect_round_trip<ECOA__boolean8>(serialise_ECOA__boolean8, deserialise_ECOA__boolean8,
                                               0x7F, 1, bits<ECOA__boolean8>());
         }},
        {"int8",
         [] {
             expect_round_trip<ECOA__int8>(serialise_ECOA__int8, deserialise_ECOA__int8, -128, 1,
                                           bits<ECOA__int8>());
         }},
        {"char8",
         [] {
             expect_round_trip<ECOA__char8>(serialise_ECOA__char8, deserialise_ECOA__char8, '\xFF',
                                            1, bits<ECOA__char8>());
         }},
        {"byte",
         [] {
             expect_round_trip<ECOA__byte>(serialise_ECOA__byte, deserialise_ECOA__byte, 0xA0, 1,
                                           bits<ECOA__byte>());
         }},
        {"uint8",
         [] {
             expect_round_trip<ECOA__uint8>(serialise_ECOA__uint8, deserialise_ECOA__uint8, 255, 1,
                                            bits<ECOA__uint8>());
         }},
        {"int16",
         [] {
             expect_round_trip<ECOA__int16>(serialise_ECOA__int16, deserialise_ECOA__int16, -32768,
                                            2, bits<ECOA__int16>());
         }},
        {"uint16",
         [] {
             expect_round_trip<ECOA__uint16>(serialise_ECOA__uint16, deserialise_ECOA__uint16,
                                             0xFEDC, 2, bits<ECOA__uint16>());
         }},
        {"int32",
         [] {
             expect_round_trip<ECOA__int32>(serialise_ECOA__int32, deserialise_ECOA__int32,
                                            std::numeric_limits<ECOA__int32>::min(), 4,
                                            bits<ECOA__int32>());
         }},
        {"uint32",
         [] {
             expect_round_trip<ECOA__uint32>(serialise_ECOA__uint32, deserialise_ECOA__uint32,
                                             0xDEADBEEFu, 4, bits<ECOA__uint32>());
         }},
        {"int64",
         [] {
             expect_round_trip<ECOA__int64>(serialise_ECOA__int64, deserialise_ECOA__int64,
                                            std::numeric_limits<ECOA__int64>::min(), 8,
                                            bits<ECOA__int64>());
         }},
        {"uint64",
         [] {
             expect_round_trip<ECOA__uint64>(serialise_ECOA__uint64, deserialise_ECOA__uint64,
                                             0xFEDCBA9876543210u, 8, bits<ECOA__uint64>());
         }},
        {"float32 NaN payload",
         [=] {
             expect_round_trip<ECOA__float32>(serialise_ECOA__float32, deserialise_ECOA__float32,
                                              quietNan, 4, bits<ECOA__float32>());
         }},
        {"float32 -0.0",
         [] {
             expect_round_trip<ECOA__float32>(serialise_ECOA__float32, deserialise_ECOA__float32,
                                              -0.0f, 4, bits<ECOA__float32>());
         }},
        {"float32 denormal",
         [] {
             expect_round_trip<ECOA__float32>(serialise_ECOA__float32, deserialise_ECOA__float32,
                                              std::numeric_limits<float>::denorm_min(), 4,
                                              bits<ECOA__float32>());
         }},
        {"double64 NaN payload",
         [=] {
             expect_round_trip<ECOA__double64>(serialise_ECOA__double64, deserialise_ECOA__double64,
                                               quietNan64, 8, bits<ECOA__double64>());
         }},
        {"double64 -inf",
         [] {
             expect_round_trip<ECOA__double64>(serialise_ECOA__double64, deserialise_ECOA__double64,
                                               -std::numeric_limits<double>::infinity(), 8,
                                               bits<ECOA__double64>());
         }},
        {"return_status",
         [] {
             expect_round_trip<ECOA__return_status>(serialise_ECOA__return_status,
                                                    deserialise_ECOA__return_status, 0x80000001u, 4,
                                                    bits<ECOA__return_status>());
         }},
        {"error_id",
         [] {
             expect_round_trip<ECOA__error_id>(serialise_ECOA__error_id, deserialise_ECOA__error_id,
                                               0x01020304u, 4, bits<ECOA__error_id>());
         }},
        {"error_type",
         [] {
             expect_round_trip<ECOA__error_type>(serialise_ECOA__error_type,
                                                 deserialise_ECOA__error_type, 7, 4,
                                                 bits<ECOA__error_type>());
         }},
        {"asset_id",
         [] {
             expect_round_trip<ECOA__asset_id>(serialise_ECOA__asset_id, deserialise_ECOA__asset_id,
                                               0xFFFFFFFFu, 4, bits<ECOA__asset_id>());
         }},
        {"asset_type",
         [] {
             expect_round_trip<ECOA__asset_type>(serialise_ECOA__asset_type,
                                                 deserialise_ECOA__asset_type, 3, 4,
                                                 bits<ECOA__asset_type>());
         }},
        {"recovery_action_type",
         [] {
             expect_round_trip<ECOA__recovery_action_type>(
                 serialise_ECOA__recovery_action_type, deserialise_ECOA__recovery_action_type,
                 0x00FF00FFu, 4, bits<ECOA__recovery_action_type>());
         }},
        {"seek_whence_type",
         [] {
             expect_round_trip<ECOA__seek_whence_type>(serialise_ECOA__seek_whence_type,
                                                       deserialise_ECOA__seek_whence_type, 2, 4,
                                                       bits<ECOA__seek_whence_type>());
         }},
        {"hr_time",
         [] {
             expect_round_trip<ECOA__hr_time>(serialise_ECOA__hr_time, deserialise_ECOA__hr_time,
                                              {4294967295u, 999999999u}, 8, bits<ECOA__hr_time>());
         }},
        {"global_time",
         [] {
             expect_round_trip<ECOA__global_time>(serialise_ECOA__global_time,
                                                  deserialise_ECOA__global_time, {2208988800u, 1u},
                                                  8, bits<ECOA__global_time>());
         }},
        {"duration",
         [] {
             expect_round_trip<ECOA__duration>(serialise_ECOA__duration, deserialise_ECOA__duration,
                                               {1u, 0x01020304u}, 8, bits<ECOA__duration>());
         }},
        {"log hello",
         [] {
             expect_round_trip<ECOA__log>(serialise_ECOA__log, deserialise_ECOA__log,
                                          make_log("hello"), 9, bounded<ECOA__log>());
         }},
        {"log 256",
         [=] {
             expect_round_trip<ECOA__log>(serialise_ECOA__log, deserialise_ECOA__log, fullLog, 260,
                                          bounded<ECOA__log>());
         }},
        {"pinfo_filename",
         [=] {
             expect_round_trip<ECOA__pinfo_filename>(serialise_ECOA__pinfo_filename,
                                                     deserialise_ECOA__pinfo_filename, filename, 37,
                                                     bounded<ECOA__pinfo_filename>());
         }},
        {"AnArray 3",
         [] {
             // The count and three floats: 4 + 3 * 4 = 16 bytes.
             expect_round_trip<aLib__AnArray>(serialise_aLib__AnArray, deserialise_aLib__AnArray,
                                              make_array({1.5f, -2.0f, 0.0f}), 16,
                                              bounded<aLib__AnArray>());
         }},
        {"AnArray 10",
         [=] {
             expect_round_trip<aLib__AnArray>(serialise_aLib__AnArray, deserialise_aLib__AnArray,
                                              full, 44, bounded<aLib__AnArray>());
         }},
        {"AnArray empty",
         [] {
             // With a count of 0 nothing but the four count bytes is sent, and same_bounded
             // compares zero element bytes.
             expect_round_trip<aLib__AnArray>(serialise_aLib__AnArray, deserialise_aLib__AnArray,
                                              aLib__AnArray{}, 4, bounded<aLib__AnArray>());
         }},
        {"SomeType",
         [] {
             // 4 bytes of refNo, 8 of time, 4 of count and 2 * 4 of elements make 24.
             expect_round_trip<aLib__SomeType>(
                 serialise_aLib__SomeType, deserialise_aLib__SomeType,
                 aLib__SomeType{0xA1B2C3D4u, {2, 3}, make_array({1.0f, 2.0f})}, 24, same_some);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }

    // Handled outside the table because this type is a bare array with no count: its size on the
    // wire is 128 whatever it contains. The trace lasts to the end of the test.
    SCOPED_TRACE("String128");
    std::array<unsigned char, 200> buffer{};
    unsigned char *position = buffer.data();
    serialise_aLib__String128(text, &position);
    EXPECT_EQ(position - buffer.data(), 128);
    aLib__String128 back;
    std::memset(back, 0x5A, sizeof back);
    position = buffer.data();
    deserialise_aLib__String128(&position, &back);
    EXPECT_EQ(position - buffer.data(), 128);
    EXPECT_EQ(std::memcmp(back, text, sizeof text), 0);
}

TEST(Deserialise, BoundedStringKeepsTheCharactersBeyondItsSize) {
    // Seven bytes: the count 3 in big-endian form and three characters, with no terminator.
    const Bytes wire = concat({be32(3), {'a', 'b', 'c'}});
    ECOA__log log;
    std::memset(log.data, 'Q', sizeof log.data);
    // An old count that is neither the new one nor zero, so the check for 3 proves that it was
    // replaced.
    log.current_size = 99;
    // The reader takes a non-const position, so the const has to be cast away. This is valid as
    // long as the bytes are merely read, because wire itself is a const object.
    unsigned char *position = const_cast<unsigned char *>(wire.data());
    deserialise_ECOA__log(&position, &log);
    EXPECT_EQ(position, wire.data() + wire.size());
    EXPECT_EQ(log.current_size, 3u);
    // Five characters reach two past the text: both are still Q, so the reader neither adds a
    // terminator nor clears the rest. Code that uses data must therefore go by current_size.
    EXPECT_EQ(std::string(log.data, 5), "abcQQ");
}

// A wire count above the capacity belongs to no valid wire form: the record takes what it can
// hold, its count says so, and the position moves only past what was read. Each wire form is
// given in a buffer of exactly its valid maximum (4 + 256 characters, 4 + 10 elements), so a
// position or a read beyond that is caught (and, under the address sanitizer, any read past it).
TEST(Deserialise, CapacityIsNeverExceededAndThePositionStaysInTheBuffer) {
    // The count is kept beside the wire bytes that already contain it so that the trace can print
    // it, and advance is how far the reader must move.
    struct Case {
        const char *name;
        std::uint32_t count;
        Bytes wire;
        std::size_t advance;
        std::function<void(unsigned char **)> read;
    };

    Bytes text300(300);
    for (std::size_t i = 0; i < text300.size(); ++i) {
        // A pattern that changes from byte to byte exposes text read from the wrong offset, which
        // a constant fill would hide. It runs a to z and starts again, so the character at index
        // 255 is 'v', as 255 % 26 is 21.
        text300[i] = static_cast<unsigned char>('a' + i % 26);
    }
    const Bytes text256(text300.begin(), text300.begin() + 256);
    Bytes floats10;
    for (std::uint32_t i = 0; i < 10; ++i) {
        // The elements are 1.0 to 10.0 in wire form, so each slot has a value of its own and a
        // shifted or repeated element is noticed.
        const Bytes f = be32(std::bit_cast<std::uint32_t>(static_cast<float>(i + 1)));
        floats10.insert(floats10.end(), f.begin(), f.end());
    }

    // Each record sits just before a guard, which a write past the record would change.
    struct {
        ECOA__log record;
        // An array of unsigned char needs no alignment, so the guard begins directly after the
        // record and even a one-byte overrun lands in it.
        std::array<unsigned char, 16> guard;
    } log;
    struct {
        ECOA__pinfo_filename record;
        std::array<unsigned char, 16> guard;
    } filename;
    struct {
        aLib__AnArray record;
        std::array<unsigned char, 16> guard;
    } array;
    struct {
        aLib__SomeType record;
        std::array<unsigned char, 16> guard;
    } some;
    // Fills record and guard alike. The guards are checked once at the end, which still covers all
    // the reads, because nothing sets them back in between.
    std::memset(static_cast<void *>(&log), 0x5A, sizeof log);
    std::memset(static_cast<void *>(&filename), 0x5A, sizeof filename);
    std::memset(static_cast<void *>(&array), 0x5A, sizeof array);
    std::memset(static_cast<void *>(&some), 0x5A, sizeof some);

    std::vector<Case> cases;
    // 257 is the first count that is too large. 0x80000000 and 0xFFFFFFFF turn negative as signed
    // 32-bit numbers, so a limit check done in signed arithmetic would let them through.
    for (const std::uint32_t count : {257u, 300u, 0x80000000u, 0xFFFFFFFFu}) {
        cases.push_back({"log", count, concat({be32(count), text256}), 260,
                         [&](auto p) { deserialise_ECOA__log(p, &log.record); }});
        cases.push_back({"pinfo_filename", count, concat({be32(count), text256}), 260,
                         [&](auto p) { deserialise_ECOA__pinfo_filename(p, &filename.record); }});
    }
    // 0x40000000 elements of 4 bytes are 2^32 bytes, which wraps to 0 in 32 bits, and 0x40000001
    // wraps to 4. A check on the byte size instead of the count would accept both.
    for (const std::uint32_t count : {11u, 0x40000000u, 0x40000001u, 0xFFFFFFFFu}) {
        cases.push_back({"AnArray", count, concat({be32(count), floats10}), 44,
                         [&](auto p) { deserialise_aLib__AnArray(p, &array.record); }});
        // The array's count comes after three words, so the size is 12 + 4 + 40 = 56. The nested
        // array has to obey the same cap as one read on its own.
        cases.push_back({"SomeType", count,
                         concat({be32(7), be32(2), be32(3), be32(count), floats10}), 56,
                         [&](auto p) { deserialise_aLib__SomeType(p, &some.record); }});
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " with the count " + std::to_string(c.count));
        // A buffer of its own on the heap, so that a read past its end is one the sanitizer sees.
        const std::unique_ptr<unsigned char[]> buffer(new unsigned char[c.wire.size()]);
        std::memcpy(buffer.get(), c.wire.data(), c.wire.size());
        unsigned char *position = buffer.get();
        c.read(&position);
        EXPECT_EQ(static_cast<std::size_t>(position - buffer.get()), c.advance);
        // Checks the table itself: the buffer must be exactly as long as the expected advance, or
        // an overrun could stay inside it. A mismatch ends the test, since later results would
        // mean little.
        ASSERT_EQ(c.advance, c.wire.size());
    }

    const std::string expectedText(text256.begin(), text256.end());
    // The stored count is the number of characters held, 256, and not the count from the wire, so
    // later code may loop up to current_size. The records are shared by the cases, so these values
    // are those left by the last count.
    EXPECT_EQ(log.record.current_size, 256u);
    EXPECT_EQ(std::string(log.record.data, 256), expectedText);
    EXPECT_EQ(filename.record.current_size, 256u);
    EXPECT_EQ(std::string(filename.record.data, 256), expectedText);
    for (const aLib__AnArray *a : {&array.record, &some.record.data}) {
        EXPECT_EQ(a->current_size, 10u);
        for (std::uint32_t i = 0; i < 10; ++i) {
            // Exact comparison is right here, as small whole numbers are represented exactly in a
            // float.
            EXPECT_EQ(a->data[i], static_cast<float>(i + 1));
        }
    }
    // The members in front of the array must survive an excessive count with their own values, 7,
    // 2 and 3.
    EXPECT_EQ(some.record.refNo, 7u);
    EXPECT_EQ(some.record.timeStamp.seconds, 2u);
    EXPECT_EQ(some.record.timeStamp.nanoseconds, 3u);
    // A changed guard byte means that some read in the loop went past its record, whichever count
    // caused it.
    for (const auto *guard : {&log.guard, &filename.guard, &array.guard, &some.guard}) {
        for (unsigned char b : *guard) {
            EXPECT_EQ(b, 0x5A) << "written past the record";
        }
    }
}

} // namespace
