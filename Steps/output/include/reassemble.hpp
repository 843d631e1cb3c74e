// Reassembly of received fragments into whole ELI messages, one slot per sender
// (platform id x channel id). Only the ELI receive thread may call it.
#pragma once

#include <cstdint>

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
// Sets the budget, once at start-up; kept between one message of the largest size and
// PARTIAL_MESSAGE_BUDGET.
void Set_Partial_Message_Budget(std::uint32_t bytes);
std::uint32_t Partial_Message_Budget();

// Sets *assembled_message to null and *assembled_message_size to 0, then consumes the datagram.
// When it completes a message, *assembled_message is a malloc'd buffer of exactly
// 20 + payloadSize bytes, owned by the caller (free() it). Every rejected fragment is logged
// with one line through logGenericContainerLevelMessage and dropped; nothing is read past the
// datagram or written past a slot's buffer. Ends the process with exit status 1
// (End_Process) only if a buffer of a bounded, checked size cannot be allocated, after a line
// on standard error that says so.
void reassemble(const unsigned char *fragment, std::uint32_t rxMessageSize,
                unsigned char **assembled_message, std::uint32_t *assembled_message_size);
