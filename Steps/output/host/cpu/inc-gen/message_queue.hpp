// Fixed-size message queues between threads: a ring of Queue_Length slots of Message_Length
// bytes, a counting semaphore for the stored messages and an access semaphore. Receives block
// until a message is there; a send to a full queue is refused (Send_Message_Queue_Failed).
// Sends and receives longer than a slot are refused with the operation's Failed status.
// Failures are logged through logGenericContainerLevelMessage at LOG_LEVEL_CONTAINER_LEVEL_1.
#pragma once

#include "osl004_apos_types.hpp"

struct Message_Queue_Type {
    int Count_Semaphore;
    int Access_Semaphore;
    int Count;
    int Queue_Length;
    int Message_Length;
    unsigned char *Read_Pointer;
    unsigned char *Write_Pointer;
    unsigned char *Message_Store;
};

void Create_Message_Queue(int Queue_Length, int Message_Length, Message_Queue_ID_Type *QID,
                          Create_Message_Queue_Status_Type *Create_Message_Queue_Status);
// Always ends at the refused Delete_Semaphore: reports OK, frees nothing, the queue still works.
void Delete_Message_Queue(Message_Queue_ID_Type QID,
                          Delete_Message_Queue_Status_Type *Delete_Message_Queue_Status);
void Send_Message_Queue(Message_Queue_ID_Type QID, const void *Message_Address, int Message_Length,
                        Send_Message_Queue_Status_Type *Send_Message_Queue_Status);
void Receive_Message_Queue(Message_Queue_ID_Type QID, void *Buffer_Address, int Buffer_Length,
                           Receive_Message_Queue_Status_Type *Receive_Message_Queue_Status);
int Get_Queue_Size(Message_Queue_ID_Type QID);
