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

// Allocates the queue and its store of Queue_Length x Message_Length bytes and creates its two
// semaphores (count 0, access 1). Never blocks. On success *QID is the queue and the status
// Create_Message_Queue_OK; otherwise *QID is null, the status Create_Message_Queue_Failed, nothing
// is kept, and one line says why: "Create_Message_Queue - ERROR qPtr <= 0\n" (no memory for the
// queue), "... ERROR qData <= 0\n" (no memory for the store, or a length that is not positive
// or whose product overflows), "... ERROR count semaphore - %d\n" or "... ERROR access
// semaphore - %d\n" with the Create_Semaphore status.
void Create_Message_Queue(int Queue_Length, int Message_Length, Message_Queue_ID_Type *QID,
                          Create_Message_Queue_Status_Type *Create_Message_Queue_Status);
// Always ends at the refused Delete_Semaphore: reports OK, frees nothing, the queue still works.
void Delete_Message_Queue(Message_Queue_ID_Type QID,
                          Delete_Message_Queue_Status_Type *Delete_Message_Queue_Status);
// Copies Message_Length bytes into the next free slot and counts them. Blocks only on the access
// semaphore, for as long as another thread holds the queue. Send_Message_Queue_Failed, nothing
// stored and no line: a length below 0 or above the slot, or a full queue. A failed access wait
// is also Failed, with "Send_Message_Queue - Wait for access semaphore failed - %d\n".
void Send_Message_Queue(Message_Queue_ID_Type QID, const void *Message_Address, int Message_Length,
                        Send_Message_Queue_Status_Type *Send_Message_Queue_Status);
// Blocks without limit until a message is stored, then copies the first Buffer_Length bytes of
// the oldest one into Buffer_Address and frees its slot: Receive_Message_Queue_OK. A length
// below 0 or above the slot is refused at once (Failed, no line, nothing consumed). A failed
// wait is Failed with "Receive_Message_Queue - Wait for count semaphore failed - %d\n" or
// "... access semaphore failed - %d\n".
void Receive_Message_Queue(Message_Queue_ID_Type QID, void *Buffer_Address, int Buffer_Length,
                           Receive_Message_Queue_Status_Type *Receive_Message_Queue_Status);
// The count of stored messages, read under the access semaphore (blocks while another thread
// holds it); 0 after "Get_Queue_Size - Wait for access semaphore failed - %d\n".
int Get_Queue_Size(Message_Queue_ID_Type QID);
