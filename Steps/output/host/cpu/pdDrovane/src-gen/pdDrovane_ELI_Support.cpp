/*
 * Checks outgoing ELI messages, cuts them into datagrams and sends these on a virtual channel.
 * Both public send calls test length, platform status and channel before they meet in
 * send_fragments, which does its work under one semaphore. That semaphore guards the per-channel
 * fragment counters shared by all sending threads. Initialise has to come first, since it creates
 * the semaphore and the buffer pools.
 */
#include "pdDrovane_ELI_Support.hpp"

#include <array>
#include <cstdio>

#include "ELI_Message.hpp"
#include "byte_order.hpp"
#include "counter_start.hpp"
#include "fragment.hpp"
#include "osl004_apos.hpp"
#include "pdDrovane_ELI_Report.hpp"
#include "pdDrovane_PD_Manager.hpp"
#include "pdDrovane_VC_IDS.hpp"
#include "pdDrovane_ecoaLog.hpp"
#include "reassemble.hpp"

namespace {
constexpr unsigned char THIS_PLATFORM_ID = 1;
constexpr unsigned char ELI_CHANNEL_ID = 1;
constexpr long MAX_MESSAGE_BYTES = static_cast<long>(pdDrovane_ELI_MAX_FRAGMENTS) * PAYLOAD_SIZE;
static_assert(MAX_MESSAGE_BYTES == 327515);

int pdDrovane_Send_ELI_SemaphoreID = -1;
// Written only while the send semaphore is held.
std::array<unsigned short, pdDrovane_ELI_NUM_COUNTERS> count{};

// The fragment list has room for five fragments: a longer message is refused before anything
// is fragmented, as is one too short to hold the header it is routed by.
bool length_acceptable(int Num_Bytes) {
    // The cast keeps the comparison signed, so a negative length counts as too short. With the
    // 20-byte header, 19 is refused and 20 accepted; 327515 is the last length accepted at the
    // upper end.
    if (Num_Bytes < static_cast<int>(ELI_HEADER_SIZE) || Num_Bytes > MAX_MESSAGE_BYTES) {
        logContainerLevelNumber("ERROR - PD pdDrovane refused to send message of %d bytes\n",
                                Num_Bytes);
        return false;
    }
    return true;
}

// Counters exist for channels 0 to 254 only.
bool channel_acceptable(int VC_ID) {
    // VC_ID indexes `count` without a further check, so this test has to come before
    // send_fragments: 254 passes, 255 does not.
    if (VC_ID < 0 || VC_ID >= pdDrovane_ELI_NUM_COUNTERS) {
        logContainerLevelNumber("ERROR - PD pdDrovane has no fragment counter for channel %d\n",
                                VC_ID);
        return false;
    }
    return true;
}

// Sends one datagram of fragment() and gives it back to its bin.
void send_fragment(const fragmentObj_t &datagram, int VC_ID) {
    SMNB_Status_Type SMNB_Status{};
    Send_Message_Non_Blocking(VC_ID, datagram.fragment, static_cast<int>(datagram.sizeOfFragment),
                              &SMNB_Status);
    if (SMNB_Status != Non_Blocking_Message_Sent_OK) {
        // A failed send is logged and not repeated; the message's remaining fragments are still
        // sent.
        logContainerLevelNumber("ERROR - PD pdDrovane failed to send message %d\n",
                                static_cast<int>(SMNB_Status));
    }
    Release_Fragment(datagram.fragment);
}

// Expects a length and a channel already checked. The semaphore is held from the first use of the
// counter to the last datagram, so that two threads cannot mix their fragments or update a counter
// at the same time.
void send_fragments(unsigned char *Message_Buffer, int Num_Bytes, int VC_ID) {
    Time_Type WFS_Timeout = INFINITE_TIMEOUT;
    Wait_For_Semaphore_Status_Type wfsStatus{};
    Wait_For_Semaphore(pdDrovane_Send_ELI_SemaphoreID, &WFS_Timeout, &wfsStatus);
    // Without the semaphore the message is dropped, and the return skips the post, which would
    // otherwise release a lock this thread does not hold.
    if (wfsStatus != Wait_For_Semaphore_OK) {
        logContainerLevelText("ERROR - getting pdDrovane_Send_ELI_SemaphoreID\n");
        return;
    }

    unsigned short *const counter = &count[static_cast<std::size_t>(VC_ID)];
    const auto size = static_cast<std::uint32_t>(Num_Bytes);
    // 65503 bytes still fit one datagram; 65504 take the path with the list.
    if (size <= static_cast<std::uint32_t>(PAYLOAD_SIZE)) {
        // One datagram (every status and request): no list to clear or walk.
        fragmentObj_t only{};
        static_cast<void>(
            fragment(THIS_PLATFORM_ID, ELI_CHANNEL_ID, counter, Message_Buffer, size, &only));
        send_fragment(only, VC_ID);
    } else {
        std::array<fragmentObj_t, pdDrovane_ELI_MAX_FRAGMENTS> Fragments{};
        const std::uint32_t Num_Frags = fragment(THIS_PLATFORM_ID, ELI_CHANNEL_ID, counter,
                                                 Message_Buffer, size, Fragments.data());
        // The second bound keeps the walk inside the array whatever count fragment() returns.
        for (std::uint32_t i = 0; i < Num_Frags && i < Fragments.size(); ++i) {
            send_fragment(Fragments[i], VC_ID);
        }
    }

    Post_Semaphore_Status_Type psStatus{};
    Post_Semaphore(pdDrovane_Send_ELI_SemaphoreID, &psStatus);
    if (psStatus != Post_Semaphore_OK) {
        logContainerLevelText("ERROR - giving pdDrovane_Send_ELI_SemaphoreID\n");
    }
}
} // namespace

