// The queue over semaphores whose waits fail: each call says which wait failed, and what the
// queue holds and the caller's buffer stay as they were.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "doubles/apos_core_scripted.hpp"
#include "doubles/recording_log.hpp"
#include "message_queue.hpp"

namespace {

constexpr int STORED = 0x5A5A5A5A;
constexpr Wait_For_Semaphore_Status_Type FAILURE = Wait_For_Semaphore_Timeout_Expired;

// Queues are never freed (their semaphores cannot be deleted); the handles are kept in storage
// that outlives the exit-time leak check.
std::array<Message_Queue_ID_Type, 4> g_queues{};

struct WaitCase {
    const char *name;
    int waitsBeforeTheFailure;
    // The call under test: returns whether it reported success.
    std::function<bool(Message_Queue_ID_Type, int &buffer)> call;
    const char *line;
};

TEST(AposQueueWaits, AFailedWaitIsNamedAndLeavesTheQueueAndTheBufferAlone) {
    const auto receive = [](Message_Queue_ID_Type q, int &buffer) {
        Receive_Message_Queue_Status_Type status = Receive_Message_Queue_OK;
        Receive_Message_Queue(q, &buffer, sizeof buffer, &status);
        return status == Receive_Message_Queue_OK;
    };
    const WaitCase cases[] = {
        {"send, access wait", 0,
         [](Message_Queue_ID_Type q, int &) {
             const int value = 7;
             Send_Message_Queue_Status_Type status = Send_Message_Queue_OK;
             Send_Message_Queue(q, &value, sizeof value, &status);
             return status == Send_Message_Queue_OK;
         },
         "Send_Message_Queue - Wait for access semaphore failed - %d\n"},
        {"receive, count wait", 0, receive,
         "Receive_Message_Queue - Wait for count semaphore failed - %d\n"},
        {"receive, access wait", 1, receive,
         "Receive_Message_Queue - Wait for access semaphore failed - %d\n"},
        {"size, access wait", 0,
         [](Message_Queue_ID_Type q, int &) { return Get_Queue_Size(q) != 0; },
         "Get_Queue_Size - Wait for access semaphore failed - %d\n"},
    };
    static_assert(std::size(cases) <= g_queues.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const WaitCase &c = cases[i];
        SCOPED_TRACE(c.name);
        recording_log::clear();
        Message_Queue_ID_Type q = nullptr;
        Create_Message_Queue_Status_Type created = Create_Message_Queue_Failed;
        Create_Message_Queue(2, sizeof(int), &q, &created);
        ASSERT_EQ(created, Create_Message_Queue_OK);
        g_queues[i] = q;
        Send_Message_Queue_Status_Type sent = Send_Message_Queue_Failed;
        Send_Message_Queue(q, &STORED, sizeof STORED, &sent);
        ASSERT_EQ(sent, Send_Message_Queue_OK);

        apos_double::set_wait_status(FAILURE, c.waitsBeforeTheFailure);
        int buffer = -1;
        EXPECT_FALSE(c.call(q, buffer));
        apos_double::set_wait_status(Wait_For_Semaphore_OK);

        EXPECT_EQ(buffer, -1) << "buffer written";
        char line[128];
        std::snprintf(line, sizeof line, c.line, static_cast<int>(FAILURE));
        EXPECT_EQ(recording_log::texts(), std::vector<std::string>{line});
        // Only the message stored before: nothing added, nothing taken.
        EXPECT_EQ(Get_Queue_Size(q), 1);
    }
}

} // namespace
