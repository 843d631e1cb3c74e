// Builders of ELI messages and fragment datagrams for the reassembly tests. Every datagram is a
// vector of exactly its own length, so a sanitizer build catches any read past its end.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ELI_Message.hpp"
#include "byte_order.hpp"
#include "fragment.hpp"

namespace eli_test {

using Bytes = std::vector<unsigned char>;

// A 20-byte ELI header followed by `payloadSize` patterned bytes (seeded so that messages of
// different senders differ).
inline Bytes eli_message(std::uint32_t payloadSize, unsigned seed = 0,
                         std::uint16_t mark = ELI_Message__ECOA_MARK) {
    Bytes m(ELI_HEADER_SIZE + payloadSize);
    drv::store_be16(m.data() + ELI_OFFSET_ECOA_MARK, mark);
    m[ELI_OFFSET_VERSION] = ELI_Message__VERSION;
    m[ELI_OFFSET_DOMAIN] = ELI_Message__Domain_PLATFORM;
    drv::store_be32(m.data() + ELI_OFFSET_LOGICAL_PLATFORM, 0);
    drv::store_be32(m.data() + ELI_OFFSET_ID, PLATFORM_STATUS);
    drv::store_be32(m.data() + ELI_OFFSET_PAYLOAD_SIZE, payloadSize);
    drv::store_be32(m.data() + ELI_OFFSET_SEQUENCE_NUMBER, 0);
    for (std::uint32_t i = 0; i < payloadSize; ++i) {
        m[ELI_HEADER_SIZE + i] = static_cast<unsigned char>(i * 13U + i / 509U + seed * 101U);
    }
    return m;
}

// One datagram: the fragment header and `content` behind it.
inline Bytes datagram(unsigned char part, unsigned char plid, unsigned char chid,
                      const Bytes &content, std::uint16_t counter = 0) {
    // Sized once and filled in place: growing a vector by insert trips a false -Warray-bounds in
    // GCC 12's library at -O3.
    Bytes d(FRAGMENT_HEADER_SIZE + content.size());
    d[0] = static_cast<unsigned char>(part | plid);
    d[1] = chid;
    drv::store_be16(d.data() + 2, counter);
    std::copy(content.begin(), content.end(), d.begin() + FRAGMENT_HEADER_SIZE);
    return d;
}

// `size` bytes of `from` starting at `offset`.
inline Bytes slice(const Bytes &from, std::size_t offset, std::size_t size) {
    return Bytes(from.begin() + static_cast<std::ptrdiff_t>(offset),
                 from.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

// A full-size BEGIN whose ELI header announces `payloadSize`, whatever the content can hold.
inline Bytes begin_announcing(std::uint32_t payloadSize, unsigned char plid = 1,
                              unsigned char chid = 1) {
    Bytes content = eli_message(PAYLOAD_SIZE - ELI_HEADER_SIZE);
    drv::store_be32(content.data() + ELI_OFFSET_PAYLOAD_SIZE, payloadSize);
    return datagram(FRAGMENT_BEGIN, plid, chid, content);
}

// The datagrams that the sending side makes of `message`.
inline std::vector<Bytes> fragments_of(const Bytes &message, unsigned char plid, unsigned char chid,
                                       unsigned short counter = 0) {
    fragmentObj_t objs[6]{};
    const std::uint32_t n = fragment(plid, chid, &counter, message.data(),
                                     static_cast<std::uint32_t>(message.size()), objs);
    std::vector<Bytes> out;
    for (std::uint32_t i = 0; i < n; ++i) {
        out.emplace_back(objs[i].fragment, objs[i].fragment + objs[i].sizeOfFragment);
        std::free(objs[i].fragment);
    }
    return out;
}

} // namespace eli_test
