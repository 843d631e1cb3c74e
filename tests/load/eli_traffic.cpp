#include "eli_traffic.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "byte_order.hpp"
#include "eli_build.hpp"

namespace load {
namespace {

// Part values as they stand in bits 4 and 5 of a datagram's first byte; the platform id fills the
// low four bits.
constexpr unsigned char kBegin = 0x00;
constexpr unsigned char kMiddle = 0x10;
constexpr unsigned char kEnd = 0x20;
constexpr unsigned char kBeginEnd = 0x30;
constexpr std::uint32_t kHeader = 20;
constexpr std::uint32_t kMaxMessage = 5 * kPayload;

// Relative weights of the kinds, in the order of Kind. Status requests and random bytes make up
// most of the traffic; every datagram that is 64 KiB long is a few per cent of it.
constexpr std::array<int, kKinds> kWeights = {
    300, // StatusRequest
    80,  // OtherMessage
    15,  // TwoFragmentRequest
    60,  // Partial
    15,  // PartialMiddle
    20,  // ShortDatagram
    20,  // BeginNoMark
    20,  // BeginShort
    40,  // BeginNotFull
    5,   // BeginTooLarge
    5,   // BeginSizeOverflow
    5,   // BeginLongerThanMessage
    30,  // MiddleBeforeBegin
    30,  // EndBeforeBegin
    30,  // BeginEndNoMark
    20,  // BeginEndShort
    30,  // BeginEndTooLarge
    30,  // BeginEndSizeMismatch
    225, // RandomBytes
};

// Same order as Kind, since the enum value is the index. A missing entry still compiles and leaves
// an empty name at the end.
constexpr std::array<std::string_view, kKinds> kNames = {
    "status request",         "other whole message",      "two-fragment request",
    "partial message",        "partial + bad MIDDLE/END", "datagram < 4 bytes",
    "BEGIN without mark",     "BEGIN < ELI header",       "BEGIN not full",
    "BEGIN > 5 fragments",    "BEGIN size overflow",      "BEGIN > its message",
    "MIDDLE before BEGIN",    "END before BEGIN",         "BEGIN-END without mark",
    "BEGIN-END < ELI header", "BEGIN-END payload > max",  "BEGIN-END size mismatch",
    "random bytes",
};

// j from 0 to 15 gives 3, 19 and so on up to 243; at j = 16 the cast would wrap 259 round to 3.
constexpr std::uint8_t partial_channel(std::size_t j) {
    return static_cast<std::uint8_t>(3 + 16 * j);
}

// Holds for exactly the 16 ids that partial_channel yields, so the two must change together.
bool is_partial_channel(std::uint8_t chid) {
    return chid % 16 == 3;
}

// An ELI message: header with big-endian fields, then `bodyBytes` zero bytes.
std::vector<unsigned char> eli(std::uint32_t id, std::uint32_t payloadSize, std::uint32_t bodyBytes,
                               std::uint8_t domain = 2, std::uint32_t pd = 0,
                               std::uint16_t mark = 0xEC0A) {
    // payloadSize only goes into the header, and bodyBytes alone sets the real length. Several
    // rejected kinds make the two contradict each other.
    drv::eli_build::EliFields f;
    f.domain = domain;
    f.logicalPlatform = pd;
    f.id = id;
    f.mark = mark;
    return drv::eli_build::build_eli(f, payloadSize, drv::eli_build::Bytes(bodyBytes, 0));
}

std::vector<unsigned char> datagram(unsigned char part, Slot s, std::uint16_t counter,
                                    const unsigned char *content, std::size_t size) {
    return drv::eli_build::datagram(part, static_cast<std::uint8_t>(s.plid & FRAGMENT_PLID_MASK),
                                    s.chid, drv::eli_build::Bytes(content, content + size),
                                    counter);
}

std::vector<unsigned char> datagram(unsigned char part, Slot s, std::uint16_t counter,
                                    const std::vector<unsigned char> &content) {
    return datagram(part, s, counter, content.data(), content.size());
}

} // namespace

Slot partial_slot(std::size_t index) {
    // Platform varies fastest: index 20 gives platform 4 and channel 3 + 16 = 19. An index of 256
    // or more would land on a slot already used.
    return Slot{static_cast<std::uint8_t>(index % kPartialPlatforms),
                partial_channel(index / kPartialPlatforms)};
}

std::string_view kind_name(Kind kind) {
    return kNames.at(static_cast<std::size_t>(kind));
}

// The weights need no fixed sum, as discrete_distribution scales them. They add up to 980, so
// StatusRequest, at 300, comes up about 31% of the time.
Mix::Mix(std::uint64_t seed) : rng_(seed), kinds_(kWeights.begin(), kWeights.end()) {}

Kind Mix::pick() {
    return static_cast<Kind>(kinds_(rng_));
}

Slot Mix::any_slot() {
    // Separate bits feed the two ids: v = 0x4B27 gives platform 7 and channel 0x4B = 75. The
    // result may be a partial slot, where a whole message then displaces the partial one.
    const auto v = static_cast<std::uint32_t>(rng_());
    return Slot{static_cast<std::uint8_t>(v & 0x0F), static_cast<std::uint8_t>(v >> 8)};
}

Slot Mix::a_partial_slot() {
    return partial_slot(static_cast<std::size_t>(rng_() % kPartialSlots));
}

std::vector<unsigned char> Mix::status_request(Slot slot) {
    return datagram(kBeginEnd, slot, 0, eli(2, 0, 0));
}

void Mix::next(Burst &out, Kind &kind) {
    out.clear();
    kind = pick();
    auto uniform = [this](std::uint32_t lo, std::uint32_t hi) {
        return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng_);
    };
    const auto counter = static_cast<std::uint16_t>(rng_());
    // Rejected fragments that cannot be accepted anywhere go to any slot but the partial ones'
    // channels where the verdict depends on the slot being empty.
    Slot empty = any_slot();
    if (is_partial_channel(empty.chid)) {
        empty.chid = static_cast<std::uint8_t>(empty.chid + 1);
    }

