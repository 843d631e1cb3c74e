// Why a channel of the binding failed, on standard error, beside the fixed lines of standard
// output ("Bind failed", "sendto failed") that a supervisor or a test may match byte for byte.
// Besides the sends that fail at once, a peer can refuse a datagram later: its host answers
// "port unreachable", or a router or this host's own neighbour lookup finds no way there. The
// kernel queues those answers on the send socket's error queue, and the receive queue drops
// datagrams when it is full; both are told here too, never on standard output.
// A send that fails fails again at every datagram (the log sends one per line), so each
// destination's failures are reported at most once per interval: the first at once, a later one
// when it comes an interval or more after the last report, with the number of failures since
// that report (itself included). Failures after the last report are counted into the next.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "report_interval.hpp"

namespace apos_send_failures {

using Now_Ms_Fn = std::int64_t (*)();

class Failure_Report {
  public:
    explicit Failure_Report(Now_Ms_Fn nowMs) noexcept;

    // Counts one failure. Returns the number of failures the report made now must state, or 0
    // when no report is due. Any thread, without a lock: of threads that fail at the same
    // moment one reports, and the count it states may take in the others' failures.
    unsigned Count_Failure();
    // Counts `n` failures at once, by the same rule; with 0, states the failures still pending
    // once their report is due (and nothing when none are pending).
    unsigned Count_Failures(unsigned n);
    // Milliseconds until pending failures may be reported (0: now); -1 when none are pending.
    std::int64_t Ms_Until_Due() const;
    // Whether failures wait for their report: while none do, Count_Failures(0) and Ms_Until_Due
    // have nothing to say, and a caller on a hot path may skip them on this one load.
    bool Failures_Pending() const noexcept { return pending_.load() != 0; }

  private:
    static constexpr std::int64_t NEVER = std::numeric_limits<std::int64_t>::min();

    Now_Ms_Fn nowMs_;
    std::atomic<unsigned> pending_{0};
    std::atomic<std::int64_t> lastReportMs_{NEVER};
};

// "pdDrovane: sendto A.B.C.D:PORT failed: REASON\n", and before the line end
// " (N failures since the last report)" when `count` is above 1. REASON is the system's text of
// `error`, but for a full send buffer (EAGAIN): "send buffer full, datagram dropped". Returns the
// length written into `line` (cut to fit `size`, always terminated).
int Format_Send_Failure(char *line, std::size_t size, const sockaddr_in &destination, int error,
                        unsigned count);
// "pdDrovane: cannot bind UDP A.B.C.D:PORT: REASON\n", or, when the socket itself could not be
// made, "pdDrovane: no UDP socket for A.B.C.D:PORT: REASON\n".
int Format_Bind_Failure(char *line, std::size_t size, const sockaddr_in &address, int error,
                        bool noSocket);

// One entry of a send socket's error queue (IP_RECVERR): the datagram's destination, who said
// it cannot be delivered (sin_family AF_UNSPEC when that is not known), and why.
struct Peer_Error {
    sockaddr_in destination;
    sockaddr_in offender;
    int error;           // the errno the kernel gives for it
    std::uint8_t origin; // SO_EE_ORIGIN_ICMP as read; the format takes others too
    std::uint8_t type;   // ICMP type and code
    std::uint8_t code;
};

// Reads a message taken with recvmsg(..., MSG_ERRQUEUE) into *error: false when it holds no
// IPv4 error that an ICMP message brought (this host's own refusal, a time stamp, a zero-copy
// notice), or names no IPv4 destination.
bool Read_Peer_Error(const msghdr &message, Peer_Error *error);

// True for the errors an ICMP message or a local delivery failure can leave pending on a socket
// with IP_RECVERR, which its next send then returns though that datagram was never tried.
bool May_Be_Pending_Peer_Error(int error);

// Sends one datagram to `destination` without waiting (MSG_DONTWAIT): what sendto returns, with
// errno set as it sets it. The program cancels none of its threads (each ends with the process,
// or by Exit_Thread), so the call goes to the kernel without the C library's cancellation point
// around it.
ssize_t Send_Datagram(int sock, const void *bytes, std::uint32_t length,
                      const sockaddr_in &destination);

// "pdDrovane: A.B.C.D:PORT unreachable: REASON, reported by E.F.G.H\n" (", reported by ..."
// only when an ICMP message named its sender), and before the line end
// " (N errors since the last report)" when `count` is above 1. REASON names the ICMP message
// ("port unreachable", "host unreachable", "network unreachable", ...) or else the errno.
int Format_Peer_Error(char *line, std::size_t size, const Peer_Error &error, unsigned count);

// "pdDrovane: kernel dropped N datagram(s) for UDP A.B.C.D:PORT before they were read (receive
// queue full, no memory or bad checksum)\n", the datagrams the kernel dropped on the
// socket since the last report: the socket's count (SO_RXQ_OVFL) takes in every drop there,
// not only those of a full queue.
int Format_Receive_Overflow(char *line, std::size_t size, const sockaddr_in &address,
                            unsigned dropped);

// The receive socket's count of dropped datagrams (SO_RXQ_OVFL) is cumulative since the socket
// was made and wraps at 2^32; this turns each reading into the drops since the one before.
class Drop_Counter {
  public:
    unsigned Increase(std::uint32_t cumulative) noexcept;

  private:
    std::uint32_t last_ = 0;
};

// Writes one line to standard error if that can be done without waiting on its reader (a full
// pipe or socket drops the line): protocol threads send, and must never block on a log reader.
// A line that would take a regular file past its size limit is dropped whole, so the file ends
// with a whole line, like standard output (the two often share it).
void Write_Error_Line(const char *line, std::size_t length);

} // namespace apos_send_failures
