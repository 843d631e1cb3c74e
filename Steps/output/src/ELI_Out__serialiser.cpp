#include "ELI_Out__serialiser.hpp"

#include <algorithm>
#include <cstring>

#include "ELI_ECOA__serialiser.hpp"

void serialise_aLib__String128(const ECOA__char8 *data, unsigned char **bufferptr) {
    // All 128 characters, whatever they are: the type carries no length.
    std::memcpy(*bufferptr, data, aLib__String128_MAXSIZE);
    *bufferptr += aLib__String128_MAXSIZE;
}

void serialise_aLib__AnArray(aLib__AnArray data, unsigned char **bufferptr) {
    // Capped so that a count beyond the capacity never reads past the record.
    const auto count =
        static_cast<ECOA__uint32>(std::min<std::size_t>(data.current_size, aLib__AnArray_MAXSIZE));
    serialise_ECOA__uint32(count, bufferptr);
    for (ECOA__uint32 i = 0; i < count; ++i) {
        serialise_ECOA__float32(data.data[i], bufferptr);
    }
}

void serialise_aLib__SomeType(aLib__SomeType data, unsigned char **bufferptr) {
    serialise_ECOA__uint32(data.refNo, bufferptr);
    serialise_ECOA__hr_time(data.timeStamp, bufferptr);
    serialise_aLib__AnArray(data.data, bufferptr);
}
