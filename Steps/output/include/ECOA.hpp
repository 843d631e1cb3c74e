// ECOA basic types, time records and bounded strings shared by every unit.
#pragma once

#include <cstddef>
#include <cstdint>

using ECOA__boolean8 = std::uint8_t;
using ECOA__byte = unsigned char;
using ECOA__uint8 = std::uint8_t;
using ECOA__char8 = char;
using ECOA__int8 = std::int8_t;
using ECOA__int16 = std::int16_t;
using ECOA__uint16 = std::uint16_t;
using ECOA__int32 = std::int32_t;
using ECOA__uint32 = std::uint32_t;
using ECOA__int64 = std::int64_t;
using ECOA__uint64 = std::uint64_t;
using ECOA__float32 = float;
using ECOA__double64 = double;

// The defaulter bit-casts the two types to 32-bit and 64-bit integers, which compiles only at
// these sizes.
static_assert(sizeof(ECOA__float32) == 4 && sizeof(ECOA__double64) == 8, "IEEE 754 widths");

// A boolean8 is a plain byte and the same type as ECOA__uint8, so the compiler accepts any value
// from 0 to 255.
constexpr ECOA__boolean8 ECOA__TRUE = 1;
constexpr ECOA__boolean8 ECOA__FALSE = 0;

using ECOA__return_status = std::uint32_t;
using ECOA__error_id = std::uint32_t;
using ECOA__error_type = std::uint32_t;
using ECOA__asset_id = std::uint32_t;
using ECOA__asset_type = std::uint32_t;
using ECOA__recovery_action_type = std::uint32_t;
using ECOA__seek_whence_type = std::uint32_t;

// Return statuses used by the container and the node services.
constexpr ECOA__return_status ECOA__return_status_OK = 0;
// The numbering jumps from 1 to 8, so a status cannot serve as a dense table index.
constexpr ECOA__return_status ECOA__return_status_WARM_CONTEXT_FAILED = 1;
constexpr ECOA__return_status ECOA__return_status_NO_DATA = 8;
constexpr ECOA__return_status ECOA__return_status_NOT_QUEUED = 9;
constexpr ECOA__return_status ECOA__return_status_OUT_OF_FILE = 10;

// A zeroed or defaulted whence reads as SEEK_SET.
constexpr ECOA__seek_whence_type ECOA__seek_whence_type_SEEK_SET = 0;
constexpr ECOA__seek_whence_type ECOA__seek_whence_type_SEEK_CUR = 1;
constexpr ECOA__seek_whence_type ECOA__seek_whence_type_SEEK_END = 2;

// The three time records share one layout but are distinct types, so assigning one to another does
// not compile.
struct ECOA__hr_time {
    ECOA__uint32 seconds;
    ECOA__uint32 nanoseconds;
};
struct ECOA__global_time {
    ECOA__uint32 seconds;
    ECOA__uint32 nanoseconds;
};
struct ECOA__duration {
    ECOA__uint32 seconds;
    ECOA__uint32 nanoseconds;
};

constexpr std::size_t ECOA__LOG_MAXSIZE = 256;

// With all 256 characters in use there is no room for a terminating zero, so the length must come
// from current_size.
struct ECOA__log {
    ECOA__uint32 current_size;
    ECOA__char8 data[ECOA__LOG_MAXSIZE];
};
// Keeps the member names of ECOA__log, so the same template code can reset both.
struct ECOA__pinfo_filename {
    ECOA__uint32 current_size;
    ECOA__char8 data[ECOA__LOG_MAXSIZE];
};

static_assert(sizeof(ECOA__hr_time) == 8 && sizeof(ECOA__global_time) == 8 &&
              sizeof(ECOA__duration) == 8);
// 4 bytes of size plus 256 characters, with no padding.
static_assert(sizeof(ECOA__log) == 260 && offsetof(ECOA__log, data) == 4);
