// Every wire decoder on arbitrary bytes that hold a whole wire form: the decoder must consume
// exactly the wire form (of a bounded value over its capacity, exactly what it kept), never write
// past the record, and re-encoding must give the same bytes back (for bounded values within
// their capacity).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ELI_ECOA__deserialiser.hpp"
#include "ELI_ECOA__serialiser.hpp"
#include "ELI_In__deserialiser.hpp"
#include "ELI_Out__serialiser.hpp"
#include "byte_order.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// A trap ends the process at once, which the fuzzer reports as a crash on the current input.
// Unlike assert, the check also stays in builds that define NDEBUG.
void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Decodes `wire` (exactly one wire form), checks the consumption and the re-encoding.
template <typename T, void (*Decode)(unsigned char **, T *), void (*Encode)(T, unsigned char **)>
void round_trip(Bytes wire) {
    T value;
    // The fill gives each byte of the record a known non-zero value, so a field that the decoder
    // forgets tends to show up as a difference after re-encoding instead of passing as a lucky
    // zero.
    std::memset(&value, 0xA5, sizeof value);
    unsigned char *in = wire.data();
    Decode(&in, &value);
    // The decoder moves `in` forward itself, so equality catches both a field that was skipped and
    // one that was read twice.
    require(in == wire.data() + wire.size());
    // Sized to the wire form exactly, so that under a memory checker an encoder that writes too
    // much is caught at the write itself, before the position check below.
    Bytes again(wire.size());
    unsigned char *out = again.data();
    Encode(value, &out);
    require(out == again.data() + again.size());
    // Bytes are compared, not values: a float NaN never equals itself, yet its bit pattern must
    // still survive the trip.
    require(again == wire);
}

// For types whose wire form has one length. `size` counts wire bytes, which need not equal
// sizeof(T). Shorter inputs are ignored and surplus bytes are cut off, so the decoder sees exactly
// one wire form.
template <typename T, void (*Decode)(unsigned char **, T *), void (*Encode)(T, unsigned char **)>
void fixed(const Bytes &b, std::size_t size) {
    if (b.size() >= size) {
        round_trip<T, Decode, Encode>(Bytes(b.begin(), b.begin() + static_cast<long>(size)));
    }
}

// A bounded string: 4 + current_size bytes on the wire, cut to 256 in the record.
template <typename T, void (*Decode)(unsigned char **, T *), void (*Encode)(T, unsigned char **)>
void bounded_string(const Bytes &b) {
    if (b.size() < 4) {
        return;
    }
    // Held in 64 bits so that 4 + count cannot wrap: an announced 0xFFFFFFFF would give 3 in
    // 32-bit arithmetic. The length check above also keeps b.size() - 4 from going below zero.
    const std::uint64_t count = drv::load_be32(b.data());
    if (b.size() - 4 < count) {
        return;
    }
    // All announced bytes are kept, even those beyond the record's capacity, so an oversized value
    // still arrives as a complete wire form.
    Bytes wire(b.begin(), b.begin() + static_cast<long>(4 + count));
    if (count <= ECOA__LOG_MAXSIZE) {
        round_trip<T, Decode, Encode>(wire);
        return;
    }
    // An oversized value cannot be re-encoded to the same bytes, so only the part kept is checked.
    // With a count of 300 the wire holds 304 bytes, the decoder must stop at 260, and current_size
    // must read 256 and not 300.
    T value;
    unsigned char *in = wire.data();
    Decode(&in, &value);
    // Over the capacity: the position moves only past what was read, inside the wire form.
    require(in == wire.data() + 4 + ECOA__LOG_MAXSIZE);
    require(value.current_size == ECOA__LOG_MAXSIZE);
    require(std::memcmp(value.data, wire.data() + 4, ECOA__LOG_MAXSIZE) == 0);
}

// An aLib__AnArray at `offset` of a record of `head` fixed bytes: 4 + 4 x current_size.
template <typename T, void (*Decode)(unsigned char **, T *), void (*Encode)(T, unsigned char **)>
void with_array(const Bytes &b, std::size_t head, const aLib__AnArray &(*array_of)(const T &)) {
    if (b.size() < head + 4) {
        return;
    }
    const std::uint64_t count = drv::load_be32(b.data() + head);
    // Dividing the bytes left rounds down to whole elements. With a head of 12 and 23 bytes of
    // input, 7 bytes remain after the count, which is one element, so a count of 2 is turned away.
    if ((b.size() - head - 4) / 4 < count) {
        return;
    }
    Bytes wire(b.begin(), b.begin() + static_cast<long>(head + 4 + 4 * count));
    if (count <= aLib__AnArray_MAXSIZE) {
        round_trip<T, Decode, Encode>(wire);
        return;
    }
    T value;
    unsigned char *in = wire.data();
    Decode(&in, &value);
    // Only the elements that fit are consumed. The array is the last thing in the wire form, so
    // the surplus elements are simply left unread and no later field can be misread from them.
    require(in == wire.data() + head + 4 + 4 * aLib__AnArray_MAXSIZE);
    require(array_of(value).current_size == aLib__AnArray_MAXSIZE);
}

// This and the next function tell with_array where the array sits in the decoded value: here the
// value is the array, below it is a member of the record.
const aLib__AnArray &array_itself(const aLib__AnArray &a) {
    return a;
}
const aLib__AnArray &array_of_record(const aLib__SomeType &r) {
    return r.data;
}

