// What drovane-console has seen of a domain, kept for its pages: a bounded ring of events (each
// one JSON object, numbered), the counters of what came, and a bounded capture of every datagram
// for the pcap download. The wire side adds to it and never waits on a page: a page reads the
// ring from where it stands, and a page that fell behind the ring's end is told how many events
// it missed. One lock guards it all, held only to copy.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pcap_file.hpp"

namespace drv::tools {

struct ConsoleLimits {
    std::size_t events = 20000;           // events kept in the ring
    std::size_t eventBytes = 16u << 20;   // and their bytes at most
    std::size_t captureBytes = 64u << 20; // bytes of datagrams kept for the download
    std::size_t textBytes = 4096;         // of one log record's text shown (the capture has all)
    double gap = 7.5;                     // seconds without a status that make a heartbeat gap
};

// Which socket of the console a datagram passed.
enum class Channel : std::uint8_t { ToDomain, FromDomain, Log };

// The platform manager's side as the console plays it.
struct PmSide {
    bool silent = false;
    std::uint32_t status = 1;
    double period = 2.0;
};

class ConsoleModel {
  public:
    explicit ConsoleModel(const ConsoleLimits &limits = {}, bool offline = false);

    // The wire side. `t` is the wall clock of the datagram (received, sent or recorded), in
    // seconds; `mono` a monotonic reading of the same moment (the recorded time offline).
    // Every datagram, for the counts, the rates and the capture; `expected` is false for one
    // from a sender other than the domain.
    void datagram(double t, Channel c, const Datagram &d, bool expected);
    // A whole PLATFORM_STATUS of the domain, and whether it answered a request of the console.
    void status(double t, double mono, std::uint32_t status, std::uint16_t counter, bool startUp,
                bool answer);
    // A line of the platform manager's transcript ("sent ...", "recv ...", notes).
    void transcript(double t, std::string_view line);
    // A datagram of the domain's port that is not a whole, well-formed ELI message.
    void malformed(double t, std::string_view what);
    // One record of the monitoring port.
    void log_record(double t, std::string_view datagram);
    // A command of the page: queued, run, or settled with its result.
    void command(double t, std::uint64_t id, std::string_view text, std::string_view state,
                 std::string_view result, double roundTripMs);
    void pm_side(double t, const PmSide &pm);
    // The state at a glance as an event, whether anything changed or not.
    void announce(double t);
    // Called at least every second: the rates of the second gone, and a heartbeat gap.
    void tick(double t, double mono);

    // The pages' side. Events from `from` on, at most `max`, waiting up to `waitMs` for one when
    // there is none yet. `missed` is how many events from `from` on had left the ring already.
    struct Batch {
        std::vector<std::string> events;
        std::uint64_t next = 0;
        std::uint64_t missed = 0;
        bool stopped = false;
    };
    Batch read(std::uint64_t from, std::size_t max, int waitMs);
    // The capture as a pcap file, and how many datagrams left it for want of room.
    std::string pcap() const;
    std::uint64_t capture_dropped() const;
    // A JSON object of the counters and the state at a glance.
    std::string state_json() const;
    void stop();
    // The number of the oldest event still in the ring: where a new page starts.
    std::uint64_t oldest() const;
    bool offline() const { return offline_; }

  private:
    void push(std::string event);
    void push_state(double t);
    void timeline(double t, std::string_view what, std::string_view text);
    void rates_up_to(double t);
    std::string state_locked(double t) const;

    const ConsoleLimits limits_;
    const bool offline_;
    mutable std::mutex mutex_;
    std::condition_variable more_;
    std::deque<std::string> ring_;
    std::uint64_t first_ = 0; // number of ring_.front()
    std::size_t ringBytes_ = 0;
    bool stopped_ = false;

    // Each datagram as its pcap record, made before the lock is taken and shared with a download
    // in progress, which copies only the pointers under the lock; and the payload's size.
    struct Captured {
        std::shared_ptr<const std::string> record;
        std::size_t payload = 0;
    };
    std::deque<Captured> capture_;
    std::size_t captureBytes_ = 0; // of the payloads kept
    std::uint64_t captureDropped_ = 0;

    // Counters, 64-bit: a console left running for years does not wrap them.
    std::uint64_t datagramsIn_ = 0, bytesIn_ = 0, datagramsOut_ = 0, bytesOut_ = 0;
    std::uint64_t logRecords_ = 0, malformed_ = 0, unexpected_ = 0, statuses_ = 0;
    // The second being counted for the rates.
    double second_ = -1;
    std::uint64_t secIn_ = 0, secInBytes_ = 0, secOut_ = 0, secOutBytes_ = 0;

    bool haveStatus_ = false;
    std::uint32_t lastStatus_ = 0;
    double lastStatusT_ = 0, lastStatusMono_ = 0;
    bool haveBeat_ = false;
    // The stamp of the last heartbeat record, by the domain's clock.
    std::uint32_t lastBeatSeconds_ = 0, lastBeatNanoseconds_ = 0;
    bool inGap_ = false;
    PmSide pm_;
    std::string pmSeen_ = "unknown"; // up, down or unknown: as the domain's log says
};

// A JSON number with up to six decimals, or null for a value below 0 when `nullBelowZero`.
std::string json_number(double v, bool nullBelowZero = false);

} // namespace drv::tools
