// The assembly's own data types.
#pragma once

#include "ECOA.hpp"

constexpr std::size_t aLib__String128_MAXSIZE = 128;
constexpr std::size_t aLib__AnArray_MAXSIZE = 10;

using aLib__String128 = ECOA__char8[aLib__String128_MAXSIZE];

// All ten elements are stored whatever current_size says: 4 + 10 * 4 = 44 bytes.
struct aLib__AnArray {
    ECOA__uint32 current_size;
    ECOA__float32 data[aLib__AnArray_MAXSIZE];
};

// Each member is 4-byte aligned, so no padding arises: 4 + 8 + 44 = 56 bytes. Reordering members
// would change the binary record.
struct aLib__SomeType {
    ECOA__uint32 refNo;
    ECOA__hr_time timeStamp;
    aLib__AnArray data;
};

// The binary PINFO record is this layout, little-endian, packed.
static_assert(sizeof(aLib__String128) == 128);
static_assert(sizeof(aLib__AnArray) == 44 && offsetof(aLib__AnArray, data) == 4);
static_assert(sizeof(aLib__SomeType) == 56);
static_assert(offsetof(aLib__SomeType, refNo) == 0 && offsetof(aLib__SomeType, timeStamp) == 4 &&
              offsetof(aLib__SomeType, data) == 12);
