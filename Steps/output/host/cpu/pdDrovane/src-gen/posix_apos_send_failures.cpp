/*
 * Counts failures of UDP traffic and words them as single lines for standard error. Failure_Report
 * decides when a line is due: a caller counts into it and formats a line only when the returned
 * number is not 0. That number goes into a Format_ function, whose returned length goes with the
 * line to Write_Error_Line. Answers from the send socket's error queue pass through
 * Read_Peer_Error first, which fills the Peer_Error that Format_Peer_Error words. Failure_Report
 * may be shared between threads through its atomics, while Drop_Counter holds plain state and
 * belongs to one thread.
 */
#include "posix_apos_send_failures.hpp"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/ip_icmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bounded_format.hpp"
#include "osl004_apos_stdout.hpp"

namespace apos_send_failures {

namespace {

// The address as text, into a buffer of INET_ADDRSTRLEN.
void address_text(const sockaddr_in &address, char (&text)[INET_ADDRSTRLEN]) {
    if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) {
        std::snprintf(text, sizeof text, "?");
    }
}

// What an ICMP message says, in the words of its name; nullptr for one not named here.
const char *icmp_reason(std::uint8_t type, std::uint8_t code) {
    if (type == ICMP_TIME_EXCEEDED) {
        return "time to live exceeded";
    }
    if (type != ICMP_DEST_UNREACH) {
        return nullptr;
    }
    switch (code) {
    case ICMP_NET_UNREACH:
    case ICMP_NET_UNKNOWN:
    case ICMP_NET_UNR_TOS:
        return "network unreachable";
    case ICMP_HOST_UNREACH:
    case ICMP_HOST_UNKNOWN:
    case ICMP_HOST_UNR_TOS:
        return "host unreachable";
    case ICMP_PROT_UNREACH:
        return "protocol unreachable";
    case ICMP_PORT_UNREACH:
        return "port unreachable";
    case ICMP_FRAG_NEEDED:
        return "fragmentation needed";
    case ICMP_NET_ANO:
    case ICMP_HOST_ANO:
    case ICMP_PKT_FILTERED:
        return "administratively prohibited";
    default:
        // Makes Format_Peer_Error fall back to the system's text for the errno.
        return nullptr;
    }
}

} // namespace

Failure_Report::Failure_Report(Now_Ms_Fn nowMs) noexcept : nowMs_(nowMs) {}

unsigned Failure_Report::Count_Failure() {
    return Count_Failures(1);
}

// Failures are added before the clock is looked at, so those of a caller that gets 0 stay in
// pending_ for a later report. For example, the first failure returns 1, three more within the
// interval return 0 each, and the next one after it returns 4.
unsigned Failure_Report::Count_Failures(unsigned n) {
    if (n > 0) {
        pending_.fetch_add(n);
    } else if (pending_.load() == 0) {
        return 0;
    }
    const std::int64_t now = nowMs_();
    std::int64_t last = lastReportMs_.load();
    // NEVER is tested first because it is the smallest 64-bit value: subtracting it from the
    // current time would overflow.
    if (last != NEVER && Report_Ms_Until_Next(last, now) > 0) {
        return 0;
    }
    // Another thread that won the same report has reported these failures already.
    if (!lastReportMs_.compare_exchange_strong(last, now)) {
        return 0;
    }
    // Reading and clearing are one step, so a failure that another thread adds meanwhile is either
    // in this number or kept for the next report, never lost.
    return pending_.exchange(0);
}

std::int64_t Failure_Report::Ms_Until_Due() const {
    if (pending_.load() == 0) {
        return -1;
    }
    const std::int64_t last = lastReportMs_.load();
    if (last == NEVER) {
        return 0;
    }
    return Report_Ms_Until_Next(last, nowMs_());
}

// The caller passes the errno it saved at the failed send; reading errno here would be too late,
// since the calls in between may change it.
int Format_Send_Failure(char *line, std::size_t size, const sockaddr_in &destination, int error,
                        unsigned count) {
    // The system's words for a full buffer of a socket that must not wait ("Resource
    // temporarily unavailable") say nothing of what happened to the datagram.
    const char *reason = error == EAGAIN || error == EWOULDBLOCK
                             ? "send buffer full, datagram dropped"
                             : std::strerror(error);
    char address[INET_ADDRSTRLEN];
    address_text(destination, address);
    const unsigned port = ntohs(destination.sin_port);
    int n = 0;
    if (count > 1) {
        n = std::snprintf(line, size,
                          "pdDrovane: sendto %s:%u failed: %s (%u failures since the last "
                          "report)\n",
                          address, port, reason, count);
    } else {
        n = std::snprintf(line, size, "pdDrovane: sendto %s:%u failed: %s\n", address, port,
                          reason);
    }
    // snprintf returns the length the whole text needs, which can exceed size. The bounded value
    // keeps a writer from reading past the end of line.
    return static_cast<int>(Bounded_Length(n, size));
}

int Format_Bind_Failure(char *line, std::size_t size, const sockaddr_in &address, int error,
                        bool noSocket) {
    char text[INET_ADDRSTRLEN];
    address_text(address, text);
    const int n =
        std::snprintf(line, size,
                      noSocket ? "pdDrovane: no UDP socket for %s:%u: %s\n"
                               : "pdDrovane: cannot bind UDP %s:%u: %s\n",
                      text, static_cast<unsigned>(ntohs(address.sin_port)), std::strerror(error));
    return static_cast<int>(Bounded_Length(n, size));
}

