#include "pm_record.hpp"

namespace drv::tools {

Datagram stamped_datagram(const unsigned char *data, std::size_t size, const tool::Endpoint &from,
                          const tool::Endpoint &to) {
    Datagram d;
    stamp_now(&d);
    d.srcAddr = from.address;
    d.srcPort = static_cast<std::uint16_t>(from.port);
    d.dstAddr = to.address;
    d.dstPort = static_cast<std::uint16_t>(to.port);
    d.payload.assign(data, data + size);
    return d;
}

bool record_datagram(PcapWriter &recording, const unsigned char *data, std::size_t size,
                     const tool::Endpoint &from, const tool::Endpoint &to) {
    if (!recording.is_open()) {
        return true;
    }
    return recording.write(stamped_datagram(data, size, from, to));
}

bool load_replay(const std::string &path, int port, Replay *r, std::string *error) {
    std::vector<Datagram> all;
    if (!read_pcap(path, &all, error)) {
        return false;
    }
    for (auto &d : all) {
        if (d.dstPort == port) {
            r->datagrams.push_back(std::move(d));
        }
    }
    auto &v = r->datagrams;
    for (std::size_t i = 1; i < v.size(); ++i) {
        if (time_ns(v[i]) < time_ns(v[i - 1])) {
            v[i].seconds = v[i - 1].seconds;
            v[i].nanoseconds = v[i - 1].nanoseconds;
        }
    }
    r->next = 0;
    return true;
}

double replay_due(const Replay &r) {
    const Datagram &d = r.datagrams[r.next];
    const double offset = static_cast<double>(time_ns(d) - time_ns(r.datagrams.front())) / 1e9;
    return r.start + offset / r.speed;
}

} // namespace drv::tools
