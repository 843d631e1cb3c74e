#include <benchmark/benchmark.h>

#include <array>

#include "ILI_Message.hpp"
#include "message_queue.hpp"

namespace {

// One send and one receive of a module instance queue entry, on one thread.
// Queues live as long as the process, so the benchmark makes its one queue once.
Message_Queue_ID_Type the_queue() {
    static const Message_Queue_ID_Type queue = [] {
        Message_Queue_ID_Type q = nullptr;
        Create_Message_Queue_Status_Type created{};
        Create_Message_Queue(1, sizeof(ILI_Message), &q, &created);
        return created == Create_Message_Queue_OK ? q : nullptr;
    }();
    return queue;
}

void BM_QueueSendReceive(benchmark::State &state) {
    Message_Queue_ID_Type queue = the_queue();
    if (queue == nullptr) {
        state.SkipWithError("no queue");
        return;
    }
    ILI_Message in{1, 0, 0, ECOA__TRUE, nullptr};
    ILI_Message out{};
    for (auto _ : state) {
        Send_Message_Queue_Status_Type sent{};
        Send_Message_Queue(queue, &in, sizeof in, &sent);
        Receive_Message_Queue_Status_Type received{};
        Receive_Message_Queue(queue, &out, sizeof out, &received);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_QueueSendReceive);

} // namespace
