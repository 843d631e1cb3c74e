// Sender check of the receive port. Port 60000 is bound on every local address, yet only this
// host and the senders the deployment names may talk to it: a datagram is accepted when its
// source is in 127.0.0.0/8, in one of the accepted networks (the platform manager's address and
// those configured, drv_deployment.hpp; none in a build for this host alone) or is one of this
// host's own interface addresses. The address list is re-read when an unknown source appears
// (so an address added later still counts), but at most once per interval, so that a flood from
// another host does not turn into a flood of interface queries. Dropped datagrams are counted
// and summarised in at most one line per interval.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "drv_deployment.hpp"
#include "report_interval.hpp"

namespace apos_source_filter {

constexpr int MAX_LOCAL_ADDRESSES = 64;
constexpr std::int64_t REREAD_INTERVAL_MS = 1000;

// Writes at most `max` IPv4 addresses (host byte order) and returns how many, or -1 on failure.
using Read_Addresses_Fn = int (*)(std::uint32_t *addresses, int max);
using Now_Ms_Fn = std::int64_t (*)();

using Network_List = std::span<const drv_deployment::Ipv4_Network>;

// Whether source (host byte order) lies in one of the networks.
bool In_Networks(std::uint32_t source, Network_List networks) noexcept;

class Sender_Filter {
  public:
    // `accepted` must outlive the filter (the deployment's list is a constant).
    Sender_Filter(Read_Addresses_Fn readAddresses, Now_Ms_Fn nowMs, Network_List accepted) noexcept;

    // source in host byte order. Reads the interface list only for a source that no other rule
    // accepts.
    bool Is_Accepted(std::uint32_t source);
    void Count_Drop(std::uint32_t source);
    // Whether drops wait for their summary: while none do, there is nothing to report or time.
    bool Drops_Pending() const noexcept { return pendingDrops_ != 0; }
    // Milliseconds until the summary of pending drops may be printed (0: now); -1: none pending.
    std::int64_t Ms_Until_Report() const;
    // When a summary is due, formats "dropped %u datagram(s) from other hosts, last from %s\n"
    // into buf, clears the count and returns the length; otherwise returns 0.
    int Take_Report(char *buf, std::size_t size);

  private:
    bool Known(std::uint32_t source) const;

    Read_Addresses_Fn readAddresses_;
    Now_Ms_Fn nowMs_;
    Network_List accepted_;
    std::array<std::uint32_t, MAX_LOCAL_ADDRESSES> addresses_{};
    int addressCount_ = 0;
    bool everRead_ = false;
    std::int64_t lastReadMs_ = 0;
    unsigned pendingDrops_ = 0;
    std::uint32_t lastDropped_ = 0;
    bool everReported_ = false;
    std::int64_t lastReportMs_ = 0;
};

// The real sources: getifaddrs and the monotonic clock (a change of the wall clock must not
// silence or unleash the summary lines).
int Read_Interface_Addresses(std::uint32_t *addresses, int max);
std::int64_t Monotonic_Now_Ms();

} // namespace apos_source_filter
