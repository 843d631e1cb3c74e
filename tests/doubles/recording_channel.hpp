// A channel layer that records instead of sending: replaces drv_apos_vc. Every
// Send_Message_Non_Blocking is recorded (VC and bytes) and reports Non_Blocking_Message_Sent_OK.
// Receive_Message hands out the datagrams queued with push_receive, blocking until one is there.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace recording_channel {

struct Datagram {
    int vc;
    std::vector<unsigned char> bytes;
};

std::vector<Datagram> sent();          // a copy of every send so far, in order
std::vector<Datagram> sent_on(int vc); // the sends on one VC
void clear();
// Waits until at least n sends have been recorded, at most `limit`; true if they were.
bool wait_for_sends(std::size_t n, std::chrono::milliseconds limit);
// An empty datagram is handed out as a failed receive (Received_Blocking_Timeout).
void push_receive(std::vector<unsigned char> datagram);
// Waits until Receive_Message has been called at least n times, at most `limit`: the caller
// then has dealt with every datagram handed out before the n-th call.
bool wait_for_receive_calls(std::size_t n, std::chrono::milliseconds limit);

} // namespace recording_channel
