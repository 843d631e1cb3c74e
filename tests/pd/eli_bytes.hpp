// Building ELI messages and the datagrams this domain is expected to send, byte by byte.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using Bytes = std::vector<unsigned char>;

inline void put_be32(Bytes &b, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        b.push_back(static_cast<unsigned char>(v >> shift));
    }
}

// A 20-byte ELI header with the given fields (payloadSize as given, not checked), then payload.
inline Bytes eli_message(std::uint8_t domain, std::uint32_t sender, std::uint32_t id,
                         std::uint32_t payloadSize, const Bytes &payload) {
    Bytes b{0xEC, 0x0A, 0x02, domain};
    put_be32(b, sender);
    put_be32(b, id);
    put_be32(b, payloadSize);
    put_be32(b, 0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

inline Bytes be32(std::uint32_t v) {
    Bytes b;
    put_be32(b, v);
    return b;
}

// This domain's PLATFORM_STATUS as one BEGIN-END fragment of platform 1, channel 1.
inline Bytes status_datagram(std::uint8_t status, std::uint16_t counter) {
    return Bytes{0x31,
                 0x01,
                 static_cast<unsigned char>(counter >> 8),
                 static_cast<unsigned char>(counter),
                 0xEC,
                 0x0A,
                 0x02,
                 0x02,
                 0,
                 0,
                 0,
                 1,
                 0,
                 0,
                 0,
                 1,
                 0,
                 0,
                 0,
                 8,
                 0,
                 0,
                 0,
                 0,
                 0,
                 0,
                 0,
                 status,
                 0x31,
                 0x56,
                 0x52,
                 0x44};
}

// A copy on the heap, as reassembly hands messages over.
inline unsigned char *heap_copy(const Bytes &b) {
    auto *p = static_cast<unsigned char *>(std::malloc(b.empty() ? 1 : b.size()));
    if (p != nullptr && !b.empty()) {
        std::memcpy(p, b.data(), b.size());
    }
    return p;
}
