// Message queues that hold eight entries whatever length is asked for: replaces
// drv_apos_message_queue where a test needs more entries waiting than the instance queue can hold.
// Receives block; a send to a full queue is refused; Get_Queue_Size counts what is stored.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "message_queue.hpp"

namespace {

constexpr std::size_t CAPACITY = 8;

struct Roomy_Queue {
    std::mutex mutex;
    std::condition_variable stored;
    std::deque<std::vector<unsigned char>> messages;
    int length = 0;
};

Roomy_Queue *queue_of(Message_Queue_ID_Type QID) {
    return static_cast<Roomy_Queue *>(QID);
}

} // namespace

void Create_Message_Queue(int, int Message_Length, Message_Queue_ID_Type *QID,
                          Create_Message_Queue_Status_Type *Create_Message_Queue_Status) {
    auto *q = new Roomy_Queue; // lives as long as the process, as every queue does
    q->length = Message_Length;
    *QID = q;
    *Create_Message_Queue_Status = Create_Message_Queue_OK;
}

void Delete_Message_Queue(Message_Queue_ID_Type,
                          Delete_Message_Queue_Status_Type *Delete_Message_Queue_Status) {
    *Delete_Message_Queue_Status = Delete_Message_Queue_OK;
}

void Send_Message_Queue(Message_Queue_ID_Type QID, const void *Message_Address, int Message_Length,
                        Send_Message_Queue_Status_Type *Send_Message_Queue_Status) {
    Roomy_Queue *q = queue_of(QID);
    *Send_Message_Queue_Status = Send_Message_Queue_Failed;
    {
        std::lock_guard lock(q->mutex);
        if (Message_Length > q->length || q->messages.size() >= CAPACITY) {
            return;
        }
        const auto *bytes = static_cast<const unsigned char *>(Message_Address);
        q->messages.emplace_back(bytes, bytes + Message_Length);
    }
    q->stored.notify_one();
    *Send_Message_Queue_Status = Send_Message_Queue_OK;
}

void Receive_Message_Queue(Message_Queue_ID_Type QID, void *Buffer_Address, int Buffer_Length,
                           Receive_Message_Queue_Status_Type *Receive_Message_Queue_Status) {
    Roomy_Queue *q = queue_of(QID);
    std::unique_lock lock(q->mutex);
    q->stored.wait(lock, [q] { return !q->messages.empty(); });
    const std::vector<unsigned char> message = std::move(q->messages.front());
    q->messages.pop_front();
    const std::size_t n = std::min(message.size(), static_cast<std::size_t>(Buffer_Length));
    std::memcpy(Buffer_Address, message.data(), n);
    *Receive_Message_Queue_Status = Receive_Message_Queue_OK;
}

int Get_Queue_Size(Message_Queue_ID_Type QID) {
    Roomy_Queue *q = queue_of(QID);
    std::lock_guard lock(q->mutex);
    return static_cast<int>(q->messages.size());
}
