// Layout of the PINFO data file shared by its writer and its reader: a header naming the file
// and its version, one aLib__SomeType record as little-endian bytes, then the same record as
// one line of text without a line end.
#pragma once

#include <cstddef>

namespace pinfo_layout {

constexpr char KEY[] = "PINFO";
constexpr char FILE_NAME[] = "Drovane.dat";
constexpr std::size_t KEY_LENGTH = sizeof(KEY) - 1;
constexpr std::size_t FILE_NAME_LENGTH = sizeof(FILE_NAME) - 1;

// Header: key, zero, file name, zero, major version byte, minor version byte.
constexpr std::size_t KEY_OFFSET = 0;
constexpr std::size_t FILE_NAME_OFFSET = KEY_OFFSET + KEY_LENGTH + 1;
constexpr std::size_t MAJOR_VERSION_OFFSET = FILE_NAME_OFFSET + FILE_NAME_LENGTH + 1;
constexpr std::size_t MINOR_VERSION_OFFSET = MAJOR_VERSION_OFFSET + 1;
constexpr std::size_t HEADER_SIZE = MINOR_VERSION_OFFSET + 1;

// Binary content, offsets within the record.
constexpr std::size_t REF_NO = 0;
constexpr std::size_t SECONDS = 4;
constexpr std::size_t NANOSECONDS = 8;
constexpr std::size_t CURRENT_SIZE = 12;
constexpr std::size_t ELEMENTS = 16;
constexpr std::size_t ELEMENT_COUNT = 10;
constexpr std::size_t ELEMENT_SIZE = 4;
constexpr std::size_t RECORD_SIZE = ELEMENTS + ELEMENT_COUNT * ELEMENT_SIZE;

constexpr std::size_t BINARY_OFFSET = HEADER_SIZE;
constexpr std::size_t TEXT_OFFSET = BINARY_OFFSET + RECORD_SIZE;

// Text content: the first four fields, then one element format per element in use.
constexpr const char *TEXT_FIELDS_FORMAT = "%d, %u, %u, %d";
constexpr const char *TEXT_ELEMENT_FORMAT = ", %g";

static_assert(FILE_NAME_OFFSET == 6 && MAJOR_VERSION_OFFSET == 18 && HEADER_SIZE == 20);
static_assert(RECORD_SIZE == 56 && TEXT_OFFSET == 76);

} // namespace pinfo_layout
