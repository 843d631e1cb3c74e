// Binding of the virtual channels to IPv4 UDP sockets on this host.
#pragma once

#include <netinet/in.h>

#include "osl004_apos_types.hpp"

constexpr int APOS_BASE_PORT = 60000;       // receive port of VC 2
constexpr int APOS_PF_MANAGER_PORT = 60001; // destination of VC 1
constexpr int APOS_MONITORING_PORT = 60421; // destination of VC 255
constexpr int APOS_SOCKET_BUFFER_SIZE = 402042;

// Exit statuses of a start-up that cannot go on, for the supervisor: the receive port is taken
// (or no receive socket could be made), or the domain could not send or receive at all.
constexpr int APOS_EXIT_BIND_FAILED = 2;
constexpr int APOS_EXIT_NOT_UP = 3;

// Binds port 60000 (prints "Bind failed" and exits with APOS_EXIT_BIND_FAILED if it cannot),
// opens the send socket (prints "Start-up failed: no send socket - errno = %d\n" and exits with
// APOS_EXIT_NOT_UP if it cannot), sets the two destinations, then calls setup_signal_handler().
// Called once, first.
void posix_apos_binding__Initialise();
void create_rx_socket(int *sock, int portNo);
void create_tx_socket();
void setup_tx_addr(struct sockaddr_in *sockAddr, const char *ip, int portNo);
void Send_Message_Non_Blocking_POSIX(int vc_id, const void *Msg_Buffer, int Msg_Length,
                                     SMNB_Status_Type *Status);
void Receive_Message_POSIX(int VC_ID, void *Msg_Buffer, int Msg_Length_Available, Time_Type Timeout,
                           int *Msg_Length, RM_Status_Type *Status);
