// ELI messages and fragments as the platform manager stand-in builds and reads them: a message
// is built whole and sent as one BEGIN-END fragment; received fragments are decoded, and the rare
// multi-fragment message is joined by a small per-sender assembler of its own.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ELI_Message.hpp"
#include "eli_build.hpp"
#include "byte_order.hpp"
#include "fragment.hpp"

namespace drv::tools {

using namespace drv::eli_build;

inline const char *platform_message_name(std::uint32_t id) {
    switch (id) {
    case PLATFORM_STATUS:
        return "PLATFORM_STATUS";
    case PLATFORM_STATUS_REQUEST:
        return "PLATFORM_STATUS_REQUEST";
    case UNKNOWN_OPERATION:
        return "UNKNOWN_OPERATION";
    case VERSIONED_DATA_PULL:
        return "VERSIONED_DATA_PULL";
    default:
        return "UNKNOWN_PLATFORM_MESSAGE";
    }
}

inline const char *part_name(unsigned char part) {
    switch (part) {
    case FRAGMENT_BEGIN:
        return "BEGIN";
    case FRAGMENT_MIDDLE:
        return "MIDDLE";
    case FRAGMENT_END:
        return "END";
    default:
        return "BEGIN-END";
    }
}

// One readable line for a whole ELI message, without a line end.
inline std::string describe_eli(const unsigned char *m, std::size_t n, std::uint16_t counter) {
    std::array<char, 256> line{};
    if (n < ELI_HEADER_SIZE) {
        std::snprintf(line.data(), line.size(), "short message (%zu bytes) counter %u", n,
                      unsigned{counter});
        return line.data();
    }
    const std::uint16_t mark = load_be16(&m[ELI_OFFSET_ECOA_MARK]);
    const unsigned domain = m[ELI_OFFSET_DOMAIN];
    const std::uint32_t sender = load_be32(&m[ELI_OFFSET_LOGICAL_PLATFORM]);
    const std::uint32_t id = load_be32(&m[ELI_OFFSET_ID]);
    const std::uint32_t payloadSize = load_be32(&m[ELI_OFFSET_PAYLOAD_SIZE]);
    const std::size_t have = n - ELI_HEADER_SIZE;
    std::array<char, 96> detail{};
    if (mark != ELI_Message__ECOA_MARK) {
        std::snprintf(detail.data(), detail.size(), " (no ECOA mark: 0x%04x)", unsigned{mark});
    } else if (domain == ELI_Message__Domain_PLATFORM && id == PLATFORM_STATUS && have >= 8) {
        const std::uint32_t status = load_be32(&m[ELI_HEADER_SIZE]);
        std::snprintf(detail.data(), detail.size(), " status %u (%s) deploymentID 0x%08x",
                      static_cast<unsigned>(status),
                      status == ELI_Message__PlatformStatus_UP     ? "up"
                      : status == ELI_Message__PlatformStatus_DOWN ? "down"
                                                                   : "other",
                      static_cast<unsigned>(load_le32(&m[ELI_HEADER_SIZE + 4])));
    } else if (domain == ELI_Message__Domain_PLATFORM &&
               (id == VERSIONED_DATA_PULL || id == UNKNOWN_OPERATION) && have >= 4) {
        std::snprintf(detail.data(), detail.size(), " euid 0x%08x",
                      static_cast<unsigned>(load_be32(&m[ELI_HEADER_SIZE])));
    }
    const char *name = domain == ELI_Message__Domain_PLATFORM     ? platform_message_name(id)
                       : domain == ELI_Message__Domain_SERVICE_OP ? "SERVICE_OPERATION"
                                                                  : "UNKNOWN_DOMAIN";
    std::snprintf(line.data(), line.size(),
                  "%s from PD %u%s counter %u (domain %u ID %u payloadSize %u, %zu bytes)", name,
                  static_cast<unsigned>(sender), detail.data(), unsigned{counter}, domain,
                  static_cast<unsigned>(id), static_cast<unsigned>(payloadSize), n);
    return line.data();
}

// Joins the fragments of each sender (platform id, channel id). A datagram that breaks the
// order of its sender, or a message that would outgrow the largest the sender can fragment,
// is reported and dropped; nothing is read or written outside the datagram or the buffer.
class Assembler {
  public:
    struct Result {
        std::optional<std::vector<unsigned char>> message; // a whole ELI message
        std::string problem;                               // why the datagram was dropped
    };

    // Largest message the other side fragments: 5 fragments of PAYLOAD_SIZE bytes.
    static constexpr std::size_t kMaxMessage = 5 * static_cast<std::size_t>(PAYLOAD_SIZE);

    Result add(const unsigned char *d, std::size_t n) {
        Result r;
        if (n < FRAGMENT_HEADER_SIZE) {
            r.problem = "datagram shorter than a fragment header";
            return r;
        }
        const unsigned key = (unsigned{d[0]} & FRAGMENT_PLID_MASK) << 8 | d[1];
        const unsigned char part = d[0] & FRAGMENT_PART_MASK;
        const unsigned char *body = d + FRAGMENT_HEADER_SIZE;
        const std::size_t len = n - FRAGMENT_HEADER_SIZE;
        if (part == FRAGMENT_BEGIN_END) {
            slots_.erase(key);
            r.message.emplace(body, body + len);
            return r;
        }
        if (part == FRAGMENT_BEGIN) {
            slots_[key].assign(body, body + len);
            return r;
        }
        auto slot = slots_.find(key);
        if (slot == slots_.end()) {
            r.problem = std::string(part_name(part)) + " without BEGIN";
            return r;
        }
        if (slot->second.size() + len > kMaxMessage) {
            slots_.erase(slot);
            r.problem = "message longer than 5 fragments";
            return r;
        }
        slot->second.insert(slot->second.end(), body, body + len);
        if (part == FRAGMENT_END) {
            r.message = std::move(slot->second);
            slots_.erase(slot);
        }
        return r;
    }

  private:
    std::map<unsigned, std::vector<unsigned char>> slots_;
};

} // namespace drv::tools