    switch (kind) {
    case Kind::StatusRequest:
        out.push_back(status_request(any_slot()));
        break;
    case Kind::OtherMessage: {
        std::vector<unsigned char> m;
        switch (uniform(0, 9)) {
        case 0:
            m = eli(17, 8, 8, 1);
            break; // service operation: dropped
        case 1:
            m = eli(1, 0, 0, 7);
            break; // unknown domain: ignored
        case 2:
            m = eli(3, 4, 4);
            break; // UNKNOWN_OPERATION: logged
        case 3:
            m = eli(9, 0, 0);
            break; // unhandled ID: logged
        case 4:    // VERSIONED_DATA_PULL, all
            m = eli(4, 4, 4);
            drv::store_be32(m.data() + kHeader, 0xFFFFFFFF);
            break;
        case 5:
            m = eli(4, 4, 4);
            m[kHeader + 3] = 5;
            break; // one item
        case 6:
            m = eli(1, 0, 0);
            break; // status without its payload word
        case 7:
            m = eli(4, 2, 2);
            break; // pull without its payload word
        case 8:    // platform manager up
            m = eli(1, 8, 8);
            m[kHeader + 3] = 1;
            break;
        default: // a domain not in the table
            m = eli(1, 8, 8, 2, 5);
            m[kHeader + 3] = 1;
            break;
        }
        out.push_back(datagram(kBeginEnd, any_slot(), counter, m));
        break;
    }
    case Kind::TwoFragmentRequest: {
        const std::uint32_t size = kPayload + uniform(1, kPayload);
        const auto m = eli(2, size - kHeader, size - kHeader);
        const Slot s = a_partial_slot();
        out.push_back(datagram(kBegin, s, counter, m.data(), kPayload));
        out.push_back(datagram(kEnd, s, static_cast<std::uint16_t>(counter + 1),
                               m.data() + kPayload, size - kPayload));
        break;
    }
    case Kind::Partial:
    case Kind::PartialMiddle: {
        const std::uint32_t size = kPayload + uniform(1, kPayload);
        const auto m = eli(2, size - kHeader, kPayload - kHeader);
        const Slot s = a_partial_slot();
        out.push_back(datagram(kBegin, s, counter, m));
        if (kind == Kind::PartialMiddle) {
            const std::vector<unsigned char> junk(kPayload, 0x5A);
            switch (uniform(0, 2)) {
            // Numbered after the BEGIN, so that each is refused for its size alone.
            case 0: // short MIDDLE, kept back; then an END one byte short of the total
                out.push_back(datagram(kMiddle, s, static_cast<std::uint16_t>(counter + 1),
                                       junk.data(), uniform(0, 2000)));
                out.push_back(datagram(kEnd, s, static_cast<std::uint16_t>(counter + 2),
                                       junk.data(), size - kPayload - 1));
                break;
            case 1: // a full MIDDLE would run past the message
                out.push_back(datagram(kMiddle, s, static_cast<std::uint16_t>(counter + 1), junk));
                break;
            default: // an END far longer than what is missing
                out.push_back(datagram(kEnd, s, static_cast<std::uint16_t>(counter + 1), junk));
                break;
            }
        }
        break;
    }
    case Kind::ShortDatagram: {
        // Never empty: an empty datagram is a failed receive, which pauses the receiver 1 s.
        std::vector<unsigned char> d(uniform(1, 3));
        for (auto &b : d) {
            b = static_cast<unsigned char>(rng_());
        }
        out.push_back(std::move(d));
        break;
    }
    case Kind::BeginNoMark:
        out.push_back(
            datagram(kBegin, any_slot(), counter, eli(2, 0, uniform(0, 200), 2, 0, 0xEC0B)));
        break;
    case Kind::BeginShort:
    case Kind::BeginEndShort: {
        const auto m = eli(2, 0, 0);
        out.push_back(datagram(kind == Kind::BeginShort ? kBegin : kBeginEnd, any_slot(), counter,
                               m.data(), uniform(0, kHeader - 1)));
        break;
    }
    case Kind::BeginNotFull: {
        std::uint32_t body = uniform(0, 2000);
        if (uniform(0, 9) == 0) {
            body = uniform(0, kPayload - kHeader - 1);
        }
        out.push_back(datagram(kBegin, any_slot(), counter, eli(2, kPayload, body)));
        break;
    }
    case Kind::BeginTooLarge:
    case Kind::BeginSizeOverflow:
    case Kind::BeginLongerThanMessage: {
        std::uint32_t payloadSize = 0;
        if (kind == Kind::BeginTooLarge) {
            payloadSize = uniform(kMaxMessage - kHeader + 1, 0xFFFFFFFF - kHeader);
        } else if (kind == Kind::BeginSizeOverflow) {
            payloadSize = uniform(0xFFFFFFFF - kHeader + 1, 0xFFFFFFFF);
        } else {
            payloadSize = uniform(0, kPayload - kHeader - 1);
        }
        out.push_back(
            datagram(kBegin, any_slot(), counter, eli(2, payloadSize, kPayload - kHeader)));
        break;
    }
    case Kind::MiddleBeforeBegin:
    case Kind::EndBeforeBegin: {
        const std::vector<unsigned char> content(uniform(0, 100), 0xA5);
        out.push_back(
            datagram(kind == Kind::MiddleBeforeBegin ? kMiddle : kEnd, empty, counter, content));
        break;
    }
    case Kind::BeginEndNoMark:
        out.push_back(datagram(kBeginEnd, any_slot(), counter,
                               eli(2, 0, 0, 2, 0, static_cast<std::uint16_t>(rng_() | 1))));
        break;
    case Kind::BeginEndTooLarge:
        out.push_back(datagram(kBeginEnd, any_slot(), counter,
                               eli(2, uniform(kPayload, 0xFFFFFFFF), uniform(0, 100))));
        break;
    case Kind::BeginEndSizeMismatch: {
        const std::uint32_t body = uniform(0, 100);
        out.push_back(
            datagram(kBeginEnd, any_slot(), counter, eli(2, body + uniform(1, 50), body)));
        break;
    }
    case Kind::RandomBytes:
    case Kind::Count: {
        std::vector<unsigned char> d(uniform(0, 49) == 0 ? uniform(1, kFragment)
                                                         : uniform(1, 1472));
        for (auto &b : d) {
            b = static_cast<unsigned char>(rng_());
        }
        out.push_back(std::move(d));
        break;
    }
    }
}

