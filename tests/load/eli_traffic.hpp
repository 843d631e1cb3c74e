// A seeded, bounded mix of datagrams for port 60000: valid status requests and other whole
// messages, fragments of every kind that reassembly rejects, partial multi-fragment messages
// over many sender slots, and random bytes. Also the UDP plumbing the load tools share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "fragment.hpp"
#include "posix_apos_binding.hpp"

namespace load {

constexpr std::uint16_t kPdPort = APOS_BASE_PORT;
constexpr std::uint16_t kPmPort = APOS_PF_MANAGER_PORT;
constexpr std::uint16_t kMonitorPort = APOS_MONITORING_PORT;
constexpr std::uint32_t kPayload = PAYLOAD_SIZE;
constexpr std::uint32_t kFragment = FRAGMENT_SIZE;

// Every BEGIN that reassembly accepts goes to one of these slots, and its message is at most
// two fragments long, so the memory that partial messages can hold at any moment is bounded
// by the mix, not by how much is sent: kPartialSlots * kMaxPartialMessage bytes (32 MiB).
constexpr std::size_t kPartialPlatforms = 16;
constexpr std::size_t kPartialChannels = 16; // channel ids 3, 19, 35, ... 243
constexpr std::size_t kPartialSlots = kPartialPlatforms * kPartialChannels;
constexpr std::uint32_t kMaxPartialMessage = 2 * kPayload;
constexpr std::size_t kPartialBoundBytes = kPartialSlots * kMaxPartialMessage;

struct Slot {
    std::uint8_t plid;
    std::uint8_t chid;
};
Slot partial_slot(std::size_t index); // index < kPartialSlots

enum class Kind : std::uint8_t {
    StatusRequest,      // whole PLATFORM_STATUS_REQUEST from domain 0: answered on 60001
    OtherMessage,       // whole message of another domain or ID: handled, logged or ignored
    TwoFragmentRequest, // BEGIN + END of a padded status request on a partial slot: answered
    Partial,            // accepted BEGIN on a partial slot, never finished
    PartialMiddle,      // accepted BEGIN then a MIDDLE of the wrong size: kept, then refused
    ShortDatagram,      // 0 to 3 bytes
    BeginNoMark,
    BeginShort, // BEGIN content shorter than the ELI header
    BeginNotFull,
    BeginTooLarge,     // payloadSize + 20 above five fragments
    BeginSizeOverflow, // payloadSize + 20 past 32 bits
    BeginLongerThanMessage,
    MiddleBeforeBegin,
    EndBeforeBegin,
    BeginEndNoMark,
    BeginEndShort,
    BeginEndTooLarge,
    BeginEndSizeMismatch,
    RandomBytes,
    Count
};
constexpr std::size_t kKinds = static_cast<std::size_t>(Kind::Count);
std::string_view kind_name(Kind kind);

// Datagrams that make up one item of the mix, sent back to back.
using Burst = std::vector<std::vector<unsigned char>>;

class Mix {
  public:
    explicit Mix(std::uint64_t seed);
    // The next item; `kind` tells what it is.
    void next(Burst &out, Kind &kind);
    // A whole PLATFORM_STATUS_REQUEST from domain 0 on the given slot.
    static std::vector<unsigned char> status_request(Slot slot);

  private:
    Kind pick();
    Slot any_slot();
    Slot a_partial_slot();
    std::mt19937_64 rng_;
    std::discrete_distribution<int> kinds_;
};

// The datagram is a PLATFORM_STATUS from this domain (its reply or heartbeat).
bool is_platform_status(const unsigned char *data, std::size_t size);

// UDP helpers on 127.0.0.1. All descriptors are plain ints; failures throw std::runtime_error.
int udp_bound(std::uint16_t port, int rcvbuf_bytes);
int udp_unbound();
// True if sent; a full send buffer or a refused send is not an error for a flood.
bool send_to(int fd, std::uint16_t port, const std::vector<unsigned char> &datagram);
// Waits at most timeout_ms for a datagram; returns its size, or -1 when none came.
int receive(int fd, unsigned char *buffer, std::size_t size, int timeout_ms);

} // namespace load