// Only a return of true leaves *error complete; on false its destination may already have been
// overwritten.
bool Read_Peer_Error(const msghdr &message, Peer_Error *error) {
    // For a message of the error queue the kernel puts the original destination of the datagram
    // into msg_name, not the host that answered.
    if (message.msg_name == nullptr || message.msg_namelen < sizeof(sockaddr_in)) {
        return false;
    }
    std::memcpy(&error->destination, message.msg_name, sizeof error->destination);
    if (error->destination.sin_family != AF_INET) {
        return false;
    }
    // The casts only satisfy the C library's macro, which takes pointers to non-const; nothing is
    // written through them.
    for (const cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr *>(&message), const_cast<cmsghdr *>(c))) {
        // The length must cover both the error record and the address behind it, 16 + 16 = 32
        // bytes of data, because both are copied out below.
        if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR ||
            c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err) + sizeof(sockaddr_in))) {
            continue;
        }
        // The control data need not be aligned for these records: copied, never cast.
        sock_extended_err ee{};
        const unsigned char *data = CMSG_DATA(c);
        std::memcpy(&ee, data, sizeof ee);
        // This host's own refusals (SO_EE_ORIGIN_LOCAL) are queued as their send fails, which
        // reports them already.
        if (ee.ee_origin != SO_EE_ORIGIN_ICMP) {
            return false;
        }
        // The offender's address follows the record (SO_EE_OFFENDER).
        std::memcpy(&error->offender, data + sizeof ee, sizeof error->offender);
        if (error->offender.sin_family != AF_INET) {
            // A zeroed address has family AF_UNSPEC, by which Format_Peer_Error knows to leave out
            // the "reported by" part.
            error->offender = sockaddr_in{};
        }
        error->error = static_cast<int>(ee.ee_errno);
        error->origin = ee.ee_origin;
        error->type = ee.ee_type;
        error->code = ee.ee_code;
        return true;
    }
    return false;
}

// These are the errno values Linux derives from ICMP errors, such as ECONNREFUSED for an
// unreachable port or EMSGSIZE for needed fragmentation. EAGAIN is not among them: a full buffer
// concerns the very datagram being sent.
bool May_Be_Pending_Peer_Error(int error) {
    switch (error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case ENOPROTOOPT:
    case EMSGSIZE:
    case EOPNOTSUPP:
    case EPROTO:
        return true;
    default:
        return false;
    }
}

ssize_t Send_Datagram(int sock, const void *bytes, std::uint32_t length,
                      const sockaddr_in &destination) {
    // syscall takes variable arguments and converts none of them, so the lengths are cast to the
    // widths the kernel call expects. Like sendto it returns -1 and sets errno on failure.
    return syscall(SYS_sendto, sock, bytes, static_cast<std::size_t>(length), MSG_DONTWAIT,
                   &destination, static_cast<socklen_t>(sizeof destination));
}

int Format_Peer_Error(char *line, std::size_t size, const Peer_Error &error, unsigned count) {
    char destination[INET_ADDRSTRLEN];
    address_text(error.destination, destination);
    // Type and code are ICMP numbers only for this origin; for another one they must not be looked
    // up.
    const char *reason =
        error.origin == SO_EE_ORIGIN_ICMP ? icmp_reason(error.type, error.code) : nullptr;
    if (reason == nullptr) {
        reason = std::strerror(error.error);
    }
    // Room for the 14 characters before the address, at most 15 of address and the terminator: 30
    // of 32 bytes.
    char by[INET_ADDRSTRLEN + 16] = "";
    if (error.offender.sin_family == AF_INET) {
        char offender[INET_ADDRSTRLEN];
        address_text(error.offender, offender);
        std::snprintf(by, sizeof by, ", reported by %s", offender);
    }
    // The longest text, with a ten-digit count, takes 43 bytes including the terminator.
    char since[48] = "";
    if (count > 1) {
        std::snprintf(since, sizeof since, " (%u errors since the last report)", count);
    }
    const int n =
        std::snprintf(line, size, "pdDrovane: %s:%u unreachable: %s%s%s\n", destination,
                      static_cast<unsigned>(ntohs(error.destination.sin_port)), reason, by, since);
    return static_cast<int>(Bounded_Length(n, size));
}

int Format_Receive_Overflow(char *line, std::size_t size, const sockaddr_in &address,
                            unsigned dropped) {
    char text[INET_ADDRSTRLEN];
    address_text(address, text);
    const int n =
        std::snprintf(line, size,
                      "pdDrovane: kernel dropped %u datagram(s) for UDP %s:%u before they "
                      "were read (receive queue full, no memory or bad checksum)\n",
                      dropped, text, static_cast<unsigned>(ntohs(address.sin_port)));
    return static_cast<int>(Bounded_Length(n, size));
}

// Unsigned subtraction stays right across the wrap: after 4294967290 a reading of 4 gives 10.
// Readings must be passed in the order they were taken, since an older one after a newer one would
// give a huge increase.
unsigned Drop_Counter::Increase(std::uint32_t cumulative) noexcept {
    const std::uint32_t increase = cumulative - last_;
    last_ = cumulative;
    return increase;
}

void Write_Error_Line(const char *line, std::size_t length) {
    Write_Standard_Error(line, length);
}

} // namespace apos_send_failures
