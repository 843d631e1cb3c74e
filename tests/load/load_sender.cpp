// Sends the seeded datagram mix of eli_traffic.hpp to 127.0.0.1:60000, paced, then frees every
// partial message by sending a status request to each partial slot. It plays the platform
// manager's port (60001) to count the answers, so nothing else may bind it meanwhile.
//
//   drv_load_sender [--datagrams N] [--rate PER_SECOND] [--seed S] [--seconds LIMIT]
//
// Prints what it sent and how many statuses came back; exits 0 once it has sent, 2 on bad usage
// or a socket that cannot be set up.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eli_traffic.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    unsigned long long datagrams = 20000;
    double rate = 2000.0;
    unsigned long long seed = 1;
    double seconds = 60.0;
};

bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        char *end = nullptr;
        const char *value = argv[i + 1];
        if (name == "--datagrams") {
            o.datagrams = std::strtoull(value, &end, 10);
        } else if (name == "--rate") {
            o.rate = std::strtod(value, &end);
        } else if (name == "--seed") {
            o.seed = std::strtoull(value, &end, 10);
        } else if (name == "--seconds") {
            o.seconds = std::strtod(value, &end);
        } else {
            return false;
        }
        if (end == value || *end != '\0') {
            return false;
        }
    }
    return argc % 2 == 1 && o.rate > 0 && o.seconds > 0;
}

// Reads what has arrived on the platform manager's port and counts the statuses.
unsigned long long drain(int pm, std::vector<unsigned char> &buf, int timeout_ms) {
    unsigned long long statuses = 0;
    for (int n = load::receive(pm, buf.data(), buf.size(), timeout_ms); n >= 0;
         n = load::receive(pm, buf.data(), buf.size(), 0)) {
        statuses += load::is_platform_status(buf.data(), static_cast<std::size_t>(n)) ? 1 : 0;
    }
    return statuses;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s [--datagrams N] [--rate PER_SECOND] [--seed S] "
                     "[--seconds LIMIT]\n",
                     argv[0]);
        return 2;
    }
    int pm = -1;
    int tx = -1;
    try {
        pm = load::udp_bound(load::kPmPort, 8 << 20);
        tx = load::udp_unbound();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "drv_load_sender: %s\n", e.what());
        return 2;
    }
    std::vector<unsigned char> buf(70000);
    load::Mix mix(o.seed);
    load::Burst burst;
    load::Kind kind{};
    std::array<unsigned long long, load::kKinds> sent{};
    unsigned long long datagrams = 0;
    unsigned long long statuses = 0;
    const auto t0 = Clock::now();
    const auto limit =
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    while (datagrams < o.datagrams && Clock::now() < limit) {
        mix.next(burst, kind);
        ++sent[static_cast<std::size_t>(kind)];
        for (const auto &d : burst) {
            load::send_to(tx, load::kPdPort, d);
            ++datagrams;
        }
        // Paced against the start, so that a slow receiver is offered the same total.
        const auto due =
            t0 + std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double>(static_cast<double>(datagrams) / o.rate));
        std::this_thread::sleep_until(due);
        statuses += drain(pm, buf, 0);
    }
    // Free the partial messages: one request per partial slot, each waiting for its answer.
    unsigned long long unanswered = 0;
    for (std::size_t i = 0; i < load::kPartialSlots; ++i) {
        load::send_to(tx, load::kPdPort, load::Mix::status_request(load::partial_slot(i)));
        const unsigned long long got = drain(pm, buf, 2000);
        statuses += got;
        unanswered += got == 0 ? 1 : 0;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("sent %llu datagrams in %.1f s; %llu statuses received; %llu sweep requests "
                "unanswered\n",
                datagrams, elapsed, statuses, unanswered);
    for (std::size_t k = 0; k < load::kKinds; ++k) {
        std::printf("  %-26s %llu\n",
                    std::string(load::kind_name(static_cast<load::Kind>(k))).c_str(), sent[k]);
    }
    std::fflush(stdout);
    ::close(tx);
    ::close(pm);
    return 0;
}
