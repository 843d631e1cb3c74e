// Why a channel of the binding failed, on standard error, beside the fixed lines of standard
// output ("Bind failed", "sendto failed") that a supervisor or a test may match byte for byte.
// A send that fails fails again at every datagram (the log sends one per line), so each
// destination's failures are reported at most once per interval: the first at once, a later one
// when it comes an interval or more after the last report, with the number of failures since
// that report (itself included). Failures after the last report are counted into the next.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace apos_send_failures {

constexpr std::int64_t REPORT_INTERVAL_MS = 1000;

using Now_Ms_Fn = std::int64_t (*)();

class Failure_Report {
  public:
    explicit Failure_Report(Now_Ms_Fn nowMs) noexcept;

    // Counts one failure. Returns the number of failures the report made now must state, or 0
    // when no report is due. Any thread, without a lock: of threads that fail at the same
    // moment one reports, and the count it states may take in the others' failures.
    unsigned Count_Failure();

  private:
    static constexpr std::int64_t NEVER = std::numeric_limits<std::int64_t>::min();

    Now_Ms_Fn nowMs_;
    std::atomic<unsigned> pending_{0};
    std::atomic<std::int64_t> lastReportMs_{NEVER};
};

// "pdDrovane: sendto A.B.C.D:PORT failed: REASON\n", and before the line end
// " (N failures since the last report)" when `count` is above 1. Returns the length written
// into `line` (cut to fit `size`, always terminated).
int Format_Send_Failure(char *line, std::size_t size, const sockaddr_in &destination, int error,
                        unsigned count);
// "pdDrovane: cannot bind UDP A.B.C.D:PORT: REASON\n", or, when the socket itself could not be
// made, "pdDrovane: no UDP socket for A.B.C.D:PORT: REASON\n".
int Format_Bind_Failure(char *line, std::size_t size, const sockaddr_in &address, int error,
                        bool noSocket);

// Writes one line to standard error if that can be done without waiting on its reader (a full
// pipe or socket drops the line): protocol threads send, and must never block on a log reader.
void Write_Error_Line(const char *line, std::size_t length);

} // namespace apos_send_failures
