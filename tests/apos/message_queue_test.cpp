/*
 * Exercises the message queue through its public calls: order, capacity, length limits, creation
 * failures and concurrent use. Most cases build a queue with make_queue, push integers with
 * send_int and read them back with receive_int, so a lost, repeated or reordered message shows up
 * as a wrong number. A send to a full queue returns a failure at once, while a receive on an empty
 * queue waits, so a test must not receive more than it has sent or will send from another thread.
 * The creation-failure cases call Create_Message_Queue directly and compare the recorded log
 * lines.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "doubles/recording_log.hpp"
#include "message_queue.hpp"
#include "osl004_apos.hpp"

namespace {

// Queues are never freed; their handles stay here, in storage that outlives the exit-time leak
// check (a vector would be destroyed before it), so that they are not reported as leaks.
std::array<Message_Queue_ID_Type, 8> g_queues{};
std::size_t g_queue_count = 0;

// Creates a queue of `length` slots of `message_length` bytes and keeps its handle reachable in
// g_queues. A failed creation is recorded as a test failure but does not stop the caller, because
// EXPECT is used in a function that returns a value.
Message_Queue_ID_Type make_queue(int length, int message_length) {
    Message_Queue_ID_Type qid = nullptr;
    Create_Message_Queue_Status_Type status = Create_Message_Queue_Failed;
    Create_Message_Queue(length, message_length, &qid, &status);
    EXPECT_EQ(status, Create_Message_Queue_OK);
    EXPECT_NE(qid, nullptr);
    if (g_queue_count < g_queues.size()) {
        g_queues[g_queue_count++] = qid;
    }
    return qid;
}

// Returns the status instead of checking it, since several tests expect a refusal. The queue's
// slots must hold at least sizeof(int) bytes.
Send_Message_Queue_Status_Type send_int(Message_Queue_ID_Type q, int value) {
    Send_Message_Queue_Status_Type status = Send_Message_Queue_Failed;
    Send_Message_Queue(q, &value, sizeof value, &status);
    return status;
}

// Blocks while the queue is empty. The value starts at -1, so a receive that delivers nothing
// returns -1, which no test sends as ordinary data.
int receive_int(Message_Queue_ID_Type q) {
    int value = -1;
    Receive_Message_Queue_Status_Type status = Receive_Message_Queue_Failed;
    Receive_Message_Queue(q, &value, sizeof value, &status);
    EXPECT_EQ(status, Receive_Message_Queue_OK);
    return value;
}

} // namespace

// With 100 slots and 150 messages, the send of value 100 goes back to the first slot during the
// second loop. That loop holds the depth between 70 and 71 and receives 0 to 79; the drain then
// reads 80 to 149 and crosses the same boundary.
TEST(AposQueue, OrderIsKeptAcrossTheWrap) {
    auto q = make_queue(100, 4);
    int next_expected = 0;
    int next_sent = 0;
    // Fill to 70, then alternate so that both pointers wrap past the last slot.
    for (; next_sent < 70; ++next_sent) {
        ASSERT_EQ(send_int(q, next_sent), Send_Message_Queue_OK);
    }
    for (; next_sent < 150; ++next_sent) {
        ASSERT_EQ(send_int(q, next_sent), Send_Message_Queue_OK);
        ASSERT_EQ(receive_int(q), next_expected++);
    }
    EXPECT_EQ(Get_Queue_Size(q), 70);
    while (next_expected < 150) {
        ASSERT_EQ(receive_int(q), next_expected++);
    }
    EXPECT_EQ(Get_Queue_Size(q), 0);
}

// The refused value 1000 must never appear: after 0 is taken and 100 is sent into the freed place,
// the drain has to give exactly 1 to 100.
TEST(AposQueue, FullQueueRefusesAndKeepsItsContent) {
    auto q = make_queue(100, 4);
    EXPECT_EQ(Get_Queue_Size(q), 0);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(send_int(q, i), Send_Message_Queue_OK);
    }
    EXPECT_EQ(send_int(q, 1000), Send_Message_Queue_Failed);
    EXPECT_EQ(Get_Queue_Size(q), 100);
    EXPECT_EQ(receive_int(q), 0);
    EXPECT_EQ(Get_Queue_Size(q), 99);
    EXPECT_EQ(send_int(q, 100), Send_Message_Queue_OK);
    for (int i = 1; i <= 100; ++i) {
        ASSERT_EQ(receive_int(q), i);
    }
    EXPECT_TRUE(recording_log::texts().empty()) << "a full queue is not logged";
}

// With a single slot each accepted message reuses the same storage, so a refused send that copied
// before checking for room would overwrite the first pattern with the second.
TEST(AposQueue, LengthOneQueue) {
    auto q = make_queue(1, 20);
    std::array<unsigned char, 20> first{}, second{}, got{};
    first.fill(0x11);
    second.fill(0x22);
    Send_Message_Queue_Status_Type ss = Send_Message_Queue_Failed;
    Send_Message_Queue(q, first.data(), 20, &ss);
    EXPECT_EQ(ss, Send_Message_Queue_OK);
    Send_Message_Queue(q, second.data(), 20, &ss);
    EXPECT_EQ(ss, Send_Message_Queue_Failed);
    Receive_Message_Queue_Status_Type rs = Receive_Message_Queue_Failed;
    Receive_Message_Queue(q, got.data(), 20, &rs);
    EXPECT_EQ(rs, Receive_Message_Queue_OK);
    EXPECT_EQ(got, first);
    Send_Message_Queue(q, second.data(), 20, &ss);
    EXPECT_EQ(ss, Send_Message_Queue_OK);
    Receive_Message_Queue(q, got.data(), 20, &rs);
    EXPECT_EQ(got, second);
}

TEST(AposQueue, SizeCountsStoredMessages) {
    auto q = make_queue(100, 4);
    EXPECT_EQ(Get_Queue_Size(q), 0);
    for (int i = 0; i < 3; ++i) {
        send_int(q, i);
    }
    EXPECT_EQ(Get_Queue_Size(q), 3);
    receive_int(q);
    EXPECT_EQ(Get_Queue_Size(q), 2);
}

// Pins down that deletion only reports success: the handle stays usable, stored messages remain in
// order and new ones are accepted.
TEST(AposQueue, DeleteReportsOkAndTheQueueStillDelivers) {
    auto q = make_queue(10, 4);
    send_int(q, 7);
    send_int(q, 8);
    Delete_Message_Queue_Status_Type status = Delete_Message_Queue_Failed;
    Delete_Message_Queue(q, &status);
    EXPECT_EQ(status, Delete_Message_Queue_OK);
    EXPECT_EQ(receive_int(q), 7);
    EXPECT_EQ(receive_int(q), 8);
    EXPECT_EQ(send_int(q, 9), Send_Message_Queue_OK);
    EXPECT_EQ(receive_int(q), 9);
}

// Either thread may run first. If the receive comes first on the empty queue it has to wait;
// returning early would give -1 instead of 1234.
TEST(AposQueue, ReceiveBlocksUntilASend) {
    auto q = make_queue(4, 4);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        // Set before the send, so once the message has been received the flag must already be
        // true.
        sent = true;
        send_int(q, 1234);
    });
    EXPECT_EQ(receive_int(q), 1234);
    EXPECT_TRUE(sent.load());
    sender.join();
}

// Lengths beyond a slot would reach past the store; they are refused and nothing is consumed.
TEST(AposQueue, OversizeOrNegativeLengthsAreRefused) {
    auto q = make_queue(2, 4);
    std::array<unsigned char, 8> big{};
    for (int length : {5, 8, -1}) {
        // The status starts at the opposite of the expected result, so a call that returned
        // without writing it would fail the check.
        Send_Message_Queue_Status_Type ss = Send_Message_Queue_OK;
        Send_Message_Queue(q, big.data(), length, &ss);
        EXPECT_EQ(ss, Send_Message_Queue_Failed) << length;
    }
    EXPECT_EQ(Get_Queue_Size(q), 0);
    ASSERT_EQ(send_int(q, 55), Send_Message_Queue_OK);
    for (int length : {5, 8, -1}) {
        big.fill(0xEE);
        Receive_Message_Queue_Status_Type rs = Receive_Message_Queue_OK;
        Receive_Message_Queue(q, big.data(), length, &rs);
        EXPECT_EQ(rs, Receive_Message_Queue_Failed) << length;
        EXPECT_EQ(big[0], 0xEE) << "buffer untouched";
    }
    // The three refused receives must leave the stored message countable and readable; one that
    // had used up its count would make the next receive wait.
    EXPECT_EQ(Get_Queue_Size(q), 1);
    EXPECT_EQ(receive_int(q), 55);
}

// Messages of 2 and 4 bytes each take a whole 8-byte slot. If the second were packed right behind
// the first, or a receive moved on by the length asked for, the second value would come back
// wrong.
TEST(AposQueue, ShorterSendsAndReceivesStayInTheirSlot) {
    auto q = make_queue(3, 8);
    const unsigned char a[2] = {1, 2};
    Send_Message_Queue_Status_Type ss = Send_Message_Queue_Failed;
    Send_Message_Queue(q, a, 2, &ss);
    EXPECT_EQ(ss, Send_Message_Queue_OK);
    send_int(q, 0x01020304);
    unsigned char got[8] = {};
    Receive_Message_Queue_Status_Type rs = Receive_Message_Queue_Failed;
    Receive_Message_Queue(q, got, 2, &rs);
    EXPECT_EQ(rs, Receive_Message_Queue_OK);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[1], 2);
    EXPECT_EQ(receive_int(q), 0x01020304);
}

// The loop's count leaves one free semaphore only if none exists in the process when the test
// starts.
TEST(AposQueue, SemaphoreShortageFailsTheCreation) {
    // Leave exactly one semaphore: the count semaphore is made, the access one is not.
    for (int i = 0; i < APOS_MAX_SEMAPHORES - 1; ++i) {
        int id = -1;
        Create_Semaphore_Status_Type st = Create_Semaphore_OK;
        Create_Semaphore(0, 1, Queuing_Discipline_FIFO, &id, &st);
        ASSERT_EQ(st, Create_Semaphore_OK);
    }
    // The handle's own address serves as a non-null start value, so the null check below proves
    // that the failed creation cleared it.
    Message_Queue_ID_Type qid = &qid;
    Create_Message_Queue_Status_Type status = Create_Message_Queue_OK;
    Create_Message_Queue(4, 4, &qid, &status);
    EXPECT_EQ(status, Create_Message_Queue_Failed);
    EXPECT_EQ(qid, nullptr);
    // The first attempt used up the last semaphore for its count and did not give it back, so this
    // one already fails at the count semaphore. That is why the two log lines differ.
    Create_Message_Queue(4, 4, &qid, &status);
    EXPECT_EQ(status, Create_Message_Queue_Failed);
    const auto lines = recording_log::lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Create_Message_Queue - ERROR access semaphore - 5\n");
    EXPECT_EQ(lines[1].text, "Create_Message_Queue - ERROR count semaphore - 5\n");
    EXPECT_EQ(lines[0].tag, "GENERIC");
    EXPECT_EQ(lines[0].level, LOG_LEVEL_CONTAINER_LEVEL_1);
}

TEST(AposQueue, StoreThatCannotExistFailsTheCreation) {
    // The pair -1 and -1 matters because its product is 1: a check of the multiplied size alone
    // would accept it.
    for (auto [length, message_length] : {std::pair{0, 4}, {4, 0}, {-1, -1}}) {
        Message_Queue_ID_Type qid = &qid;
        Create_Message_Queue_Status_Type status = Create_Message_Queue_OK;
        Create_Message_Queue(length, message_length, &qid, &status);
        EXPECT_EQ(status, Create_Message_Queue_Failed) << length << " x " << message_length;
        EXPECT_EQ(qid, nullptr);
    }
    for (const auto &text : recording_log::texts()) {
        EXPECT_EQ(text, "Create_Message_Queue - ERROR qData <= 0\n");
    }
    EXPECT_EQ(recording_log::texts().size(), 3u);
}

// A model (std::deque) driven by a seeded random mix of sends and receives.
TEST(AposQueue, MatchesAModelUnderRandomOperations) {
    constexpr int LENGTH = 7;
    auto q = make_queue(LENGTH, 4);
    std::deque<int> model;
    // The fixed seed makes the sequence repeatable, so the step number in a failure message leads
    // back to the same state.
    std::mt19937 rng(20240601);
    int next = 0;
    for (int step = 0; step < 5000; ++step) {
        if (rng() % 2 == 0) {
            const auto status = send_int(q, next);
            if (model.size() < LENGTH) {
                ASSERT_EQ(status, Send_Message_Queue_OK) << "step " << step;
                model.push_back(next);
            } else {
                ASSERT_EQ(status, Send_Message_Queue_Failed) << "step " << step;
            }
            // Advances after a refused send too, so a refused value that was stored anyway would
            // differ from the model's next front.
            ++next;
        } else if (!model.empty()) {
            // Reached only when the model holds something, because receiving from the empty queue
            // would block this single thread for good.
            ASSERT_EQ(receive_int(q), model.front()) << "step " << step;
            model.pop_front();
        }
        ASSERT_EQ(Get_Queue_Size(q), static_cast<int>(model.size()));
    }
}

// Two receivers share a queue much smaller than the message count, so it can run both full and
// empty while they compete. Each value indexes its own counter: 0 at the end means lost, 2 means
// delivered twice.
TEST(AposQueue, EachMessageIsReceivedOnceByConcurrentReceivers) {
    constexpr int MESSAGES = 2000;
    auto q = make_queue(16, 4);
    std::array<std::atomic<int>, MESSAGES> seen{};
    auto receiver = [&] {
        for (;;) {
            const int v = receive_int(q);
            // A negative value is the stop marker. A failed receive also yields -1 and ends the
            // thread.
            if (v < 0) {
                return;
            }
            seen[static_cast<std::size_t>(v)]++;
        }
    };
    std::thread r1(receiver), r2(receiver);
    for (int i = 0; i < MESSAGES;) {
        // A full queue refuses instead of waiting, so the index advances only on success and the
        // same value is tried again.
        if (send_int(q, i) == Send_Message_Queue_OK) {
            ++i;
        } else {
            std::this_thread::yield();
        }
    }
    // One marker per receiver, since each returns after taking one. They are sent last, and the
    // queue keeps order, so every message is taken out before them.
    for (int stop = 0; stop < 2;) {
        if (send_int(q, -1) == Send_Message_Queue_OK) {
            ++stop;
        } else {
            std::this_thread::yield();
        }
    }
    r1.join();
    r2.join();
    for (int i = 0; i < MESSAGES; ++i) {
        ASSERT_EQ(seen[static_cast<std::size_t>(i)].load(), 1) << "message " << i;
    }
}
