#include "posix_apos_binding.hpp"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "bounded_format.hpp"
#include "osl004_apos.hpp"
#include "osl004_apos_exit.hpp"
#include "osl004_apos_liveness.hpp"
#include "osl004_apos_print.hpp"
#include "osl004_apos_stdout.hpp"
#include "posix_apos_send_failures.hpp"
#include "posix_apos_source_filter.hpp"

namespace {

constexpr int RECEIVE_VC = 2;
constexpr int PF_MANAGER_VC = 1;
constexpr int MONITORING_VC = 255;
constexpr Time_Type ONESEC{1, 0};
// Entries a send takes off the send socket's error queue, at most, over all its tries: far more
// than the queue holds (its room is the socket's receive buffer), and more than the datagrams a
// failed neighbour lookup returns at once, each with its own error, so that only a flood of
// errors that outpaces their reading exhausts it.
constexpr int MAX_PEER_ERRORS_PER_SEND = 4096;

const std::uint32_t BASE_PORT = APOS_BASE_PORT;
int rxSock_PF_Manager = -1;
int txSock = -1;
// Bytes of the send socket's buffer that datagrams not yet sent may hold before one to the
// monitoring tool is dropped: half of it, so that a slow link to the monitoring tool, whose
// datagrams wait in a queue of this host holding the buffer, never leaves the platform
// manager's without room. Set when the socket is made.
int monitoringRoom = 0;
sockaddr_in txAddr_PF_Manager{};
sockaddr_in txAddr_monitoring{};

static_assert(sizeof(sockaddr_in) == 16);

// Only the ELI receive thread reads VC 2, so the filter has one user.
apos_source_filter::Sender_Filter senderFilter(apos_source_filter::Read_Interface_Addresses,
                                               apos_source_filter::Monotonic_Now_Ms,
                                               drv_deployment::ACCEPTED_SENDERS);

// Sends run on several threads; each destination has its own report, so a monitoring tool
// that cannot be reached does not hide the platform manager's failures behind its own.
apos_send_failures::Failure_Report pfManagerFailures(apos_source_filter::Monotonic_Now_Ms);
apos_send_failures::Failure_Report monitoringFailures(apos_source_filter::Monotonic_Now_Ms);

// Answers of the peers' hosts and of routers, per destination like the failed sends.
apos_send_failures::Failure_Report pfManagerUnreachable(apos_source_filter::Monotonic_Now_Ms);
apos_send_failures::Failure_Report monitoringUnreachable(apos_source_filter::Monotonic_Now_Ms);

// Only the ELI receive thread reads VC 2, so the drop count has one user.
apos_send_failures::Drop_Counter receiveDrops;
apos_send_failures::Failure_Report receiveOverflow(apos_source_filter::Monotonic_Now_Ms);

// The reports of a send's peer errors that came due while it was tried, made once it is done,
// so that their log records follow its datagram as they always did: one per destination (a
// second one due within the same send, were its tries to last an interval, adds its count).
struct Due_Reports {
    apos_send_failures::Peer_Error error[2];
    unsigned count[2];
};

int send_datagram(const sockaddr_in &destination, const void *bytes, std::size_t length,
                  Due_Reports *due);
void make_reports(const Due_Reports &due);

// A log record for the monitoring tool alone, in the container format of this domain's records
// ("$4_pdDrovane~Level1/SECONDS NANOSECONDS:TEXT"): what the binding reports on standard error
// or standard output about other hosts and unreachable peers, so that an operator watching
// from another host learns of it too. Standard output does not get it. Its send's failures are
// counted with the monitoring tool's.
void send_monitoring_record(const char *text) {
    Time_Type now{};
    Time_Status_Type status{};
    Get_Absolute_Local_Time(&now, &status);
    char record[256];
    const int n =
        std::snprintf(record, sizeof record, "$4_pdDrovane~Level1/%d %d:%s",
                      static_cast<int>(now.Seconds), static_cast<int>(now.Nanoseconds), text);
    const std::size_t length = Bounded_Length(n, sizeof record);
    if (length == 0) {
        return;
    }
    Due_Reports due{};
    if (send_datagram(txAddr_monitoring, record, length, &due) != 0) {
        static_cast<void>(monitoringFailures.Count_Failure());
    }
    make_reports(due);
}

// The text of a standard error line without the program's name.
const char *without_program_name(const char *line) {
    constexpr char NAME[] = "pdDrovane: ";
    return std::strncmp(line, NAME, sizeof NAME - 1) == 0 ? line + sizeof NAME - 1 : line;
}

bool same_destination(const sockaddr_in &a, const sockaddr_in &b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Counts an error into its destination's report; one that came due is kept in *due.
void count_peer_error(const apos_send_failures::Peer_Error &error, Due_Reports *due) {
    apos_send_failures::Failure_Report *report = nullptr;
    int slot = 0;
    if (same_destination(error.destination, txAddr_PF_Manager)) {
        report = &pfManagerUnreachable;
    } else if (same_destination(error.destination, txAddr_monitoring)) {
        report = &monitoringUnreachable;
        slot = 1;
    } else {
        return;
    }
    const unsigned count = report->Count_Failure();
    if (count != 0) {
        due->error[slot] = error;
        due->count[slot] += count;
    }
}

// Writes the reports due on standard error and sends each to the monitoring tool. That send
// may meet errors and make reports of its own; a report made is not due again within its
// interval, so that this nests two deep at most.
void make_reports(const Due_Reports &due) {
    for (int slot = 0; slot < 2; ++slot) {
        if (due.count[slot] == 0) {
            continue;
        }
        char line[200];
        const int n = apos_send_failures::Format_Peer_Error(line, sizeof line, due.error[slot],
                                                            due.count[slot]);
        apos_send_failures::Write_Error_Line(line, static_cast<std::size_t>(n));
        send_monitoring_record(without_program_name(line));
    }
}

// A message for recvmsg: the sender's (or the destination's) address, one buffer, and room for
// control messages.
msghdr message_for(sockaddr_in *address, iovec *iov, void *control, std::size_t controlSize) {
    msghdr message{};
    message.msg_name = address;
    message.msg_namelen = sizeof *address;
    message.msg_iov = iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = controlSize;
    return message;
}

// Takes what the kernel queued on the send socket about datagrams it could not deliver, at most
// `limit` entries, without waiting, and counts it into the reports (those due into *due).
// Emptying the queue also clears the error it left pending. Returns the number of entries an
// ICMP message brought (each set an error pending as it came). Called by a send that met an
// error, on whichever thread sends; a send that met none leaves the queue alone, which then
// holds nothing new.
int read_peer_errors(int limit, Due_Reports *due) {
    int read = 0;
    for (int i = 0; i < limit; ++i) {
        sockaddr_in destination{};
        unsigned char data[1];
        iovec iov{data, sizeof data};
        alignas(cmsghdr) unsigned char
            control[CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in))];
        msghdr message = message_for(&destination, &iov, control, sizeof control);
        if (recvmsg(txSock, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            break;
        }
        apos_send_failures::Peer_Error error{};
        if (apos_send_failures::Read_Peer_Error(message, &error)) {
            ++read;
            count_peer_error(error, due);
        }
    }
    return read;
}

// One sendto without waiting: 0 or its error.
int send_once(const sockaddr_in &destination, const void *bytes, std::size_t length) {
    const ssize_t sent = apos_send_failures::Send_Datagram(
        txSock, bytes, static_cast<std::uint32_t>(length), destination);
    return sent == -1 ? errno : 0;
}

// The first try of a datagram without waiting: a full send buffer drops it (EAGAIN), like a full
// queue of this host (ENOBUFS); so does one to the monitoring tool while the datagrams not yet sent
// hold monitoringRoom or more (dropped before any send is tried). Returns 0 or the error.
int try_send(const sockaddr_in &destination, const void *bytes, std::size_t length) {
    int queued = 0;
    if (&destination == &txAddr_monitoring && ioctl(txSock, SIOCOUTQ, &queued) == 0 &&
        queued >= monitoringRoom) {
        return EAGAIN;
    }
    return send_once(destination, bytes, length);
}

// After a try that failed with `error`, which an error of a peer may have left pending: with
// IP_RECVERR an ICMP error about an earlier datagram, or this host's failed neighbour lookup for
// one, queues an entry on the error queue and leaves an error pending; the next send returns it
// instead of sending, and takes it off the socket. The queue is read and the send tried again
// while the queue held entries: a failed lookup's errors come by the hundred, each setting the
// error again, however fast the tries. A failure of the send's own queues nothing; nor does an
// error whose entry found no room (a full receive buffer, which the queue shares), and that one
// is met once: two tries in a row that fail with nothing queued are the send's own failure.
// Returns 0 or that error, or the last error met once the reading's bound is spent. The reports
// of the errors read that are due come into *due, for the caller to make (make_reports).
int send_after_peer_errors(const sockaddr_in &destination, const void *bytes, std::size_t length,
                           int error, Due_Reports *due) {
    int left = MAX_PEER_ERRORS_PER_SEND;
    bool nothingQueuedBefore = false;
    for (;;) {
        const int read = read_peer_errors(left, due);
        left -= read;
        if (read == 0 && (nothingQueuedBefore || left == 0)) {
            return error;
        }
        nothingQueuedBefore = read == 0;
        error = send_once(destination, bytes, length);
        if (error == 0 || !apos_send_failures::May_Be_Pending_Peer_Error(error)) {
            return error;
        }
    }
}

// Sends one datagram without waiting (try_send), reading the error queue only after a try that
// met an error a peer may have left (send_after_peer_errors).
int send_datagram(const sockaddr_in &destination, const void *bytes, std::size_t length,
                  Due_Reports *due) {
    const int error = try_send(destination, bytes, length);
    if (error == 0 || !apos_send_failures::May_Be_Pending_Peer_Error(error)) {
        return error;
    }
    return send_after_peer_errors(destination, bytes, length, error, due);
}

// The receive socket's drops, from the count its datagram carries (none: none dropped yet);
// `dropped` 0 reports what is pending once it is due.
void report_receive_overflow(unsigned dropped) {
    const unsigned count = receiveOverflow.Count_Failures(dropped);
    if (count == 0) {
        return;
    }
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(rxSock_PF_Manager, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        address = sockaddr_in{};
    }
    char line[160];
    const int n = apos_send_failures::Format_Receive_Overflow(line, sizeof line, address, count);
    apos_send_failures::Write_Error_Line(line, static_cast<std::size_t>(n));
}

unsigned dropped_since_last(const msghdr &message) {
    for (const cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr *>(&message), const_cast<cmsghdr *>(c))) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
            c->cmsg_len >= CMSG_LEN(sizeof(std::uint32_t))) {
            std::uint32_t cumulative = 0;
            std::memcpy(&cumulative, CMSG_DATA(c), sizeof cumulative);
            return receiveDrops.Increase(cumulative);
        }
    }
    return 0;
}

