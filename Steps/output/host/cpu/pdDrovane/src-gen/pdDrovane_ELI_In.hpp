// Dispatch of complete ELI messages received from the platform manager.
#pragma once

#include "ECOA.hpp"
#include "ELI_Message.hpp"

// Takes ownership of `message` (a buffer of messageSize bytes from reassembly) and always gives
// it back (Release_Assembled_Message).
// The message is read only while this domain is up. Nothing in it is trusted: a message shorter
// than its 20-byte header, or whose payloadSize claims more bytes than messageSize holds, is
// dropped without a line. Domain 1 goes to pdDrovane_processServiceOpELI, domain 2 to
// pdDrovane_processPDELI; any other domain is ignored. Never blocks except for the ELI send
// semaphore when a reply is sent.
void pdDrovane_processELIMessage(unsigned char *message, ECOA__uint32 messageSize);

// `header` is the header already converted to host order (its payloadSize checked against the
// received length); `payload_ptr` points at its payloadSize payload bytes. IDs 1 and 4 need a
// 4-byte payload word and are dropped without a line when payloadSize is below 4.
//   1 PLATFORM_STATUS          sets the sender's availability to the status word
//   2 PLATFORM_STATUS_REQUEST  answers the sender with this domain's PLATFORM_STATUS
//   3 UNKNOWN_OPERATION        "ELI_In received UNKNOWN_OPERATION error"
//   4 VERSIONED_DATA_PULL      nothing to send back: this assembly has no versioned data
//   other                      "ELI_In received an unhandled message type"
void pdDrovane_processPDELI(unsigned char *payload_ptr, ELIHeader *header);

// This assembly has no service operations between platforms: accepted and dropped.
void pdDrovane_processServiceOpELI(unsigned char *payload_ptr, ELIHeader *header);
