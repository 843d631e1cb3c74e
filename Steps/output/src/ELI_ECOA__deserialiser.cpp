/*
 * Turns wire bytes back into ECOA values, one function per type. Four file-local readers fetch 1,
 * 2, 4 or 8 bytes, and every public function reaches them directly, through
 * deserialise_ECOA__uint32 or through the bounded-string template. The position behind bufferptr
 * is the only state carried from one call to the next, so callers must decode fields in exactly
 * the order in which they were encoded.
 */
#include "ELI_ECOA__deserialiser.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "byte_order.hpp"

namespace {

// bufferptr points at the caller's own position, so the step taken here is what makes the next
// read start at the following byte.
unsigned char get8(unsigned char **bufferptr) {
    const unsigned char value = **bufferptr;
    *bufferptr += 1;
    return value;
}
std::uint16_t get16(unsigned char **bufferptr) {
    // The bytes 01 02 give 0x0102 = 258 whatever the byte order of the host.
    const std::uint16_t value = drv::load_be16(*bufferptr);
    *bufferptr += 2;
    return value;
}
std::uint32_t get32(unsigned char **bufferptr) {
    const std::uint32_t value = drv::load_be32(*bufferptr);
    *bufferptr += 4;
    return value;
}
std::uint64_t get64(unsigned char **bufferptr) {
    const std::uint64_t value = drv::load_be64(*bufferptr);
    *bufferptr += 8;
    return value;
}

// Serves both ECOA__log and ECOA__pinfo_filename through their common members current_size and
// data. The data member must stay a true array of one-byte characters: sizeof on it is used as the
// capacity, and on a pointer it would give the pointer's size.
template <typename BoundedString>
void get_bounded_string(unsigned char **bufferptr, BoundedString *data) {
    const std::uint32_t wireCount = get32(bufferptr);
    // The limit is applied before anything is stored or copied: a wire count of 300 becomes 256, a
    // count of 5 stays 5.
    const std::size_t count = std::min<std::size_t>(wireCount, sizeof data->data);
    // The cast loses nothing, as count is never above the 32-bit wireCount.
    data->current_size = static_cast<ECOA__uint32>(count);
    std::memcpy(data->data, *bufferptr, count);
    // Only past what was read: a count above the capacity comes from no valid wire form, and
    // moving by it would take the position out of any buffer that holds one.
    *bufferptr += count;
}

} // namespace

void deserialise_ECOA__boolean8(unsigned char **bufferptr, ECOA__boolean8 *data) {
    *data = get8(bufferptr);
}
// The cast keeps the bit pattern as two's complement, so 0xFF becomes -1.
void deserialise_ECOA__int8(unsigned char **bufferptr, ECOA__int8 *data) {
    *data = static_cast<ECOA__int8>(get8(bufferptr));
}
void deserialise_ECOA__char8(unsigned char **bufferptr, ECOA__char8 *data) {
    *data = static_cast<ECOA__char8>(get8(bufferptr));
}
void deserialise_ECOA__byte(unsigned char **bufferptr, ECOA__byte *data) {
    *data = get8(bufferptr);
}
void deserialise_ECOA__uint8(unsigned char **bufferptr, ECOA__uint8 *data) {
    *data = get8(bufferptr);
}
void deserialise_ECOA__int16(unsigned char **bufferptr, ECOA__int16 *data) {
    *data = static_cast<ECOA__int16>(get16(bufferptr));
}
void deserialise_ECOA__uint16(unsigned char **bufferptr, ECOA__uint16 *data) {
    *data = get16(bufferptr);
}
void deserialise_ECOA__int32(unsigned char **bufferptr, ECOA__int32 *data) {
    *data = static_cast<ECOA__int32>(get32(bufferptr));
}
void deserialise_ECOA__uint32(unsigned char **bufferptr, ECOA__uint32 *data) {
    *data = get32(bufferptr);
}
void deserialise_ECOA__int64(unsigned char **bufferptr, ECOA__int64 *data) {
    *data = static_cast<ECOA__int64>(get64(bufferptr));
}
void deserialise_ECOA__uint64(unsigned char **bufferptr, ECOA__uint64 *data) {
    *data = get64(bufferptr);
}
// A bit_cast, because a static_cast would convert the number: 0x3F800000 has to become 1.0, not
// 1065353216.0.
void deserialise_ECOA__float32(unsigned char **bufferptr, ECOA__float32 *data) {
    *data = std::bit_cast<ECOA__float32>(get32(bufferptr));
}
void deserialise_ECOA__double64(unsigned char **bufferptr, ECOA__double64 *data) {
    *data = std::bit_cast<ECOA__double64>(get64(bufferptr));
}
// This type and the codes after it travel as plain 32-bit values. No range check is made, so a
// code that matches no enumerator is stored as it came.
void deserialise_ECOA__return_status(unsigned char **bufferptr, ECOA__return_status *data) {
    deserialise_ECOA__uint32(bufferptr, data);
}
void deserialise_ECOA__error_id(unsigned char **bufferptr, ECOA__error_id *data) {
    deserialise_ECOA__uint32(bufferptr, data);
}
void deserialise_ECOA__error_type(unsigned char **bufferptr, ECOA__error_type *data) {
    deserialise_ECOA__uint32(bufferptr, data);
}
void deserialise_ECOA__asset_id(unsigned char **bufferptr, ECOA__asset_id *data) {
    deserialise_ECOA__uint32(bufferptr, data);
}
void deserialise_ECOA__asset_type(unsigned char **bufferptr, ECOA__asset_type *data) {
    deserialise_ECOA__uint32(bufferptr, data);
}
void deserialise_ECOA__recovery_action_type(unsigned char **bufferptr,
                                            ECOA__recovery_action_type *data) {
    deserialise_ECOA__uint32(bufferptr, data);
}
void deserialise_ECOA__seek_whence_type(unsigned char **bufferptr, ECOA__seek_whence_type *data) {
    deserialise_ECOA__uint32(bufferptr, data);
}
// Takes 8 bytes, seconds first. The order must match serialise_ECOA__hr_time, or the two fields
// would trade values unnoticed. The nanoseconds are not checked against one second.
void deserialise_ECOA__hr_time(unsigned char **bufferptr, ECOA__hr_time *data) {
    deserialise_ECOA__uint32(bufferptr, &data->seconds);
    deserialise_ECOA__uint32(bufferptr, &data->nanoseconds);
}
void deserialise_ECOA__global_time(unsigned char **bufferptr, ECOA__global_time *data) {
    deserialise_ECOA__uint32(bufferptr, &data->seconds);
    deserialise_ECOA__uint32(bufferptr, &data->nanoseconds);
}
void deserialise_ECOA__duration(unsigned char **bufferptr, ECOA__duration *data) {
    deserialise_ECOA__uint32(bufferptr, &data->seconds);
    deserialise_ECOA__uint32(bufferptr, &data->nanoseconds);
}
// The length consumed varies with the content: 5 characters take 4 + 5 = 9 bytes, an empty string
// just 4.
void deserialise_ECOA__log(unsigned char **bufferptr, ECOA__log *data) {
    get_bounded_string(bufferptr, data);
}
void deserialise_ECOA__pinfo_filename(unsigned char **bufferptr, ECOA__pinfo_filename *data) {
    get_bounded_string(bufferptr, data);
}
