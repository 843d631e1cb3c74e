// Wire decoders of the assembly's own data types. Each reads at *bufferptr and advances it by
// the bytes read. The caller provides a buffer that holds the whole wire form. A wire
// current_size above the capacity (10 elements) is cut to the capacity; the position still
// advances past the elements that the wire form carries.
#pragma once

#include "aLib.hpp"

void deserialise_aLib__String128(unsigned char **bufferptr, aLib__String128 *data);
void deserialise_aLib__AnArray(unsigned char **bufferptr, aLib__AnArray *data);
void deserialise_aLib__SomeType(unsigned char **bufferptr, aLib__SomeType *data);