bool is_platform_status(const unsigned char *data, std::size_t size) {
    // The length, 4 + 20 + 8 = 32, is compared first, so the reads up to byte 15 stay inside the
    // data. Offsets include the 4-byte fragment header: byte 4 starts the mark, byte 7 is the
    // domain and byte 12 starts the id.
    return size == 4 + kHeader + 8 && (data[0] & 0x30) == kBeginEnd &&
           drv::load_be16(data + 4) == 0xEC0A && data[7] == 2 && drv::load_be32(data + 12) == 1;
}

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Reads errno, so it must follow the failed call before anything else can change it.
[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

int udp_unbound() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        fail("socket");
    }
    const int size = 4 << 20;
    // As root the limit of the namespace does not apply; otherwise the kernel caps it.
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    return fd;
}

int udp_bound(std::uint16_t port, int rcvbuf_bytes) {
    // Starts from the unbound socket, so it gets the larger send buffer too. The receive buffer is
    // set before bind, so it is in place when the first datagram arrives.
    const int fd = udp_unbound();
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf_bytes, sizeof rcvbuf_bytes) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf_bytes, sizeof rcvbuf_bytes);
    }
    const sockaddr_in a = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        fail("bind port " + std::to_string(port));
    }
    return fd;
}

bool send_to(int fd, std::uint16_t port, const std::vector<unsigned char> &d) {
    const sockaddr_in a = loopback(port);
    return ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&a), sizeof a) ==
           static_cast<ssize_t>(d.size());
}

int receive(int fd, unsigned char *buffer, std::size_t size, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    // 0 is a timeout and a negative result an error; both count as nothing received. A negative
    // timeout_ms waits without limit.
    if (::poll(&p, 1, timeout_ms) <= 0) {
        return -1;
    }
    // poll can report a datagram that the kernel then drops, and MSG_DONTWAIT keeps recv from
    // blocking in that case. A datagram longer than size is cut to it, and an empty one returns 0,
    // not -1.
    const ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    return n < 0 ? -1 : static_cast<int>(n);
}

} // namespace load