// The wire form here is a fixed run of aLib__String128_MAXSIZE bytes with no count in front, so
// there is no over-capacity case and the bytes must always come back unchanged.
void string128(const Bytes &b) {
    if (b.size() < aLib__String128_MAXSIZE) {
        return;
    }
    Bytes wire(b.begin(), b.begin() + aLib__String128_MAXSIZE);
    aLib__String128 value;
    unsigned char *in = wire.data();
    deserialise_aLib__String128(&in, &value);
    require(in == wire.data() + wire.size());
    Bytes again(wire.size());
    unsigned char *out = again.data();
    serialise_aLib__String128(value, &out);
    require(out == again.data() + again.size() && again == wire);
}

} // namespace

// The first byte picks the decoder and the rest is its input, so the fuzzer can switch types by
// changing one byte. A first byte of 30, for example, gives 1 and selects ECOA__int8.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // With a single input byte this is empty, and the size check of each helper then returns
    // before decoding anything.
    const Bytes b(data + 1, data + size);
    // Remainders 27 and 28 both reach the default branch. A new decoder can take case 27 as it is;
    // beyond that the modulus has to grow, or the new case is never reached.
    switch (data[0] % 29) {
    case 0:
        fixed<ECOA__boolean8, deserialise_ECOA__boolean8, serialise_ECOA__boolean8>(b, 1);
        break;
    case 1:
        fixed<ECOA__int8, deserialise_ECOA__int8, serialise_ECOA__int8>(b, 1);
        break;
    case 2:
        fixed<ECOA__char8, deserialise_ECOA__char8, serialise_ECOA__char8>(b, 1);
        break;
    case 3:
        fixed<ECOA__byte, deserialise_ECOA__byte, serialise_ECOA__byte>(b, 1);
        break;
    case 4:
        fixed<ECOA__uint8, deserialise_ECOA__uint8, serialise_ECOA__uint8>(b, 1);
        break;
    case 5:
        fixed<ECOA__int16, deserialise_ECOA__int16, serialise_ECOA__int16>(b, 2);
        break;
    case 6:
        fixed<ECOA__uint16, deserialise_ECOA__uint16, serialise_ECOA__uint16>(b, 2);
        break;
    case 7:
        fixed<ECOA__int32, deserialise_ECOA__int32, serialise_ECOA__int32>(b, 4);
        break;
    case 8:
        fixed<ECOA__uint32, deserialise_ECOA__uint32, serialise_ECOA__uint32>(b, 4);
        break;
    case 9:
        fixed<ECOA__int64, deserialise_ECOA__int64, serialise_ECOA__int64>(b, 8);
        break;
    case 10:
        fixed<ECOA__uint64, deserialise_ECOA__uint64, serialise_ECOA__uint64>(b, 8);
        break;
    case 11:
        fixed<ECOA__float32, deserialise_ECOA__float32, serialise_ECOA__float32>(b, 4);
        break;
    case 12:
        fixed<ECOA__double64, deserialise_ECOA__double64, serialise_ECOA__double64>(b, 8);
        break;
    case 13:
        fixed<ECOA__return_status, deserialise_ECOA__return_status, serialise_ECOA__return_status>(
            b, 4);
        break;
    case 14:
        fixed<ECOA__error_id, deserialise_ECOA__error_id, serialise_ECOA__error_id>(b, 4);
        break;
    case 15:
        fixed<ECOA__error_type, deserialise_ECOA__error_type, serialise_ECOA__error_type>(b, 4);
        break;
    case 16:
        fixed<ECOA__asset_id, deserialise_ECOA__asset_id, serialise_ECOA__asset_id>(b, 4);
        break;
    case 17:
        fixed<ECOA__asset_type, deserialise_ECOA__asset_type, serialise_ECOA__asset_type>(b, 4);
        break;
    case 18:
        fixed<ECOA__recovery_action_type, deserialise_ECOA__recovery_action_type,
              serialise_ECOA__recovery_action_type>(b, 4);
        break;
    case 19:
        fixed<ECOA__seek_whence_type, deserialise_ECOA__seek_whence_type,
              serialise_ECOA__seek_whence_type>(b, 4);
        break;
    case 20:
        fixed<ECOA__hr_time, deserialise_ECOA__hr_time, serialise_ECOA__hr_time>(b, 8);
        break;
    case 21:
        fixed<ECOA__global_time, deserialise_ECOA__global_time, serialise_ECOA__global_time>(b, 8);
        break;
    case 22:
        fixed<ECOA__duration, deserialise_ECOA__duration, serialise_ECOA__duration>(b, 8);
        break;
    case 23:
        bounded_string<ECOA__log, deserialise_ECOA__log, serialise_ECOA__log>(b);
        break;
    case 24:
        bounded_string<ECOA__pinfo_filename, deserialise_ECOA__pinfo_filename,
                       serialise_ECOA__pinfo_filename>(b);
        break;
    case 25:
        string128(b);
        break;
    case 26:
        with_array<aLib__AnArray, deserialise_aLib__AnArray, serialise_aLib__AnArray>(b, 0,
                                                                                      array_itself);
        break;
    default:
        // Twelve fixed bytes precede the array's count, so the shortest input accepted is 16
        // bytes, with a count of 0.
        with_array<aLib__SomeType, deserialise_aLib__SomeType, serialise_aLib__SomeType>(
            b, 12, array_of_record);
        break;
    }
    return 0;
}
