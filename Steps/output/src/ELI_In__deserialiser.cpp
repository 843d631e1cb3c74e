#include "ELI_In__deserialiser.hpp"

#include <algorithm>
#include <cstring>

#include "ELI_ECOA__deserialiser.hpp"

void deserialise_aLib__String128(unsigned char **bufferptr, aLib__String128 *data) {
    // All 128 bytes, even past a zero character: the type carries no length.
    std::memcpy(*data, *bufferptr, aLib__String128_MAXSIZE);
    *bufferptr += aLib__String128_MAXSIZE;
}

void deserialise_aLib__AnArray(unsigned char **bufferptr, aLib__AnArray *data) {
    ECOA__uint32 wireCount = 0;
    deserialise_ECOA__uint32(bufferptr, &wireCount);
    const std::size_t count = std::min<std::size_t>(wireCount, aLib__AnArray_MAXSIZE);
    data->current_size = static_cast<ECOA__uint32>(count);
    // The position moves only past the elements read: a count above the capacity comes from no
    // valid wire form, and skipping by it would take the position out of any buffer holding one.
    for (std::size_t i = 0; i < count; ++i) {
        deserialise_ECOA__float32(bufferptr, &data->data[i]);
    }
}

void deserialise_aLib__SomeType(unsigned char **bufferptr, aLib__SomeType *data) {
    deserialise_ECOA__uint32(bufferptr, &data->refNo);
    deserialise_ECOA__hr_time(bufferptr, &data->timeStamp);
    deserialise_aLib__AnArray(bufferptr, &data->data);
}
