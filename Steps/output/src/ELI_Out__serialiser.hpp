// Wire encoders of the assembly's own data types (big-endian). Each writes at *bufferptr and
// advances it by the bytes written. The caller provides room for the whole wire form and keeps
// current_size within the capacity.
#pragma once

#include "aLib.hpp"

void serialise_aLib__String128(const ECOA__char8 *data, unsigned char **bufferptr);
void serialise_aLib__AnArray(aLib__AnArray data, unsigned char **bufferptr);
void serialise_aLib__SomeType(aLib__SomeType data, unsigned char **bufferptr);
