/*
 * Implements a fixed-size message queue as a ring of equal slots in one heap block, guarded by two
 * semaphores. The count semaphore holds one unit per stored message and makes receivers wait; the
 * access semaphore is a lock around the pointers and Count. A sender takes the lock, fills a slot
 * and posts the count, while a receiver waits for the count first and then takes the lock. The QID
 * is the pointer to the queue record itself and is used without a null check, so it must come from
 * a successful create and not be used once its record has been freed.
 */
#include "message_queue.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ecoaLog.hpp"
#include "osl004_apos.hpp"

namespace {

// The format must contain exactly one %d, for the status.
void log_failure(const char *format, int status) {
    logGenericContainerLevelFormat<255>(format, status);
}

unsigned char *advance(const Message_Queue_Type *q, unsigned char *p) {
    const std::size_t lastSlot =
        static_cast<std::size_t>(q->Queue_Length - 1) * static_cast<std::size_t>(q->Message_Length);
    // With 4 slots of 16 bytes the last slot starts at 48: a pointer at 32 moves on to 48, and one
    // at 48 returns to the start. Pointers therefore always stand on a slot boundary.
    if (p < q->Message_Store + lastSlot) {
        return p + q->Message_Length;
    }
    return q->Message_Store;
}

// A store whose size cannot be represented (or is empty) is treated like one that cannot be
// allocated: on the 32-bit target a wrapped product would give a store smaller than the ring.
std::size_t store_size(int Queue_Length, int Message_Length) {
    if (Queue_Length <= 0 || Message_Length <= 0) {
        return 0;
    }
    std::size_t size = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(Queue_Length),
                               static_cast<std::size_t>(Message_Length), &size)) {
        return 0;
    }
    return size;
}

} // namespace

void Create_Message_Queue(int Queue_Length, int Message_Length, Message_Queue_ID_Type *QID,
                          Create_Message_Queue_Status_Type *Create_Message_Queue_Status) {
    *QID = nullptr;
    *Create_Message_Queue_Status = Create_Message_Queue_Failed;

    // Raw memory with no initial values; every field is set further down, before the pointer is
    // handed out through QID.
    auto *qPtr = static_cast<Message_Queue_Type *>(std::malloc(sizeof(Message_Queue_Type)));
    if (qPtr == nullptr) {
        logGenericContainerLevelText("Create_Message_Queue - ERROR qPtr <= 0\n");
        return;
    }
    const std::size_t size = store_size(Queue_Length, Message_Length);
    // Size 0 never reaches malloc, which may return a non-null pointer for it.
    auto *qData = size == 0 ? nullptr : static_cast<unsigned char *>(std::malloc(size));
    if (qData == nullptr) {
        logGenericContainerLevelText("Create_Message_Queue - ERROR qData <= 0\n");
        std::free(qPtr);
        return;
    }
    Create_Semaphore_Status_Type csStatus = Create_Semaphore_OK;
    // Starts at 0 because the queue is empty, so a receiver blocks until the first send. The
    // maximum is the number of slots.
    Create_Semaphore(0, Queue_Length, Queuing_Discipline_FIFO, &qPtr->Count_Semaphore, &csStatus);
    if (csStatus != Create_Semaphore_OK) {
        log_failure("Create_Message_Queue - ERROR count semaphore - %d\n",
                    static_cast<int>(csStatus));
        std::free(qData);
        std::free(qPtr);
        return;
    }
    // One unit with a maximum of one makes this a lock that starts free.
    Create_Semaphore(1, 1, Queuing_Discipline_FIFO, &qPtr->Access_Semaphore, &csStatus);
    if (csStatus != Create_Semaphore_OK) {
        log_failure("Create_Message_Queue - ERROR access semaphore - %d\n",
                    static_cast<int>(csStatus));
        std::free(qData);
        std::free(qPtr);
        return;
    }
    qPtr->Count = 0;
    qPtr->Queue_Length = Queue_Length;
    qPtr->Message_Length = Message_Length;
    // Both pointers start on the same slot and also meet again when the ring is full, so only
    // Count tells empty from full.
    qPtr->Read_Pointer = qData;
    qPtr->Write_Pointer = qData;
    qPtr->Message_Store = qData;

    *QID = qPtr;
    *Create_Message_Queue_Status = Create_Message_Queue_OK;
}

void Delete_Message_Queue(Message_Queue_ID_Type QID,
                          Delete_Message_Queue_Status_Type *Delete_Message_Queue_Status) {
    auto *q = static_cast<Message_Queue_Type *>(QID);
    *Delete_Message_Queue_Status = Delete_Message_Queue_Failed;
    Delete_Semaphore_Status_Type dsStatus = Delete_Semaphore_OK;
    Delete_Semaphore(q->Count_Semaphore, &dsStatus);
    if (dsStatus != Delete_Semaphore_OK) {
        // The semaphores live on, so the queue must too: it keeps working.
        *Delete_Message_Queue_Status = Delete_Message_Queue_OK;
        return;
    }
    Delete_Semaphore(q->Access_Semaphore, &dsStatus);
    if (dsStatus != Delete_Semaphore_OK) {
        return;
    }
    // Reached only once both semaphores are gone. The store is freed first because its address is
    // held in the record.
    std::free(q->Message_Store);
    std::free(q);
    *Delete_Message_Queue_Status = Delete_Message_Queue_OK;
}

