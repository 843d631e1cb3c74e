/*
 * Keeps sent datagrams in a list and feeds receivers from a queue that the test fills. One mutex
 * guards both and the receive-call count, and one condition variable announces every change to
 * them, so a test thread and the threads under test can wait for each other without polling.
 */
#include "doubles/recording_channel.hpp"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "osl004_apos.hpp"
#include "osl004_apos_print.hpp"
#include "posix_apos_binding.hpp"

namespace {
std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<recording_channel::Datagram> g_sent;
std::deque<std::vector<unsigned char>> g_to_receive;
std::size_t g_receive_calls = 0;
} // namespace

namespace recording_channel {
std::vector<Datagram> sent() {
    std::lock_guard lock(g_mutex);
    return g_sent;
}
std::vector<Datagram> sent_on(int vc) {
    std::vector<Datagram> out;
    for (auto &d : sent()) {
        if (d.vc == vc) {
            out.push_back(d);
        }
    }
    return out;
}
// Empties only the sends: queued datagrams and the receive-call count stay, so wait_for_sends
// counts from here but wait_for_receive_calls does not.
void clear() {
    std::lock_guard lock(g_mutex);
    g_sent.clear();
}
bool wait_for_sends(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(g_mutex);
    return g_changed.wait_for(lock, limit, [n] { return g_sent.size() >= n; });
}
bool wait_for_receive_calls(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(g_mutex);
    return g_changed.wait_for(lock, limit, [n] { return g_receive_calls >= n; });
}
void push_receive(std::vector<unsigned char> datagram) {
    {
        std::lock_guard lock(g_mutex);
        g_to_receive.push_back(std::move(datagram));
    }
    // Test waiters and receivers share g_changed, so notify_one could wake a thread whose
    // condition is still false and leave the right one asleep.
    g_changed.notify_all();
}
} // namespace recording_channel

void Send_Message_Non_Blocking(int VC_ID, const void *Msg_Buffer, int Msg_Length,
                               SMNB_Status_Type *Status) {
    const auto *bytes = static_cast<const unsigned char *>(Msg_Buffer);
    {
        std::lock_guard lock(g_mutex);
        // The bytes are copied, so the caller may reuse its buffer at once.
        g_sent.push_back({VC_ID, std::vector<unsigned char>(bytes, bytes + Msg_Length)});
    }
    g_changed.notify_all();
    *Status = Non_Blocking_Message_Sent_OK;
}

void Receive_Message(int VC_ID, void *Msg_Buffer, int Msg_Length_Available, Time_Type,
                     int *Msg_Length, RM_Status_Type *Status) {
    if (VC_ID != 2) {
        *Status = Invalid_Receive_Blocking_VC;
        return;
    }
    std::unique_lock lock(g_mutex);
    // Counted before blocking, so a test can see that a receiver has come back for more while the
    // queue is still empty.
    ++g_receive_calls;
    g_changed.notify_all();
    // The timeout argument is ignored: only a pushed datagram ends this wait.
    g_changed.wait(lock, [] { return !g_to_receive.empty(); });
    auto datagram = std::move(g_to_receive.front());
    g_to_receive.pop_front();
    lock.unlock();
    if (datagram.empty()) {
        *Status = Received_Blocking_Timeout;
        return;
    }
    // A datagram longer than the buffer is cut: 100 bytes into a buffer of 64 give a length of 64,
    // and the rest is dropped.
    const auto n =
        std::min<std::size_t>(datagram.size(), static_cast<std::size_t>(Msg_Length_Available));
    std::memcpy(Msg_Buffer, datagram.data(), n);
    *Msg_Length = static_cast<int>(n);
    *Status = Blocking_Message_Received_OK;
}

void Send_Message(int, const void *, int, Time_Type, SM_Status_Type *) {
    apos_print_not_implemented_line();
}
void Receive_Message_Non_Blocking(int, void *, int, int *, RMNB_Status_Type *) {
    apos_print_not_implemented_line();
}
void Wait_On_Multi_Channel(const std::uint16_t *, int, Time_Type, VC_Set_Type *,
                           WOMC_Status_Type *) {
    apos_print_not_implemented_line();
}

// Every datagram handed out comes from one sender, as the binding would tell it.
sockaddr_in Last_Received_Source() {
    return sockaddr_in{};
}