// Waits for one datagram: what recvmsg returns, with errno set as it sets it. The program cancels
// none of its threads (each ends with the process, or by Exit_Thread), so the call goes to the
// kernel without the C library's cancellation point around it.
ssize_t receive_datagram(int sock, msghdr *message) {
    return syscall(SYS_recvmsg, sock, message, 0);
}

// The earlier of two waits in milliseconds, where -1 is none.
std::int64_t earlier(std::int64_t a, std::int64_t b) {
    if (a < 0) {
        return b;
    }
    return b < 0 ? a : std::min(a, b);
}

// Chooses the report by the address of `destination`, not its contents, so callers must pass the
// file-level objects themselves: a copy of the platform manager's address would be counted as
// monitoring. A count of 0 means no line is to be written for this failure.
void report_send_failure(const sockaddr_in &destination, int error) {
    auto &report = &destination == &txAddr_PF_Manager ? pfManagerFailures : monitoringFailures;
    const unsigned count = report.Count_Failure();
    if (count == 0) {
        return;
    }
    char line[160];
    const int n =
        apos_send_failures::Format_Send_Failure(line, sizeof line, destination, error, count);
    apos_send_failures::Write_Error_Line(line, static_cast<std::size_t>(n));
}

void print_drop_report_if_due() {
    char line[128];
    if (senderFilter.Take_Report(line, sizeof line) > 0) {
        apos_print_text(line);
        send_monitoring_record(line);
    }
}

