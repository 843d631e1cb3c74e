// Capture files of the UDP datagrams a peer program exchanges with pdDrovane: written as pcap
// with raw IPv4 packets (IPv4 and UDP headers synthesised around each datagram), read back from
// pcap files of raw IPv4, Ethernet (a capture on `lo`) or Linux cooked packets. The time stamps
// are the wall clock, to the microsecond (nanosecond pcap files are read too).
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "byte_order.hpp"

namespace drv::tools {

constexpr std::uint32_t kPcapMagicMicro = 0xA1B2C3D4;
constexpr std::uint32_t kPcapMagicNano = 0xA1B23C4D;
constexpr std::uint32_t kLinkTypeEthernet = 1;
constexpr std::uint32_t kLinkTypeRaw = 101;
constexpr std::uint32_t kLinkTypeLinuxCooked = 113;
constexpr std::uint32_t kLinkTypeIpv4 = 228;
constexpr std::size_t kPcapFileHeader = 24;
constexpr std::size_t kPcapRecordHeader = 16;
constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kUdpHeader = 8;
// The largest UDP payload in one IPv4 packet; a whole fragment of pdDrovane fits exactly.
constexpr std::size_t kMaxUdpPayload = 65535 - kIpv4Header - kUdpHeader;
static_assert(kMaxUdpPayload == 65507);

// The time stamp is kept as the pcap record has it, two 32-bit words: a 64-bit member would give
// the record 8-byte alignment, and on 32-bit ARM every std::vector<Datagram> iterator passed by
// value would then fall under the argument-passing change of GCC 7.1, which GCC reports.
struct Datagram {
    std::uint32_t seconds = 0;              // wall clock, since the epoch
    std::uint32_t nanoseconds = 0;          // 0 to 999999999
    std::uint32_t srcAddr = 0, dstAddr = 0; // IPv4, host order
    std::uint16_t srcPort = 0, dstPort = 0;
    std::vector<unsigned char> payload;
};

namespace pcap_detail {

inline void store_le16(unsigned char *p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline std::uint16_t ipv4_checksum(const unsigned char *h) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < kIpv4Header; i += 2) {
        sum += load_be16(h + i);
    }
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

} // namespace pcap_detail

// The file header of a pcap file of raw IPv4 packets with microsecond time stamps.
inline std::vector<unsigned char> pcap_file_header() {
    std::vector<unsigned char> h(kPcapFileHeader);
    store_le32(&h[0], kPcapMagicMicro);
    pcap_detail::store_le16(&h[4], 2); // version 2.4
    pcap_detail::store_le16(&h[6], 4);
    store_le32(&h[16], 65535); // snapshot length: whole packets
    store_le32(&h[20], kLinkTypeRaw);
    return h;
}

// The record of one datagram: its time stamp, and the IPv4 and UDP headers synthesised around
// it. Empty for a datagram longer than kMaxUdpPayload, which no record can hold.
inline std::vector<unsigned char> pcap_record(const Datagram &d) {
    if (d.payload.size() > kMaxUdpPayload) {
        return {};
    }
    const std::size_t udpLen = kUdpHeader + d.payload.size();
    const std::size_t ipLen = kIpv4Header + udpLen;
    std::vector<unsigned char> r(kPcapRecordHeader + ipLen);
    store_le32(&r[0], d.seconds);
    store_le32(&r[4], d.nanoseconds / 1000u);
    store_le32(&r[8], static_cast<std::uint32_t>(ipLen));
    store_le32(&r[12], static_cast<std::uint32_t>(ipLen));
    unsigned char *ip = &r[kPcapRecordHeader];
    ip[0] = 0x45; // IPv4, 20-byte header
    store_be16(ip + 2, static_cast<std::uint16_t>(ipLen));
    store_be16(ip + 6, 0x4000); // do not fragment
    ip[8] = 64;                 // time to live
    ip[9] = 17;                 // UDP
    store_be32(ip + 12, d.srcAddr);
    store_be32(ip + 16, d.dstAddr);
    store_be16(ip + 10, pcap_detail::ipv4_checksum(ip));
    unsigned char *udp = ip + kIpv4Header;
    store_be16(udp, d.srcPort);
    store_be16(udp + 2, d.dstPort);
    store_be16(udp + 4, static_cast<std::uint16_t>(udpLen));
    // Checksum 0: none computed, which IPv4 allows.
    for (std::size_t i = 0; i < d.payload.size(); ++i) {
        udp[kUdpHeader + i] = d.payload[i];
    }
    return r;
}

// Writes one record per datagram and flushes it, so a recording stays whole up to its last
// datagram however the program ends. Datagrams longer than kMaxUdpPayload are refused.
class PcapWriter {
  public:
    PcapWriter() = default;
    PcapWriter(const PcapWriter &) = delete;
    PcapWriter &operator=(const PcapWriter &) = delete;
    ~PcapWriter() { close(); }

    void close() {
        if (file_ != nullptr) {
            std::fclose(file_);
            file_ = nullptr;
        }
    }

    // Creates (or truncates) `path` and writes the file header; false when that fails.
    bool open(const std::string &path) {
        file_ = std::fopen(path.c_str(), "wb");
        if (file_ == nullptr) {
            return false;
        }
        const std::vector<unsigned char> h = pcap_file_header();
        return std::fwrite(h.data(), 1, h.size(), file_) == h.size() && std::fflush(file_) == 0;
    }

