#include "posix_apos_binding.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "osl004_apos.hpp"
#include "osl004_apos_exit.hpp"
#include "osl004_apos_print.hpp"
#include "osl004_apos_stdout.hpp"
#include "posix_apos_send_failures.hpp"
#include "posix_apos_source_filter.hpp"

namespace {

constexpr int RECEIVE_VC = 2;
constexpr int PF_MANAGER_VC = 1;
constexpr int MONITORING_VC = 255;
constexpr Time_Type ONESEC{1, 0};

const std::uint32_t BASE_PORT = APOS_BASE_PORT;
int rxSock_PF_Manager = -1;
int txSock = -1;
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
}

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

void posix_apos_binding__Initialise() {
    create_rx_socket(&rxSock_PF_Manager, static_cast<int>(BASE_PORT));
    create_tx_socket();
    setup_tx_addr(&txAddr_PF_Manager, drv_deployment::PF_MANAGER_DESTINATION, APOS_PF_MANAGER_PORT);
    setup_tx_addr(&txAddr_monitoring, drv_deployment::MONITORING_DESTINATION, APOS_MONITORING_PORT);
    setup_signal_handler();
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
        const ssize_t sent =
            sendto(txSock, Msg_Buffer, static_cast<std::size_t>(Msg_Length), 0,
                   reinterpret_cast<const sockaddr *>(destination), sizeof *destination);
        if (sent == -1) {
            const int error = errno;
            apos_print_text("sendto failed\n");
            report_send_failure(*destination, error);
        }
    }
    *Status = Non_Blocking_Message_Sent_OK;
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
        print_drop_report_if_due();
        // With drops pending, wake up in time to print their summary even if nothing else comes.
        const std::int64_t untilReport = senderFilter.Ms_Until_Report();
        if (untilReport > 0) {
            pollfd p{rxSock_PF_Manager, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(untilReport)) == 0) {
                continue;
            }
        }
        sockaddr_in source{};
        socklen_t sourcelen = sizeof source;
        const ssize_t numbytes =
            recvfrom(rxSock_PF_Manager, Msg_Buffer, static_cast<std::size_t>(Msg_Length_Available),
                     0, reinterpret_cast<sockaddr *>(&source), &sourcelen);
        const int err = errno;
        if (numbytes >= 0 && !from_this_host(source, sourcelen)) {
            senderFilter.Count_Drop(ntohl(source.sin_addr.s_addr));
            continue;
        }
        if (numbytes > 0) {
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
