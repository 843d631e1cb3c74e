// Building ELI messages and their fragment datagrams byte by byte, for the peer programs, the
// tests, the fuzzers and the benchmarks. Every datagram is a vector of exactly its own length,
// so that a sanitizer build catches any read past its end. Field values are written as given,
// never checked: a test builds the damaged messages it needs with the same helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ELI_Message.hpp"
#include "byte_order.hpp"
#include "fragment.hpp"

namespace drv::eli_build {

using Bytes = std::vector<unsigned char>;

struct EliFields {
    std::uint8_t version = ELI_Message__VERSION;
    std::uint8_t domain = ELI_Message__Domain_PLATFORM;
    std::uint32_t logicalPlatform = ELI_PD_PLATFORM_MANAGER;
    std::uint32_t id = PLATFORM_STATUS;
    std::uint32_t sequenceNumber = 0;
    std::uint16_t mark = ELI_Message__ECOA_MARK;
};

// The 20-byte header with `f` and a payloadSize of `payloadSize`, then `payload`.
inline Bytes build_eli(const EliFields &f, std::uint32_t payloadSize, const Bytes &payload) {
    Bytes m(ELI_HEADER_SIZE + payload.size());
    store_be16(&m[ELI_OFFSET_ECOA_MARK], f.mark);
    m[ELI_OFFSET_VERSION] = f.version;
    m[ELI_OFFSET_DOMAIN] = f.domain;
    store_be32(&m[ELI_OFFSET_LOGICAL_PLATFORM], f.logicalPlatform);
    store_be32(&m[ELI_OFFSET_ID], f.id);
    store_be32(&m[ELI_OFFSET_PAYLOAD_SIZE], payloadSize);
    store_be32(&m[ELI_OFFSET_SEQUENCE_NUMBER], f.sequenceNumber);
    if (!payload.empty()) {
        std::memcpy(&m[ELI_HEADER_SIZE], payload.data(), payload.size());
    }
    return m;
}

// The same, with payloadSize the payload's own length.
inline Bytes build_eli(const EliFields &f, const Bytes &payload) {
    return build_eli(f, static_cast<std::uint32_t>(payload.size()), payload);
}

// `size` patterned bytes, seeded so that the messages of different senders differ.
inline Bytes patterned_payload(std::uint32_t size, unsigned seed = 0) {
    Bytes p(size);
    for (std::uint32_t i = 0; i < size; ++i) {
        p[i] = static_cast<unsigned char>(i * 13U + i / 509U + seed * 101U);
    }
    return p;
}

// A PLATFORM_STATUS header from domain 0 over `payloadSize` patterned bytes.
inline Bytes patterned_message(std::uint32_t payloadSize, unsigned seed = 0,
                               std::uint16_t mark = ELI_Message__ECOA_MARK) {
    EliFields f;
    f.mark = mark;
    return build_eli(f, patterned_payload(payloadSize, seed));
}

// The platform status payload: status big-endian, deploymentID least significant byte first.
inline Bytes platform_status_payload(std::uint32_t status, std::uint32_t deploymentID) {
    Bytes p(sizeof(PlatformStatus));
    store_be32(&p[0], status);
    store_le32(&p[4], deploymentID);
    return p;
}

// One big-endian word: the payload of the status and data-pull messages.
inline Bytes word_payload(std::uint32_t word) {
    Bytes p(4);
    store_be32(&p[0], word);
    return p;
}

// One datagram: the fragment header (part and platform in the first byte) and `content`.
inline Bytes datagram(unsigned char part, std::uint8_t plid, std::uint8_t chid,
                      const Bytes &content, std::uint16_t counter = 0) {
    Bytes d(FRAGMENT_HEADER_SIZE + content.size());
    d[0] = static_cast<unsigned char>(part | plid);
    d[1] = chid;
    store_be16(&d[2], counter);
    if (!content.empty()) {
        std::memcpy(&d[FRAGMENT_HEADER_SIZE], content.data(), content.size());
    }
    return d;
}

// One BEGIN-END datagram carrying the whole message (at most PAYLOAD_SIZE bytes).
inline Bytes single_fragment(std::uint8_t plid, std::uint8_t chid, std::uint16_t counter,
                             const Bytes &message) {
    return datagram(FRAGMENT_BEGIN_END, static_cast<std::uint8_t>(plid & FRAGMENT_PLID_MASK), chid,
                    message, counter);
}

// `size` bytes of `from` starting at `offset`.
inline Bytes slice(const Bytes &from, std::size_t offset, std::size_t size) {
    return Bytes(from.begin() + static_cast<std::ptrdiff_t>(offset),
                 from.begin() + static_cast<std::ptrdiff_t>(offset + size));
}

// A full-size BEGIN whose ELI header announces `payloadSize`, whatever the content can hold.
inline Bytes begin_announcing(std::uint32_t payloadSize, std::uint8_t plid = 1,
                              std::uint8_t chid = 1) {
    Bytes content = patterned_message(PAYLOAD_SIZE - ELI_HEADER_SIZE);
    store_be32(&content[ELI_OFFSET_PAYLOAD_SIZE], payloadSize);
    return datagram(FRAGMENT_BEGIN, plid, chid, content);
}

// The datagrams that the sending side (the product's fragment()) makes of `message`.
inline std::vector<Bytes> fragments_of(const Bytes &message, std::uint8_t plid, std::uint8_t chid,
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

// A copy on the heap, as reassembly hands messages over (one byte for an empty message).
inline unsigned char *heap_copy(const Bytes &b) {
    auto *p = static_cast<unsigned char *>(std::malloc(b.empty() ? 1 : b.size()));
    if (p != nullptr && !b.empty()) {
        std::memcpy(p, b.data(), b.size());
    }
    return p;
}

} // namespace drv::eli_build