void pdDrovane_ELI_Support__Initialise() {
    Create_Semaphore_Status_Type status{};
    Create_Semaphore(1, 1, Queuing_Discipline_FIFO, &pdDrovane_Send_ELI_SemaphoreID, &status);
    if (status != Create_Semaphore_OK) {
        logContainerLevelText("ERROR - creating pdDrovane_Send_ELI_SemaphoreID\n");
    }
    for (std::size_t vc = 0; vc < 15; ++vc) {
        count[vc] = Counter_Start<unsigned short>();
    }
    // The buffers of sending and receiving, before the receive thread: no message after
    // start-up takes anything from the heap.
    pdDrovane_ELI_Report__Use();
    Make_Fragment_Pool();
    Make_Reassembly_Pools();
}

int pdDrovane_ELI_Support__UIDToVC(int) {
    logContainerLevelText("ELI_Support - couldn't complete UID to VC mapping");
    return 0;
}

void pdDrovane_ELI_Support__SendPDELIMessage(unsigned char *Message_Buffer, int Num_Bytes,
                                             ECOA__uint32 pdID) {
    if (!length_acceptable(Num_Bytes)) {
        return;
    }
    // The length check has made sure that the ID field lies within the buffer.
    const ECOA__uint32 pdMessageID = drv::load_be32(Message_Buffer + ELI_OFFSET_ID);
    const auto VC_ID = static_cast<int>(Get_Send_VC_ID(pdID));
    // A domain missing from the table leaves the status untouched: it counts as down.
    ELI_Message__PlatformStatus pdStatus = ELI_Message__PlatformStatus_DOWN;
    pdDrovane_PD_Manager__Get_PD_Status(pdID, &pdStatus);
    // A status has to pass even to a domain that counts as down, because receiving one is how the
    // other side sets this domain's availability. If both sides waited for the other to be up,
    // neither would begin.
    if (pdStatus != ELI_Message__PlatformStatus_UP && pdMessageID != PLATFORM_STATUS) {
        return;
    }
    if (!channel_acceptable(VC_ID)) {
        return;
    }
    send_fragments(Message_Buffer, Num_Bytes, VC_ID);
}

void pdDrovane_ELI_Support__SendELIMessage(unsigned char *Message_Buffer, int Num_Bytes) {
    if (!length_acceptable(Num_Bytes)) {
        return;
    }
    const ECOA__uint32 uid = drv::load_be32(Message_Buffer + ELI_OFFSET_ID);
    // The lookup gives 0 for every UID, so all service messages share channel 0 and its counter.
    const int VC_ID = pdDrovane_ELI_Support__UIDToVC(static_cast<int>(uid));
    ELI_Message__PlatformStatus ownStatus = ELI_Message__PlatformStatus_DOWN;
    // Here this domain's own status decides, whereas SendPDELIMessage asks for the receiver's.
    pdDrovane_PD_Manager__Get_PD_Status(ELI_PD_THIS_DOMAIN, &ownStatus);
    if (ownStatus != ELI_Message__PlatformStatus_UP) {
        return;
    }
    if (!channel_acceptable(VC_ID)) {
        return;
    }
    send_fragments(Message_Buffer, Num_Bytes, VC_ID);
}
