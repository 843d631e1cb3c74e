// Sending ELI messages (fragmented on their virtual channel) and the ELI receive thread.
#pragma once

#include <netinet/in.h>

#include "ECOA.hpp"

// A message is at most this many fragments long (5 x 65503 bytes).
constexpr int pdDrovane_ELI_MAX_FRAGMENTS = 5;
// Fragment counters exist for channels 0 to 254.
constexpr int pdDrovane_ELI_NUM_COUNTERS = 255;

// Creates the send semaphore ("ERROR - creating pdDrovane_Send_ELI_SemaphoreID\n" on failure),
// starts the fragment counters (at Counter_Start) and makes the bins of fragmenting and
// reassembly (Make_Fragment_Pool, Make_Reassembly_Pools). Start-up, before any send and before
// the receive thread.
void pdDrovane_ELI_Support__Initialise();

// Sends a platform message of Num_Bytes bytes (header first; only read, the caller keeps it) to
// protection domain pdID. A PLATFORM_STATUS always goes; any other message only to a domain
// that is up, else it is dropped without a line. A message shorter than its header or longer
// than 5 fragments is refused with one line and nothing is sent. Blocks on the send semaphore
// for the time another thread takes to send one message.
void pdDrovane_ELI_Support__SendPDELIMessage(unsigned char *Message_Buffer, int Num_Bytes,
                                             ECOA__uint32 pdID);
// The same for a service-operation message, routed by the UID in its ID field; goes only while
// this domain is up.
void pdDrovane_ELI_Support__SendELIMessage(unsigned char *Message_Buffer, int Num_Bytes);
// No service operations between platforms: always channel 0, after
// "ELI_Support - couldn't complete UID to VC mapping".
int pdDrovane_ELI_Support__UIDToVC(int uid);

// The receive step: one datagram of `length` bytes as the channel delivered it. A length below 0
// or above FRAGMENT_SIZE is refused without a line; any other datagram goes to reassembly (which
// reports what it refuses), as the datagram of `sender`, and a message it completes to
// pdDrovane_processELIMessage, which gives it back. Returns whether the datagram completed a
// message. Blocks only where dispatch sends a reply (the ELI send semaphore). Called by the receive
// thread for every datagram.
bool pdDrovane_ELI_Support__Receive_Datagram(const unsigned char *datagram, int length,
                                             const sockaddr_in &sender);
// The same for a datagram of an unknown sender.
bool pdDrovane_ELI_Support__Receive_Datagram(const unsigned char *datagram, int length);

// Entry of the "ELI_RX" thread: receives on the channel *(int *)vcID, blocking without limit,
// and hands every datagram received to pdDrovane_ELI_Support__Receive_Datagram; a failed receive
// is skipped (the channel layer has reported it). Never returns.
void *pdDrovane_ELI_Support__ReceiveELIMessage(void *vcID);
