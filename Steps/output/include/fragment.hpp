// Fragmentation of ELI messages into UDP datagrams.
//
// A fragment is a 4-byte header and 0 to PAYLOAD_SIZE bytes of the message:
//   byte 0: bits 0-3 platform id, bits 4-5 part code (BEGIN, MIDDLE, END, BEGIN-END)
//   byte 1: channel id
//   bytes 2-3: counter, big-endian
#pragma once

#include <cstdint>

constexpr int PAYLOAD_SIZE = 65503;
constexpr int FRAGMENT_SIZE = 65507;
constexpr int FRAGMENT_HEADER_SIZE = 4;
static_assert(FRAGMENT_SIZE == PAYLOAD_SIZE + FRAGMENT_HEADER_SIZE);

constexpr unsigned char FRAGMENT_PART_MASK = 0x30;
constexpr unsigned char FRAGMENT_PLID_MASK = 0x0F;
constexpr unsigned char FRAGMENT_BEGIN = 0x00;
constexpr unsigned char FRAGMENT_MIDDLE = 0x10;
constexpr unsigned char FRAGMENT_END = 0x20;
constexpr unsigned char FRAGMENT_BEGIN_END = 0x30;

struct fragmentObj_t {
    unsigned char *fragment;      // whole datagram; made by fragment(), given back by the caller
    std::uint32_t sizeOfFragment; // bytes, header included
};

// The datagrams come from FRAGMENT_POOL_BINS bins of FRAGMENT_SIZE bytes, one message of the
// largest size, made once by Make_Fragment_Pool at start-up: after it fragmenting takes nothing
// from the heap. The senders of the messages take turns (one message out at a time).
constexpr std::uint32_t FRAGMENT_POOL_BINS = 5;

// Makes the bins, once, at start-up, before any message is sent (again: nothing). Ends the
// process like a datagram that cannot be had if their memory cannot be.
void Make_Fragment_Pool();

// Gives a datagram of fragment() back to its bin once it is sent. Until the pool is made (a
// program that never makes it), datagrams come from the heap and this frees them.
void Release_Fragment(unsigned char *datagram);

// Cuts `size` bytes of `message` into datagrams written to fragmentObjs[0..n-1] and returns n:
// 1 when size <= PAYLOAD_SIZE, else ceil(size / PAYLOAD_SIZE). Datagram k carries *counter + k
// (modulo 65536), and *counter then advances by n: the fragments of a message are numbered
// consecutively. The caller guarantees room for n entries and plid <= 15. Ends the process with
// exit status 1 if a datagram cannot be had (every bin out, or the heap refuses), after
// "fragment: cannot allocate N bytes for a datagram, ending\n" on standard output.
std::uint32_t fragment(unsigned char plid, unsigned char chanid, unsigned short *counter,
                       const unsigned char *message, std::uint32_t size,
                       fragmentObj_t *fragmentObjs);

// Advances the 16-bit counter by one; 65535 becomes 0.
void increment_counter(unsigned short *counter);
