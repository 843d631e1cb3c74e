/*
 * Decides by IPv4 source address whether a datagram's sender is accepted, and sums up the dropped
 * ones for a report. A receiver asks Is_Accepted, passes a refused source to Count_Drop, and
 * fetches the line with Take_Report once Ms_Until_Report gives 0. Addresses are compared in host
 * byte order. The filter's state has no lock, so one thread must own it.
 */
#include "posix_apos_source_filter.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "bounded_format.hpp"
#include "time_units.hpp"

namespace apos_source_filter {

namespace {

constexpr std::uint32_t LOOPBACK_NET = 0x7F000000u;
constexpr std::uint32_t LOOPBACK_MASK = 0xFF000000u;

} // namespace

// A network's address must have its host bits clear or it matches nothing: 0x7F000001 under mask
// 0xFF000000 gives 0x7F000000. An empty list accepts no source.
bool In_Networks(std::uint32_t source, Network_List networks) noexcept {
    for (const drv_deployment::Ipv4_Network &network : networks) {
        if ((source & network.mask) == network.address) {
            return true;
        }
    }
    return false;
}

Sender_Filter::Sender_Filter(Read_Addresses_Fn readAddresses, Now_Ms_Fn nowMs,
                             Network_List accepted) noexcept
    : readAddresses_(readAddresses), nowMs_(nowMs), accepted_(accepted) {}

bool Sender_Filter::Known(std::uint32_t source) const {
    for (int i = 0; i < addressCount_; ++i) {
        if (addresses_[static_cast<std::size_t>(i)] == source) {
            return true;
        }
    }
    return false;
}

bool Sender_Filter::Is_Accepted(std::uint32_t source) {
    if ((source & LOOPBACK_MASK) == LOOPBACK_NET || In_Networks(source, accepted_) ||
        Known(source)) {
        return true;
    }
    // An unknown source may be an address this host gained since the last read, so the list is
    // read again, but at most once per interval however many foreign datagrams arrive.
    const std::int64_t now = nowMs_();
    if (everRead_ && now - lastReadMs_ < REREAD_INTERVAL_MS) {
        return false;
    }
    everRead_ = true;
    // Set before the read, so a failed read also waits out the interval.
    lastReadMs_ = now;
    const int n = readAddresses_(addresses_.data(), MAX_LOCAL_ADDRESSES);
    // A failed read keeps the list that was known before.
    if (n >= 0) {
        addressCount_ = n < MAX_LOCAL_ADDRESSES ? n : MAX_LOCAL_ADDRESSES;
    }
    return Known(source);
}

void Sender_Filter::Count_Drop(std::uint32_t source) {
    ++pendingDrops_;
    lastDropped_ = source;
}

std::int64_t Sender_Filter::Ms_Until_Report() const {
    if (pendingDrops_ == 0) {
        return -1;
    }
    if (!everReported_) {
        return 0;
    }
    return Report_Ms_Until_Next(lastReportMs_, nowMs_());
}

int Sender_Filter::Take_Report(char *buf, std::size_t size) {
    // With no room for the text the drops stay pending instead of being cleared unreported.
    if (size == 0 || Ms_Until_Report() != 0) {
        return 0;
    }
    in_addr addr{};
    addr.s_addr = htonl(lastDropped_);
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr, text, sizeof text);
    const int n = std::snprintf(
        buf, size, "dropped %u datagram(s) from other hosts, last from %s\n", pendingDrops_, text);
    pendingDrops_ = 0;
    everReported_ = true;
    lastReportMs_ = nowMs_();
    return static_cast<int>(Bounded_Length(n, size));
}

int Read_Interface_Addresses(std::uint32_t *addresses, int max) {
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        return -1;
    }
    int n = 0;
    // Stops at max entries, the size of the caller's array.
    for (ifaddrs *it = list; it != nullptr && n < max; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        sockaddr_in in{};
        std::memcpy(&in, it->ifa_addr, sizeof in);
        addresses[n++] = ntohl(in.sin_addr.s_addr);
    }
    freeifaddrs(list);
    return n;
}

// The monotonic clock keeps the intervals right when the system's time of day is changed.
std::int64_t Monotonic_Now_Ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return Timespec_Ms(now);
}

} // namespace apos_source_filter
