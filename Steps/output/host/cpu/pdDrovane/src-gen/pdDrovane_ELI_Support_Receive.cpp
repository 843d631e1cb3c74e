#include <pthread.h>

#include <array>
#include <cstdint>

#include "fragment.hpp"
#include "osl004_apos.hpp"
#include "osl004_apos_liveness.hpp"
#include "pdDrovane_ELI_In.hpp"
#include "pdDrovane_ELI_Support.hpp"
#include "posix_apos_binding.hpp"
#include "reassemble.hpp"

bool pdDrovane_ELI_Support__Receive_Datagram(const unsigned char *datagram, int length) {
    return pdDrovane_ELI_Support__Receive_Datagram(datagram, length, sockaddr_in{});
}

bool pdDrovane_ELI_Support__Receive_Datagram(const unsigned char *datagram, int length,
                                             const sockaddr_in &sender) {
    if (length < 0 || length > FRAGMENT_SIZE) {
        return false;
    }
    unsigned char *assembled_message = nullptr;
    std::uint32_t assembled_message_size = 0;
    reassemble(datagram, static_cast<std::uint32_t>(length),
               ELI_Sender{sender.sin_addr.s_addr, sender.sin_port}, &assembled_message,
               &assembled_message_size);
    if (assembled_message == nullptr) {
        return false;
    }
    pdDrovane_processELIMessage(assembled_message, assembled_message_size);
    return true;
}

void *pdDrovane_ELI_Support__ReceiveELIMessage(void *vcID) {
    pthread_setname_np(pthread_self(), "ELI_RX");

    const int VC_ID = *static_cast<const int *>(vcID);
    Time_Type Timeout = INFINITE_TIMEOUT;
    // On the thread's own 2000000-byte stack: one datagram of the largest fragment size.
    std::array<unsigned char, FRAGMENT_SIZE> Rx_Message{};
    for (;;) {
        int Msg_Len_Avail = 0;
        RM_Status_Type RM_Status{};
        Receive_Message(VC_ID, Rx_Message.data(), static_cast<int>(Rx_Message.size()), Timeout,
                        &Msg_Len_Avail, &RM_Status);
        // The channel layer has already reported the failure and paused. A receive that fails
        // at every call is no progress, however quickly it returns.
        if (RM_Status != Blocking_Message_Received_OK) {
            Mark_Work_Failed(Liveness_Worker_ELI_Receive);
            continue;
        }
        // One datagram is one unit of work, its replies included; the wait above is not.
        Mark_Work_Started(Liveness_Worker_ELI_Receive);
        pdDrovane_ELI_Support__Receive_Datagram(Rx_Message.data(), Msg_Len_Avail,
                                                Last_Received_Source());
        Mark_Work_Done(Liveness_Worker_ELI_Receive);
    }
}