    bool is_open() const { return file_ != nullptr; }

    bool write(const Datagram &d) {
        if (file_ == nullptr || d.payload.size() > kMaxUdpPayload) {
            return false;
        }
        const std::vector<unsigned char> r = pcap_record(d);
        return std::fwrite(r.data(), 1, r.size(), file_) == r.size() && std::fflush(file_) == 0;
    }

  private:
    std::FILE *file_ = nullptr;
};

// The UDP/IPv4 datagrams of a pcap file, in file order; packets of other kinds, IPv4 fragments
// and records cut short by the snapshot length are skipped. Returns false with `error` set when
// the file cannot be read or is not a pcap file of a link type read here (pcapng is not).
inline bool read_pcap(const std::string &path, std::vector<Datagram> *out, std::string *error) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *error = "cannot open " + path;
        return false;
    }
    std::vector<unsigned char> data;
    std::array<unsigned char, 65536> chunk{};
    std::size_t n = 0;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), f)) > 0) {
        data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::fclose(f);
    if (data.size() < kPcapFileHeader) {
        *error = path + " is not a pcap file (too short)";
        return false;
    }
    const std::uint32_t le = load_le32(&data[0]);
    const std::uint32_t be = load_be32(&data[0]);
    const bool little = le == kPcapMagicMicro || le == kPcapMagicNano;
    if (!little && be != kPcapMagicMicro && be != kPcapMagicNano) {
        *error = path + " is not a pcap file (pcapng is not read: convert it with editcap -F pcap)";
        return false;
    }
    auto u32 = [little](const unsigned char *p) { return little ? load_le32(p) : load_be32(p); };
    const bool nano = (little ? le : be) == kPcapMagicNano;
    const std::uint32_t link = u32(&data[20]) & 0x0FFFFFFF;
    std::size_t linkHeader = 0;
    switch (link) {
    case kLinkTypeEthernet:
        linkHeader = 14;
        break;
    case kLinkTypeLinuxCooked:
        linkHeader = 16;
        break;
    case kLinkTypeRaw:
    case kLinkTypeIpv4:
        break;
    default:
        *error = path + ": link type " + std::to_string(link) + " is not read";
        return false;
    }
    std::size_t pos = kPcapFileHeader;
    while (data.size() - pos >= kPcapRecordHeader) {
        const std::uint32_t sec = u32(&data[pos]);
        const std::uint32_t frac = u32(&data[pos + 4]);
        const std::uint32_t caplen = u32(&data[pos + 8]);
        const std::uint32_t wirelen = u32(&data[pos + 12]);
        pos += kPcapRecordHeader;
        if (caplen > data.size() - pos) {
            break; // the file ends inside a record
        }
        const unsigned char *p = &data[pos];
        std::size_t len = caplen;
        pos += caplen;
        if (caplen != wirelen || len < linkHeader + kIpv4Header) {
            continue;
        }
        if (link == kLinkTypeEthernet && load_be16(p + 12) != 0x0800) {
            continue;
        }
        if (link == kLinkTypeLinuxCooked && load_be16(p + 14) != 0x0800) {
            continue;
        }
        p += linkHeader;
        len -= linkHeader;
        const std::size_t ihl = std::size_t{p[0] & 0x0Fu} * 4;
        const std::size_t total = load_be16(p + 2);
        const bool fragmented = (load_be16(p + 6) & 0x3FFF) != 0;
        if ((p[0] >> 4) != 4 || p[9] != 17 || ihl < kIpv4Header || fragmented || total > len ||
            total < ihl + kUdpHeader) {
            continue;
        }
        const unsigned char *udp = p + ihl;
        const std::size_t udpLen = load_be16(udp + 4);
        if (udpLen < kUdpHeader || udpLen > total - ihl) {
            continue;
        }
        Datagram d;
        // A fraction of a whole second or more, in a malformed record, carries into the seconds.
        const std::uint64_t ns = std::uint64_t{sec} * 1000000000u +
                                 (nano ? std::uint64_t{frac} : std::uint64_t{frac} * 1000u);
        d.seconds = static_cast<std::uint32_t>(ns / 1000000000u);
        d.nanoseconds = static_cast<std::uint32_t>(ns % 1000000000u);
        d.srcAddr = load_be32(p + 12);
        d.dstAddr = load_be32(p + 16);
        d.srcPort = load_be16(udp);
        d.dstPort = load_be16(udp + 2);
        d.payload.assign(udp + kUdpHeader, udp + udpLen);
        out->push_back(std::move(d));
    }
    return true;
}

// Sets the time stamp of `d` from the wall clock.
inline void stamp_now(Datagram *d) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    d->seconds = static_cast<std::uint32_t>(ts.tv_sec);
    d->nanoseconds = static_cast<std::uint32_t>(ts.tv_nsec);
}

// Nanoseconds since the epoch of a time stamp.
inline std::uint64_t time_ns(const Datagram &d) {
    return std::uint64_t{d.seconds} * 1000000000u + d.nanoseconds;
}

} // namespace drv::tools
