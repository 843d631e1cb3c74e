#include "fragment.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "buffer_bins.hpp"
#include "byte_order.hpp"
#include "eli_report.hpp"

namespace {

constexpr std::uint32_t kPayload = static_cast<std::uint32_t>(PAYLOAD_SIZE);

// The datagrams of the messages being sent, one full-size bin each.
drv::eli_bins::Buffer_Bins<FRAGMENT_POOL_BINS> datagrams;

// A datagram that cannot be had leaves nothing sensible to send, so the process ends with
// status 1, saying why (the line goes through the standard output writer, which never holds up
// the sending thread).
[[noreturn]] void end_without_datagram(std::uint32_t size) {
    std::array<char, 96> line;
    std::snprintf(line.data(), line.size(),
                  "fragment: cannot allocate %u bytes for a datagram, ending\n",
                  static_cast<unsigned>(size));
    ELI_End_Said_On_Output(line.data());
}

// From a bin once the pool is made; from the heap before (a program that never makes it).
unsigned char *allocate_datagram(std::uint32_t size) {
    unsigned char *datagram = nullptr;
    if (datagrams.made() == 0) {
        datagram = static_cast<unsigned char *>(std::malloc(size));
    } else if (const std::uint32_t bin = datagrams.take(); bin != drv::eli_bins::kNoBin) {
        datagram = datagrams.at(bin);
    }
    if (datagram == nullptr) {
        end_without_datagram(size);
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

void Make_Fragment_Pool() {
    if (!datagrams.make(FRAGMENT_POOL_BINS, FRAGMENT_SIZE)) {
        end_without_datagram(FRAGMENT_POOL_BINS * static_cast<std::uint32_t>(FRAGMENT_SIZE));
    }
}

void Release_Fragment(unsigned char *datagram) {
    if (const std::uint32_t bin = datagrams.index_of(datagram); bin != drv::eli_bins::kNoBin) {
        datagrams.give_back(bin);
    } else {
        std::free(datagram);
    }
}

void increment_counter(unsigned short *counter) {
    *counter = static_cast<unsigned short>(*counter + 1U);
}

namespace {

// A message of more than one payload, out of the way of the one-datagram path (its loop would
// otherwise make every call save the registers it needs).
[[gnu::noinline]] std::uint32_t fragment_many(unsigned char plid, unsigned char chanid,
                                              unsigned short *counter, const unsigned char *message,
                                              std::uint32_t size, fragmentObj_t *fragmentObjs) {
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

} // namespace

std::uint32_t fragment(unsigned char plid, unsigned char chanid, unsigned short *counter,
                       const unsigned char *message, std::uint32_t size,
                       fragmentObj_t *fragmentObjs) {
    if (size <= kPayload) {
        fragmentObjs[0] = build(static_cast<unsigned char>(plid | FRAGMENT_BEGIN_END), chanid,
                                counter, message, size);
        return 1;
    }
    return fragment_many(plid, chanid, counter, message, size, fragmentObjs);
}
