// Reassembly of received fragments into whole ELI messages, one slot per sender (the
// datagram's source address and port, and the fragment header's platform and channel ids).
// Only the ELI receive thread may call it.
#pragma once

#include <cstdint>

// Where a datagram came from, as the receiving socket saw it (any fixed byte order: it is only
// compared).
struct ELI_Sender {
    std::uint32_t address;
    std::uint16_t port;
};

// Bytes that the buffers of all partial (multi-fragment, not yet complete) messages may hold
// together: the budget. An accepted BEGIN that would go over it first discards the partial
// messages that have waited longest since their last accepted fragment, oldest first, one log
// line each. Single-fragment messages do not count against it and are never affected.
//
// The budget is PARTIAL_MESSAGE_BUDGET unless the process has less memory left than that under
// one of two limits, both read once when the platform has started: its address-space limit
// (RLIMIT_AS: the limit less the space mapped then) and the cgroup v2 memory limit of its own
// cgroup or one above it (memory.max less memory.current, as a service manager's MemoryMax=
// sets it). Then the budget is the lower of what the two leave, less PARTIAL_MESSAGE_RESERVE for
// the rest of the process (the message being dispatched, the datagrams sent and received, the
// writer of standard output, the allocator's own), and at least one message of the largest
// size. A flood of BEGINs then costs partial messages, never an allocation the process cannot
// make nor a kill by the kernel's memory limit.
constexpr std::uint32_t PARTIAL_MESSAGE_BUDGET = 16u * 1024u * 1024u;
constexpr std::uint32_t PARTIAL_MESSAGE_RESERVE = 4u * 1024u * 1024u;

// The budget for `addressSpaceLeft` bytes of memory left after start-up (the lower of the two
// limits above), by the rule above.
std::uint32_t Partial_Message_Budget_For(std::uint64_t addressSpaceLeft);

// The buffers come from bins made at start-up, so that reassembly takes nothing from the heap
// after it: the fragments of partial messages, one full payload a bin, as many as the budget
// holds (made with the budget), and two bins of the largest message for the messages handed
// back. Every bin's pages are touched when it is made, so a flood adds nothing to the memory held,
// never more than the budget. Until the budget is set it is one message of the largest size.
//
// Makes the bins for the messages handed back and for the budget as it stands, once, at
// start-up, before the receive thread (again: nothing). A program that does not call it gets
// them at its first datagram.
void Make_Reassembly_Pools();
// Sets the budget, once at start-up, and makes the bins it needs first; kept between one
// message of the largest size and PARTIAL_MESSAGE_BUDGET. A lower budget later keeps the bins.
void Set_Partial_Message_Budget(std::uint32_t bytes);
std::uint32_t Partial_Message_Budget();

// Sets *assembled_message to null and *assembled_message_size to 0, then consumes the datagram
// that `sender` sent. When it completes a message, *assembled_message is a buffer of exactly
// 20 + payloadSize bytes, owned by the caller until it gives it back with
// Release_Assembled_Message. Every rejected fragment is logged with one line (ELI_Report_Refused,
// eli_report.hpp) and dropped; nothing is read past the datagram or written past a buffer.
//
// A message is taken only as its sender built it: its fragments' counters (bytes 2-3) are
// consecutive, modulo 65536, or all equal (a sender that does not number them). Any other
// counter discards the partial message with one line, as does a fragment in the wrong place.
//
// Ends the process with exit status 1 only if a buffer cannot be had (every bin for handed-back
// messages out, or the bins cannot be made), after a line on standard error that says so.
void reassemble(const unsigned char *fragment, std::uint32_t rxMessageSize,
                const ELI_Sender &sender, unsigned char **assembled_message,
                std::uint32_t *assembled_message_size);
// The same for a datagram of an unknown sender (all of them one sender).
void reassemble(const unsigned char *fragment, std::uint32_t rxMessageSize,
                unsigned char **assembled_message, std::uint32_t *assembled_message_size);

// Gives a message handed back by reassemble to its bin. A buffer of no bin (a heap copy made by
// a test or a tool) is freed.
void Release_Assembled_Message(unsigned char *message);