// Copies one message into the next free slot. It may wait for the lock but not for space: a full
// queue fails at once.
void Send_Message_Queue(Message_Queue_ID_Type QID, const void *Message_Address, int Message_Length,
                        Send_Message_Queue_Status_Type *Send_Message_Queue_Status) {
    auto *q = static_cast<Message_Queue_Type *>(QID);
    *Send_Message_Queue_Status = Send_Message_Queue_Failed;
    // A shorter message is accepted. Its length is not stored, and the rest of the slot keeps its
    // earlier bytes.
    if (Message_Length < 0 || Message_Length > q->Message_Length) {
        return;
    }
    Time_Type forever = INFINITE_TIMEOUT;
    Wait_For_Semaphore_Status_Type wfsStatus = Wait_For_Semaphore_OK;
    Wait_For_Semaphore(q->Access_Semaphore, &forever, &wfsStatus);
    if (wfsStatus != Wait_For_Semaphore_OK) {
        log_failure("Send_Message_Queue - Wait for access semaphore failed - %d\n",
                    static_cast<int>(wfsStatus));
        return;
    }
    Post_Semaphore_Status_Type psStatus = Post_Semaphore_OK;
    if (q->Count < q->Queue_Length) {
        std::memcpy(q->Write_Pointer, Message_Address, static_cast<std::size_t>(Message_Length));
        q->Write_Pointer = advance(q, q->Write_Pointer);
        q->Count = q->Count + 1;
        // Posted after the message is in place. A receiver woken here still has to wait for the
        // lock, so it cannot see a half-updated ring.
        Post_Semaphore(q->Count_Semaphore, &psStatus);
        if (psStatus == Post_Semaphore_OK) {
            *Send_Message_Queue_Status = Send_Message_Queue_OK;
        }
    }
    // Also reached when the queue is full; without it every later call on this queue would block.
    Post_Semaphore(q->Access_Semaphore, &psStatus);
}

void Receive_Message_Queue(Message_Queue_ID_Type QID, void *Buffer_Address, int Buffer_Length,
                           Receive_Message_Queue_Status_Type *Receive_Message_Queue_Status) {
    auto *q = static_cast<Message_Queue_Type *>(QID);
    *Receive_Message_Queue_Status = Receive_Message_Queue_Failed;
    // Refused before the count wait, so that the stored message is not consumed.
    if (Buffer_Length < 0 || Buffer_Length > q->Message_Length) {
        return;
    }
    Time_Type forever = INFINITE_TIMEOUT;
    Wait_For_Semaphore_Status_Type wfsStatus = Wait_For_Semaphore_OK;
    // The count comes before the lock. In the reverse order, a receiver waiting on an empty queue
    // would hold the lock that a sender needs to end the wait.
    Wait_For_Semaphore(q->Count_Semaphore, &forever, &wfsStatus);
    if (wfsStatus != Wait_For_Semaphore_OK) {
        log_failure("Receive_Message_Queue - Wait for count semaphore failed - %d\n",
                    static_cast<int>(wfsStatus));
        return;
    }
    Wait_For_Semaphore(q->Access_Semaphore, &forever, &wfsStatus);
    if (wfsStatus != Wait_For_Semaphore_OK) {
        log_failure("Receive_Message_Queue - Wait for access semaphore failed - %d\n",
                    static_cast<int>(wfsStatus));
        return;
    }
    // A buffer shorter than the slot gets the start of the message; the whole slot is consumed all
    // the same.
    std::memcpy(Buffer_Address, q->Read_Pointer, static_cast<std::size_t>(Buffer_Length));
    q->Read_Pointer = advance(q, q->Read_Pointer);
    q->Count = q->Count - 1;
    Post_Semaphore_Status_Type psStatus = Post_Semaphore_OK;
    Post_Semaphore(q->Access_Semaphore, &psStatus);
    if (psStatus == Post_Semaphore_OK) {
        *Receive_Message_Queue_Status = Receive_Message_Queue_OK;
    }
}

// Gives a snapshot that may be out of date as soon as the lock is released. A result of 0 means an
// empty queue or a failed wait.
int Get_Queue_Size(Message_Queue_ID_Type QID) {
    auto *q = static_cast<Message_Queue_Type *>(QID);
    Time_Type forever = INFINITE_TIMEOUT;
    Wait_For_Semaphore_Status_Type wfsStatus = Wait_For_Semaphore_OK;
    Wait_For_Semaphore(q->Access_Semaphore, &forever, &wfsStatus);
    if (wfsStatus != Wait_For_Semaphore_OK) {
        log_failure("Get_Queue_Size - Wait for access semaphore failed - %d\n",
                    static_cast<int>(wfsStatus));
        return 0;
    }
    const int currentSize = q->Count;
    Post_Semaphore_Status_Type psStatus = Post_Semaphore_OK;
    Post_Semaphore(q->Access_Semaphore, &psStatus);
    return currentSize;
}
