// ELI messages for the protection-domain tests, in the argument order of their case tables,
// built with the shared builder; and this domain's status datagram spelled out byte by byte, as
// the platform manager expects to read it.
#pragma once

#include <cstdint>
#include <vector>

#include "eli_build.hpp"

using drv::eli_build::Bytes;
using drv::eli_build::heap_copy;

// A 20-byte ELI header with the given fields (payloadSize as given, not checked), then payload.
inline Bytes eli_message(std::uint8_t domain, std::uint32_t sender, std::uint32_t id,
                         std::uint32_t payloadSize, const Bytes &payload) {
    drv::eli_build::EliFields f;
    f.domain = domain;
    f.logicalPlatform = sender;
    f.id = id;
    return drv::eli_build::build_eli(f, payloadSize, payload);
}

inline Bytes be32(std::uint32_t v) {
    return drv::eli_build::word_payload(v);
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
