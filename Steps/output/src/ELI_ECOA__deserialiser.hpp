// Wire decoders of the ECOA predefined types (big-endian, no padding). Each reads the wire form
// at *bufferptr into *data and advances *bufferptr by the bytes read. The caller provides a
// buffer that holds the whole wire form. Floating-point values move as their IEEE 754 bit
// patterns and one-byte values as they are (a boolean is not normalised).
//
// Bounded strings read current_size, then that many characters into data; the characters
// beyond them keep their previous contents and no terminator is added. A wire current_size
// above the capacity (256) is cut: the record gets current_size 256 and the first 256
// characters, so that it never claims more than it holds. The position advances by the bytes
// read, 4 + the current_size kept (at most 260): a count above the capacity belongs to no valid
// wire form, so the position never moves past the largest one, whatever the count says.
#pragma once

#include "ECOA.hpp"

void deserialise_ECOA__boolean8(unsigned char **bufferptr, ECOA__boolean8 *data);
void deserialise_ECOA__int8(unsigned char **bufferptr, ECOA__int8 *data);
void deserialise_ECOA__char8(unsigned char **bufferptr, ECOA__char8 *data);
void deserialise_ECOA__byte(unsigned char **bufferptr, ECOA__byte *data);
void deserialise_ECOA__uint8(unsigned char **bufferptr, ECOA__uint8 *data);
void deserialise_ECOA__int16(unsigned char **bufferptr, ECOA__int16 *data);
void deserialise_ECOA__uint16(unsigned char **bufferptr, ECOA__uint16 *data);
void deserialise_ECOA__int32(unsigned char **bufferptr, ECOA__int32 *data);
void deserialise_ECOA__uint32(unsigned char **bufferptr, ECOA__uint32 *data);
void deserialise_ECOA__int64(unsigned char **bufferptr, ECOA__int64 *data);
void deserialise_ECOA__uint64(unsigned char **bufferptr, ECOA__uint64 *data);
void deserialise_ECOA__float32(unsigned char **bufferptr, ECOA__float32 *data);
void deserialise_ECOA__double64(unsigned char **bufferptr, ECOA__double64 *data);
void deserialise_ECOA__return_status(unsigned char **bufferptr, ECOA__return_status *data);
void deserialise_ECOA__error_id(unsigned char **bufferptr, ECOA__error_id *data);
void deserialise_ECOA__error_type(unsigned char **bufferptr, ECOA__error_type *data);
void deserialise_ECOA__asset_id(unsigned char **bufferptr, ECOA__asset_id *data);
void deserialise_ECOA__asset_type(unsigned char **bufferptr, ECOA__asset_type *data);
void deserialise_ECOA__recovery_action_type(unsigned char **bufferptr,
                                            ECOA__recovery_action_type *data);
void deserialise_ECOA__seek_whence_type(unsigned char **bufferptr, ECOA__seek_whence_type *data);
void deserialise_ECOA__hr_time(unsigned char **bufferptr, ECOA__hr_time *data);
void deserialise_ECOA__global_time(unsigned char **bufferptr, ECOA__global_time *data);
void deserialise_ECOA__duration(unsigned char **bufferptr, ECOA__duration *data);
void deserialise_ECOA__log(unsigned char **bufferptr, ECOA__log *data);
void deserialise_ECOA__pinfo_filename(unsigned char **bufferptr, ECOA__pinfo_filename *data);
