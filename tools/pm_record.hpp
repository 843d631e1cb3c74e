// Record and replay of the platform manager stand-in: every datagram it sends and receives
// written to a pcap file, and the datagrams of a recording sent again with their spacing.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "pcap_file.hpp"
#include "tool_common.hpp"

namespace drv::tools {

// One datagram as a recording holds it, stamped with the wall clock now.
Datagram stamped_datagram(const unsigned char *data, std::size_t size, const tool::Endpoint &from,
                          const tool::Endpoint &to);

// Writes one datagram, stamped with the wall clock now, to an open recording; a recording that
// is not open takes nothing. False when the write fails (the caller reports it and closes).
bool record_datagram(PcapWriter &recording, const unsigned char *data, std::size_t size,
                     const tool::Endpoint &from, const tool::Endpoint &to);

// The datagrams of a recording still to be sent, and when.
struct Replay {
    std::vector<Datagram> datagrams; // in order, time stamps never going back
    std::size_t next = 0;
    double start = 0; // monotonic seconds of the first datagram
    double speed = 1.0;
};

// Loads the datagrams of the pcap file `path` that went to port `port`. A clock step back inside
// the recording (it keeps file order) is flattened, so that the replay never stalls. False with
// `error` set when the file cannot be read.
bool load_replay(const std::string &path, int port, Replay *r, std::string *error);

inline bool replaying(const Replay &r) {
    return r.next < r.datagrams.size();
}

// Monotonic seconds at which the next datagram is due; only while replaying(r).
double replay_due(const Replay &r);

} // namespace drv::tools
