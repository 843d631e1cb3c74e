// Wire decoders of the assembly's own data types. Each reads at *bufferptr and advances it by
// the bytes read. The caller provides a buffer that holds the whole wire form. A wire
// current_size above the capacity (10 elements) is cut to the capacity, and the position
// advances only past the elements read (at most 4 + 40 bytes for an aLib__AnArray): such a count
// belongs to no valid wire form, so the position never leaves a buffer that holds one.
#pragma once

#include "aLib.hpp"

void deserialise_aLib__String128(unsigned char **bufferptr, aLib__String128 *data);
void deserialise_aLib__AnArray(unsigned char **bufferptr, aLib__AnArray *data);
void deserialise_aLib__SomeType(unsigned char **bufferptr, aLib__SomeType *data);