bool from_this_host(const sockaddr_in &source, socklen_t sourcelen) {
    if (sourcelen < static_cast<socklen_t>(sizeof source) || source.sin_family != AF_INET) {
        return false;
    }
    return senderFilter.Is_Accepted(ntohl(source.sin_addr.s_addr));
}

} // namespace

void create_rx_socket(int *sock, int portNo) {
    int Size = APOS_SOCKET_BUFFER_SIZE;
    *sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const int socketError = errno;
    if (setsockopt(*sock, SOL_SOCKET, SO_RCVBUF, &Size, sizeof Size) < 0) {
        apos_print_text("failed set size for socket\n");
    }
    // Each datagram then carries the number the kernel dropped for a full queue. Without it
    // nothing is reported, which is all a refusal could change.
    const int on = 1;
    static_cast<void>(setsockopt(*sock, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(portNo));
    if (bind(*sock, reinterpret_cast<const sockaddr *>(&address), sizeof address) == -1) {
        const bool noSocket = *sock < 0;
        const int error = noSocket ? socketError : errno;
        apos_print_text("Bind failed\n");
        char line[160];
        const int n =
            apos_send_failures::Format_Bind_Failure(line, sizeof line, address, error, noSocket);
        apos_send_failures::Write_Error_Line(line, static_cast<std::size_t>(n));
        End_Process(APOS_EXIT_BIND_FAILED);
    }
}

void create_tx_socket() {
    int Size = APOS_SOCKET_BUFFER_SIZE;
    txSock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (txSock < 0) {
        // A domain that can send nothing would hold port 60000 and answer nobody.
        Print_Standard_Output("Start-up failed: no send socket - errno = %d\n", errno);
        End_Process(APOS_EXIT_NOT_UP);
    }
    if (setsockopt(txSock, SOL_SOCKET, SO_SNDBUF, &Size, sizeof Size) < 0) {
        apos_print_text("failed set size for txSock \n");
    }
    int granted = 0;
    socklen_t grantedLength = sizeof granted;
    monitoringRoom = getsockopt(txSock, SOL_SOCKET, SO_SNDBUF, &granted, &grantedLength) == 0
                         ? granted / 2
                         : std::numeric_limits<int>::max();
    // An unconnected socket hears of "port unreachable" and "no route" answers only when it
    // asks; they then come on its error queue (read_peer_errors).
    const int on = 1;
    static_cast<void>(setsockopt(txSock, SOL_IP, IP_RECVERR, &on, sizeof on));
}

// The port is written last, so a failed parse leaves family, address and port all 0. inet_aton
// already stores network byte order; the loopback constant is in host order and needs htonl.
void setup_tx_addr(struct sockaddr_in *sockAddr, const char *ip, int portNo) {
    std::memset(sockAddr, 0, sizeof *sockAddr);
    sockAddr->sin_family = AF_INET;
    // "localhost" is this host's loopback address by definition; no resolver is consulted.
    if (std::strcmp(ip, "localhost") == 0) {
        sockAddr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if (inet_aton(ip, &sockAddr->sin_addr) == 0) {
        apos_print_text("inet_aton failed\n");
        std::memset(sockAddr, 0, sizeof *sockAddr);
        return;
    }
    sockAddr->sin_port = htons(static_cast<std::uint16_t>(portNo));
}

void setup_tx_addr(struct sockaddr_in *sockAddr, in_addr_t address, int portNo) {
    std::memset(sockAddr, 0, sizeof *sockAddr);
    sockAddr->sin_family = AF_INET;
    sockAddr->sin_addr.s_addr = address;
    sockAddr->sin_port = htons(static_cast<std::uint16_t>(portNo));
}

void posix_apos_binding__Initialise() {
    create_rx_socket(&rxSock_PF_Manager, static_cast<int>(BASE_PORT));
    create_tx_socket();
    setup_tx_addr(&txAddr_PF_Manager, drv_deployment::PF_MANAGER_IN_ADDR, APOS_PF_MANAGER_PORT);
    setup_tx_addr(&txAddr_monitoring, drv_deployment::MONITORING_IN_ADDR, APOS_MONITORING_PORT);
}

void Send_Message_Non_Blocking_POSIX(int vc_id, const void *Msg_Buffer, int Msg_Length,
                                     SMNB_Status_Type *Status) {
    const sockaddr_in *destination = nullptr;
    if (vc_id == PF_MANAGER_VC) {
        destination = &txAddr_PF_Manager;
    } else if (vc_id == MONITORING_VC) {
        destination = &txAddr_monitoring;
    }
    if (destination != nullptr) {
        const auto length = static_cast<std::size_t>(Msg_Length);
        int error = try_send(*destination, Msg_Buffer, length);
        // A datagram sent (the usual case) has nothing to read or report.
        if (error == 0) {
            *Status = Non_Blocking_Message_Sent_OK;
            return;
        }
        if (apos_send_failures::May_Be_Pending_Peer_Error(error)) {
            Due_Reports due{};
            error = send_after_peer_errors(*destination, Msg_Buffer, length, error, &due);
            make_reports(due);
        }
        // A datagram dropped by this host for want of room, in the socket's buffer (EAGAIN) or
        // in a queue below it (a full device queue, a traffic limit: ENOBUFS), counts as sent
        // to a blocking socket without IP_RECVERR: it stays off standard output as it always
        // was, and standard error tells it.
        if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) {
            report_send_failure(*destination, error);
        } else if (error != 0) {
            apos_print_text("sendto failed\n");
            report_send_failure(*destination, error);
        }
    }
    *Status = Non_Blocking_Message_Sent_OK;
}

namespace {
// Written and read by the receiving thread only.
sockaddr_in lastSource{};
} // namespace

sockaddr_in Last_Received_Source() {
    return lastSource;
}

void Receive_Message_POSIX(int VC_ID, void *Msg_Buffer, int Msg_Length_Available,
                           Time_Type /*Timeout*/, int *Msg_Length, RM_Status_Type *Status) {
    if (VC_ID != RECEIVE_VC) {
        *Status = Invalid_Receive_Blocking_VC;
        return;
    }
    if (Msg_Length_Available < 0) {
        *Status = Invalid_Receive_Blocking_Length;
        return;
    }
    for (;;) {
        // Nothing pending (the usual case): no report can be due and no wake-up is wanted.
        if (senderFilter.Drops_Pending() || receiveOverflow.Failures_Pending()) {
            print_drop_report_if_due();
            report_receive_overflow(0);
            // With drops pending, wake up in time to print their summary even if nothing else
            // comes.
            const std::int64_t untilReport =
                earlier(senderFilter.Ms_Until_Report(), receiveOverflow.Ms_Until_Due());
            if (untilReport >= 0) {
                pollfd p{rxSock_PF_Manager, POLLIN, 0};
                if (poll(&p, 1, static_cast<int>(untilReport)) == 0) {
                    continue;
                }
            }
        }
        sockaddr_in source{};
        iovec iov{Msg_Buffer, static_cast<std::size_t>(Msg_Length_Available)};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(std::uint32_t))];
        msghdr message = message_for(&source, &iov, control, sizeof control);
        const ssize_t numbytes = receive_datagram(rxSock_PF_Manager, &message);
        const int err = errno;
        const socklen_t sourcelen = message.msg_namelen;
        if (numbytes >= 0) {
            // Any datagram, empty or another host's, is traffic: the receive works.
            Mark_Work_Arrived(Liveness_Worker_ELI_Receive);
            // The kernel adds the drop count only once it is not zero; without a control
            // message, and with nothing pending, there is nothing to count or report.
            if (message.msg_controllen != 0 || receiveOverflow.Failures_Pending()) {
                report_receive_overflow(dropped_since_last(message));
            }
        }
        if (numbytes >= 0 && !from_this_host(source, sourcelen)) {
            senderFilter.Count_Drop(ntohl(source.sin_addr.s_addr));
            continue;
        }
        if (numbytes > 0) {
            lastSource = source;
            *Msg_Length = static_cast<int>(numbytes);
            *Status = Blocking_Message_Received_OK;
            return;
        }
        *Status = Received_Blocking_Timeout;
        Print_Standard_Output("failed to receive message - errno = %d\n", err);
        // An empty datagram is no fault of the socket: pausing on it would let any local sender
        // deafen the domain for a second per datagram.
        if (numbytes == 0) {
            return;
        }
        Time_Type pause = ONESEC;
        Sleep_Status_Type sleepStatus = Sleep_Call_OK;
        Sleep(&pause, &sleepStatus);
        return;
    }
}
