// Binding of the virtual channels to IPv4 UDP sockets: VC 2 receives on port 60000 of every
// local address, VC 1 sends to the platform manager (127.0.0.1:60001), VC 255 to the monitoring
// tool (127.0.0.1:60421), all through one send socket. Those are the values of a build that
// chooses none; a deployment chooses its own when it is configured (drv_deployment.hpp). The
// failures of this layer are printed on standard output as single lines.
#pragma once

#include <netinet/in.h>

#include "drv_deployment.hpp"
#include "osl004_apos_exit.hpp"
#include "osl004_apos_types.hpp"

constexpr int APOS_BASE_PORT = drv_deployment::RECEIVE_PORT;          // receive port of VC 2
constexpr int APOS_PF_MANAGER_PORT = drv_deployment::PF_MANAGER_PORT; // destination of VC 1
constexpr int APOS_MONITORING_PORT = drv_deployment::MONITORING_PORT; // destination of VC 255
constexpr int APOS_SOCKET_BUFFER_SIZE = 402042;

// Binds port 60000 (see create_rx_socket: the process ends if it cannot), opens the send socket
// (see create_tx_socket: likewise) and sets the two destinations. Called once, first, on the
// main thread; never blocks. (The timer's signal thread is the start-up's next step, main.cpp.)
void posix_apos_binding__Initialise();
// Opens a UDP socket into *sock with a receive buffer of APOS_SOCKET_BUFFER_SIZE ("failed set
// size for socket\n" if refused, and it goes on) and binds it to portNo on every local address.
// When the bind fails it prints "Bind failed\n", writes the address, the port and the system's
// reason on standard error (posix_apos_send_failures.hpp) and ends the process, once standard
// output is out, with APOS_EXIT_BIND_FAILED.
void create_rx_socket(int *sock, int portNo);
// Opens the one send socket with a send buffer of APOS_SOCKET_BUFFER_SIZE ("failed set size for
// txSock \n" if refused, and it goes on). When no socket can be made it prints "Start-up
// failed: no send socket - errno = %d\n" and ends the process with APOS_EXIT_NOT_UP.
void create_tx_socket();
// portNo on `ip`, a dotted quad or "localhost" (the loopback address, no resolver asked). An
// address that does not parse prints "inet_aton failed\n" and leaves *sockAddr zeroed.
void setup_tx_addr(struct sockaddr_in *sockAddr, const char *ip, int portNo);
// The same for an address the configure already checked and computed (in network byte order,
// drv_deployment.hpp): nothing to parse, nothing to refuse.
void setup_tx_addr(struct sockaddr_in *sockAddr, in_addr_t address, int portNo);
// Sends one datagram on VC 1 or VC 255; any other VC sends nothing. Never blocks: a datagram
// that finds no room in the socket's buffer, or in a queue of this host below it, is dropped,
// and standard error tells it (below), never standard output. Datagrams to the monitoring
// tool that wait to leave this host (a slow link) may hold half the socket's buffer, no more:
// beyond, the next one is dropped likewise, so the platform manager's always find room. A send that
// failed prints "sendto failed\n" and reports the destination and the system's reason on standard
// error, at most once a second per destination with the number of failures
// (posix_apos_send_failures.hpp). What the kernel learnt since about earlier datagrams of
// either destination (its host answered "port unreachable", a router or this host's neighbour
// lookup found no way there: the send socket's error queue) leaves an error pending that the
// next send meets instead of sending: that send reads the queue in full (reported on standard
// error, at most once a second per destination, and to the monitoring tool as a log record,
// never on standard output) and is tried again, as long as the queue held entries (4096 at most
// per send); two tries in a row that fail with nothing queued are a failure of its own.
// *Status is always Non_Blocking_Message_Sent_OK.
void Send_Message_Non_Blocking_POSIX(int vc_id, const void *Msg_Buffer, int Msg_Length,
                                     SMNB_Status_Type *Status);
// Receives one datagram on VC 2 into Msg_Buffer (at most Msg_Length_Available bytes; a longer
// datagram is cut) and writes its length: Blocking_Message_Received_OK. Blocks without limit
// whatever Timeout says. Refused at once: any other VC (Invalid_Receive_Blocking_VC), a negative
// length (Invalid_Receive_Blocking_Length). The sender check: a datagram whose source is not
// this host, the platform manager or an accepted sender of the deployment
// (posix_apos_source_filter.hpp) is dropped and counted, and the receive goes on waiting; the
// drops are summarised at most once a second as "dropped %u datagram(s) from other hosts, last
// from %s\n", on standard output and to the monitoring tool as a log record. A failed or empty
// receive prints "failed to receive message - errno = %d\n" and reports
// Received_Blocking_Timeout; a failed one pauses one second first, an empty one does not.
// Datagrams the kernel dropped on the receive socket (its queue full, or no memory for them)
// are counted from what each received datagram carries and reported on standard error, at most
// once a second with the number since the last report (posix_apos_send_failures.hpp). Every
// datagram taken off the socket, empty ones and other hosts' included, marks the ELI receive
// worker's traffic (Mark_Work_Arrived): an empty datagram is no failed receive to the watchdog.
void Receive_Message_POSIX(int VC_ID, void *Msg_Buffer, int Msg_Length_Available, Time_Type Timeout,
                           int *Msg_Length, RM_Status_Type *Status);
// The source of the datagram that Receive_Message_POSIX handed back last (address and port in
// network order; zero before the first): for the receiving thread, to tell senders apart.
sockaddr_in Last_Received_Source();
