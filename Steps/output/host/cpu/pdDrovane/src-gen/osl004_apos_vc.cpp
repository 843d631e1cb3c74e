/*
 * Maps the virtual channel calls onto the POSIX binding: the non-blocking send and the receive
 * with a timeout are passed through unchanged, while the other three only print that they are not
 * implemented.
 */
#include <cstdio>

#include "osl004_apos.hpp"
#include "osl004_apos_stdout.hpp"
#include "posix_apos_binding.hpp"

namespace {
void print_not_implemented() {
    Write_Standard_Output_Text("APOS interface not yet implemented\n");
}
} // namespace

void Send_Message_Non_Blocking(int VC_ID, const void *Msg_Buffer, int Msg_Length,
                               SMNB_Status_Type *Status) {
    Send_Message_Non_Blocking_POSIX(VC_ID, Msg_Buffer, Msg_Length, Status);
}

// Like the other unimplemented calls, this leaves its status argument untouched, so a caller
// learns nothing from it about the outcome.
void Send_Message(int, const void *, int, Time_Type, SM_Status_Type *) {
    print_not_implemented();
}

void Receive_Message_Non_Blocking(int, void *, int, int *, RMNB_Status_Type *) {
    print_not_implemented();
}

void Receive_Message(int VC_ID, void *Msg_Buffer, int Msg_Length_Available, Time_Type Timeout,
                     int *Msg_Length, RM_Status_Type *Status) {
    Receive_Message_POSIX(VC_ID, Msg_Buffer, Msg_Length_Available, Timeout, Msg_Length, Status);
}

void Wait_On_Multi_Channel(const std::uint16_t *, int, Time_Type, VC_Set_Type *,
                           WOMC_Status_Type *) {
    print_not_implemented();
}
