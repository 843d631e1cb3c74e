#include "fragment.hpp"

#include <cstdlib>
#include <cstring>

#include "byte_order.hpp"
#include "osl004_apos_exit.hpp"
#include "osl004_apos_stdout.hpp"

namespace {

constexpr std::uint32_t kPayload = static_cast<std::uint32_t>(PAYLOAD_SIZE);

// The datagrams are released by the sender with free() right after their send; an allocation
// failure leaves nothing sensible to send, so the process ends with status 1, saying why (the
// line goes through the standard output writer, which never holds up the sending thread).
unsigned char *allocate_datagram(std::uint32_t size) {
    auto *datagram = static_cast<unsigned char *>(std::malloc(size));
    if (datagram == nullptr) {
        Print_Standard_Output("fragment: cannot allocate %u bytes for a datagram, ending\n",
                              static_cast<unsigned>(size));
        End_Process(APOS_EXIT_NO_MEMORY);
    }
    return datagram;
}

fragmentObj_t build(unsigned char byte0, unsigned char chanid, unsigned short *counter,
                    const unsigned char *part, std::uint32_t partSize) {
    const std::uint32_t size = partSize + FRAGMENT_HEADER_SIZE;
    unsigned char *datagram = allocate_datagram(size);
    datagram[0] = byte0;
    datagram[1] = chanid;
    drv::store_be16(datagram + 2, *counter);
    increment_counter(counter);
    if (partSize > 0) {
        std::memcpy(datagram + FRAGMENT_HEADER_SIZE, part, partSize);
    }
    return {datagram, size};
}

} // namespace

void increment_counter(unsigned short *counter) {
    *counter = static_cast<unsigned short>(*counter + 1U);
}

std::uint32_t fragment(unsigned char plid, unsigned char chanid, unsigned short *counter,
                       const unsigned char *message, std::uint32_t size,
                       fragmentObj_t *fragmentObjs) {
    if (size <= kPayload) {
        fragmentObjs[0] = build(static_cast<unsigned char>(plid | FRAGMENT_BEGIN_END), chanid,
                                counter, message, size);
        return 1;
    }

    std::uint32_t numFrags = 0;
    std::uint32_t remaining = size;
    const unsigned char *position = message;
    // "More than" a full payload, not "at least": a message of exactly n full payloads ends with
    // a full-size END rather than a MIDDLE followed by an empty END.
    while (remaining > kPayload) {
        const auto part =
            static_cast<unsigned char>(numFrags == 0 ? FRAGMENT_BEGIN : FRAGMENT_MIDDLE);
        fragmentObjs[numFrags] =
            build(static_cast<unsigned char>(plid | part), chanid, counter, position, kPayload);
        position += kPayload;
        remaining -= kPayload;
        ++numFrags;
    }
    fragmentObjs[numFrags] = build(static_cast<unsigned char>(plid | FRAGMENT_END), chanid, counter,
                                   position, remaining);
    return numFrags + 1;
}
