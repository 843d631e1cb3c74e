/*
 * Turns ECOA values into wire bytes, the mirror image of the decoders in
 * ELI_ECOA__deserialiser.cpp. Four file-local writers store 1, 2, 4 or 8 bytes and move the
 * caller's position; the public functions reach them directly, through serialise_ECOA__uint32 or
 * through the bounded-string template. Successive calls on one position append their output, so
 * the call order fixes the layout, and any change here needs its counterpart in the decoder.
 */
#include "ELI_ECOA__serialiser.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "byte_order.hpp"

namespace {

void put8(unsigned char **bufferptr, unsigned char value) {
    **bufferptr = value;
    *bufferptr += 1;
}
void put16(unsigned char **bufferptr, std::uint16_t value) {
    // The value 258 = 0x0102 goes out as the bytes 01 02 on any host.
    drv::store_be16(*bufferptr, value);
    *bufferptr += 2;
}
void put32(unsigned char **bufferptr, std::uint32_t value) {
    drv::store_be32(*bufferptr, value);
    *bufferptr += 4;
}
void put64(unsigned char **bufferptr, std::uint64_t value) {
    drv::store_be64(*bufferptr, value);
    *bufferptr += 8;
}

// Takes the record by reference, so that the helper adds no further copy of the whole string. As
// in the decoder, data must be a real array for sizeof to give the capacity.
template <typename BoundedString>
void put_bounded_string(const BoundedString &data, unsigned char **bufferptr) {
    // A current_size of 300 gives 256, one of 5 stays 5.
    const auto count =
        static_cast<ECOA__uint32>(std::min<std::size_t>(data.current_size, sizeof data.data));
    // The limited count is written, not data.current_size: the reader finds the next field by this
    // number, so it must equal the characters that follow.
    put32(bufferptr, count);
    // put32 has already moved the position past the count, so the characters land right behind it.
    std::memcpy(*bufferptr, data.data, count);
    *bufferptr += count;
}

} // namespace

void serialise_ECOA__boolean8(ECOA__boolean8 data, unsigned char **bufferptr) {
    put8(bufferptr, data);
}
// Converting to unsigned keeps the two's complement bits: -1 goes out as 0xFF and the decoder's
// cast restores it.
void serialise_ECOA__int8(ECOA__int8 data, unsigned char **bufferptr) {
    put8(bufferptr, static_cast<unsigned char>(data));
}
void serialise_ECOA__char8(ECOA__char8 data, unsigned char **bufferptr) {
    put8(bufferptr, static_cast<unsigned char>(data));
}
void serialise_ECOA__byte(ECOA__byte data, unsigned char **bufferptr) {
    put8(bufferptr, data);
}
void serialise_ECOA__uint8(ECOA__uint8 data, unsigned char **bufferptr) {
    put8(bufferptr, data);
}
void serialise_ECOA__int16(ECOA__int16 data, unsigned char **bufferptr) {
    put16(bufferptr, static_cast<std::uint16_t>(data));
}
void serialise_ECOA__uint16(ECOA__uint16 data, unsigned char **bufferptr) {
    put16(bufferptr, data);
}
void serialise_ECOA__int32(ECOA__int32 data, unsigned char **bufferptr) {
    put32(bufferptr, static_cast<std::uint32_t>(data));
}
void serialise_ECOA__uint32(ECOA__uint32 data, unsigned char **bufferptr) {
    put32(bufferptr, data);
}
void serialise_ECOA__int64(ECOA__int64 data, unsigned char **bufferptr) {
    put64(bufferptr, static_cast<std::uint64_t>(data));
}
void serialise_ECOA__uint64(ECOA__uint64 data, unsigned char **bufferptr) {
    put64(bufferptr, data);
}
// The bit pattern is sent, not the rounded number: 1.0 goes out as 3F 80 00 00, and a fraction
// such as 0.5 survives.
void serialise_ECOA__float32(ECOA__float32 data, unsigned char **bufferptr) {
    put32(bufferptr, std::bit_cast<std::uint32_t>(data));
}
void serialise_ECOA__double64(ECOA__double64 data, unsigned char **bufferptr) {
    put64(bufferptr, std::bit_cast<std::uint64_t>(data));
}
// This type and the codes after it share the 32-bit form and are written without a check that the
// value is a known one.
void serialise_ECOA__return_status(ECOA__return_status data, unsigned char **bufferptr) {
    serialise_ECOA__uint32(data, bufferptr);
}
void serialise_ECOA__error_id(ECOA__error_id data, unsigned char **bufferptr) {
    serialise_ECOA__uint32(data, bufferptr);
}
void serialise_ECOA__error_type(ECOA__error_type data, unsigned char **bufferptr) {
    serialise_ECOA__uint32(data, bufferptr);
}
void serialise_ECOA__asset_id(ECOA__asset_id data, unsigned char **bufferptr) {
    serialise_ECOA__uint32(data, bufferptr);
}
void serialise_ECOA__asset_type(ECOA__asset_type data, unsigned char **bufferptr) {
    serialise_ECOA__uint32(data, bufferptr);
}
void serialise_ECOA__recovery_action_type(ECOA__recovery_action_type data,
                                          unsigned char **bufferptr) {
    serialise_ECOA__uint32(data, bufferptr);
}
void serialise_ECOA__seek_whence_type(ECOA__seek_whence_type data, unsigned char **bufferptr) {
    serialise_ECOA__uint32(data, bufferptr);
}
// Writes 8 bytes, seconds before nanoseconds, the order its decoder reads them in.
void serialise_ECOA__hr_time(ECOA__hr_time data, unsigned char **bufferptr) {
    serialise_ECOA__uint32(data.seconds, bufferptr);
    serialise_ECOA__uint32(data.nanoseconds, bufferptr);
}
void serialise_ECOA__global_time(ECOA__global_time data, unsigned char **bufferptr) {
    serialise_ECOA__uint32(data.seconds, bufferptr);
    serialise_ECOA__uint32(data.nanoseconds, bufferptr);
}
void serialise_ECOA__duration(ECOA__duration data, unsigned char **bufferptr) {
    serialise_ECOA__uint32(data.seconds, bufferptr);
    serialise_ECOA__uint32(data.nanoseconds, bufferptr);
}
// Only the characters in use are sent, so a 5-character log takes 9 bytes rather than the full
// 260.
void serialise_ECOA__log(ECOA__log data, unsigned char **bufferptr) {
    put_bounded_string(data, bufferptr);
}
void serialise_ECOA__pinfo_filename(ECOA__pinfo_filename data, unsigned char **bufferptr) {
    put_bounded_string(data, bufferptr);
}
