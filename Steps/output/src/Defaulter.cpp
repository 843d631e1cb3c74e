/*
 * Writes a fixed default into a variable the caller supplies, one function for each basic or
 * assembly type. Signed integers and floating-point types get an extreme negative value that
 * stands out from ordinary data, while unsigned types, characters, times and status-like types get
 * zero. Records are built from the functions of their members, so a changed scalar default also
 * reaches the arrays and structures. The functions keep no state and need no order, but the
 * pointer must be valid because it is written through without a test.
 */
#include "Defaulter.hpp"

#include <bit>
#include <limits>

namespace {

// One above the minimum, so the default can be negated without overflow: for 8 bits, -128 + 1 =
// -127.
constexpr ECOA__int8 INT8_DEFAULT = std::numeric_limits<ECOA__int8>::min() + 1;
constexpr ECOA__int16 INT16_DEFAULT = std::numeric_limits<ECOA__int16>::min() + 1;
constexpr ECOA__int32 INT32_DEFAULT = std::numeric_limits<ECOA__int32>::min() + 1;
constexpr ECOA__int64 INT64_DEFAULT = std::numeric_limits<ECOA__int64>::min() + 1;
// lowest() is the most negative finite value; min() would give the smallest positive normal number
// for a floating-point type.
constexpr ECOA__float32 FLOAT32_DEFAULT = std::numeric_limits<ECOA__float32>::lowest();
constexpr ECOA__double64 DOUBLE64_DEFAULT = std::numeric_limits<ECOA__double64>::lowest();

// These checks pin the exact bit patterns, so a changed constant stops the build: -127 is 0x81 in
// two's complement.
static_assert(static_cast<unsigned char>(INT8_DEFAULT) == 0x81);
static_assert(static_cast<std::uint16_t>(INT16_DEFAULT) == 0x8001);
static_assert(static_cast<std::uint32_t>(INT32_DEFAULT) == 0x80000001u);
static_assert(static_cast<std::uint64_t>(INT64_DEFAULT) == 0x8000000000000001u);
static_assert(std::bit_cast<std::uint32_t>(FLOAT32_DEFAULT) == 0xFF7FFFFFu);
static_assert(std::bit_cast<std::uint64_t>(DOUBLE64_DEFAULT) == 0xFFEFFFFFFFFFFFFFu);

// Works for any record with current_size and an array named data. The whole array is cleared, not
// just the used part, so no old text remains behind the zero length.
template <typename BoundedString> void default_bounded_string(BoundedString *ptr) {
    ptr->current_size = 0;
    for (auto &c : ptr->data) {
        c = 0;
    }
}

} // namespace

// Gives ECOA__FALSE, so an unset flag reads as false.
void default_ECOA__boolean8(ECOA__boolean8 *ptr) {
    *ptr = ECOA__FALSE;
}
void default_ECOA__int8(ECOA__int8 *ptr) {
    *ptr = INT8_DEFAULT;
}
void default_ECOA__char8(ECOA__char8 *ptr) {
    *ptr = 0;
}
void default_ECOA__byte(ECOA__byte *ptr) {
    *ptr = 0;
}
void default_ECOA__uint8(ECOA__uint8 *ptr) {
    *ptr = 0;
}
void default_ECOA__int16(ECOA__int16 *ptr) {
    *ptr = INT16_DEFAULT;
}
void default_ECOA__uint16(ECOA__uint16 *ptr) {
    *ptr = 0;
}
void default_ECOA__int32(ECOA__int32 *ptr) {
    *ptr = INT32_DEFAULT;
}
void default_ECOA__uint32(ECOA__uint32 *ptr) {
    *ptr = 0;
}
void default_ECOA__int64(ECOA__int64 *ptr) {
    *ptr = INT64_DEFAULT;
}
void default_ECOA__uint64(ECOA__uint64 *ptr) {
    *ptr = 0;
}
void default_ECOA__float32(ECOA__float32 *ptr) {
    *ptr = FLOAT32_DEFAULT;
}
void default_ECOA__double64(ECOA__double64 *ptr) {
    *ptr = DOUBLE64_DEFAULT;
}
// Zero equals ECOA__return_status_OK, so a defaulted status cannot be told from a successful one.
void default_ECOA__return_status(ECOA__return_status *ptr) {
    *ptr = 0;
}
void default_ECOA__error_id(ECOA__error_id *ptr) {
    *ptr = 0;
}
void default_ECOA__error_type(ECOA__error_type *ptr) {
    *ptr = 0;
}
void default_ECOA__asset_id(ECOA__asset_id *ptr) {
    *ptr = 0;
}
void default_ECOA__asset_type(ECOA__asset_type *ptr) {
    *ptr = 0;
}
void default_ECOA__recovery_action_type(ECOA__recovery_action_type *ptr) {
    *ptr = 0;
}
void default_ECOA__seek_whence_type(ECOA__seek_whence_type *ptr) {
    *ptr = 0;
}
void default_ECOA__hr_time(ECOA__hr_time *ptr) {
    *ptr = ECOA__hr_time{0, 0};
}
void default_ECOA__global_time(ECOA__global_time *ptr) {
    *ptr = ECOA__global_time{0, 0};
}
void default_ECOA__duration(ECOA__duration *ptr) {
    *ptr = ECOA__duration{0, 0};
}
void default_ECOA__log(ECOA__log *ptr) {
    default_bounded_string(ptr);
}
void default_ECOA__pinfo_filename(ECOA__pinfo_filename *ptr) {
    default_bounded_string(ptr);
}

// The parameter points to the whole array, which keeps its length of 128 in the type and lets the
// range loop cover it.
void default_aLib__String128(aLib__String128 *ptr) {
    for (auto &c : *ptr) {
        c = 0;
    }
}
void default_aLib__AnArray(aLib__AnArray *ptr) {
    ptr->current_size = 0;
    for (auto &element : ptr->data) {
        // Elements get the lowest float, not zero, although current_size is 0; one read beyond the
        // used count shows up as about -3.4e38.
        default_ECOA__float32(&element);
    }
}
// Sets all 56 bytes, as the record has no padding: reference and time become zero, and the array
// becomes empty with lowest-float elements.
void default_aLib__SomeType(aLib__SomeType *ptr) {
    default_ECOA__uint32(&ptr->refNo);
    default_ECOA__hr_time(&ptr->timeStamp);
    default_aLib__AnArray(&ptr->data);
}
