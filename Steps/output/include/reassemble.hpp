// Reassembly of received fragments into whole ELI messages, one slot per sender
// (platform id x channel id). Only the ELI receive thread may call it.
#pragma once

#include <cstdint>

// Bytes that the buffers of all partial (multi-fragment, not yet complete) messages may hold
// together. An accepted BEGIN that would go over it first discards the partial messages that
// have waited longest since their last accepted fragment, oldest first, one log line each.
// Single-fragment messages do not count against it and are never affected.
constexpr std::uint32_t PARTIAL_MESSAGE_BUDGET = 16u * 1024u * 1024u;

// Sets *assembled_message to null and *assembled_message_size to 0, then consumes the datagram.
// When it completes a message, *assembled_message is a malloc'd buffer of exactly
// 20 + payloadSize bytes, owned by the caller (free() it). Every rejected fragment is logged
// with one line through logGenericContainerLevelMessage and dropped; nothing is read past the
// datagram or written past a slot's buffer. Ends the process with exit status 1 only if a buffer
// of a bounded, checked size cannot be allocated, after a line on standard error that says so.
void reassemble(const unsigned char *fragment, std::uint32_t rxMessageSize,
                unsigned char **assembled_message, std::uint32_t *assembled_message_size);
