#include <benchmark/benchmark.h>

#include <vector>

#include "ELI_Message.hpp"
#include "eli_build.hpp"
#include "fragment.hpp"
#include "pdDrovane_ELI_Support.hpp"
#include "reassemble.hpp"

namespace {

// The bins of sending and receiving, as start-up makes them, the budget's too (the full budget,
// as on a machine whose limits leave more): the figures are those of the program after its
// start-up, which takes nothing from the heap.
void make_pools() {
    static const bool made = [] {
        Make_Fragment_Pool();
        Make_Reassembly_Pools();
        Set_Partial_Message_Budget(PARTIAL_MESSAGE_BUDGET);
        return true;
    }();
    static_cast<void>(made);
}

// A whole message of `size` bytes, header included.
std::vector<unsigned char> eli_message(std::uint32_t size) {
    return drv::eli_build::patterned_message(size - ELI_HEADER_SIZE);
}

// Cutting a message into datagrams and releasing them, as the send path does.
void BM_Fragment(benchmark::State &state) {
    make_pools();
    const auto message = eli_message(static_cast<std::uint32_t>(state.range(0)));
    unsigned short counter = 0;
    fragmentObj_t fragments[5];
    for (auto _ : state) {
        const std::uint32_t n = fragment(1, 1, &counter, message.data(),
                                         static_cast<std::uint32_t>(message.size()), fragments);
        for (std::uint32_t i = 0; i < n; ++i) {
            Release_Fragment(fragments[i].fragment);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Fragment)->Arg(ELI_PLATFORM_STATUS_SIZE)->Arg(65503)->Arg(3 * 65503);

// Joining the datagrams of one message back together through the receive thread's own step.
// The domain is down, as before its start-up ends, so dispatch drops each message and gives it
// back.
void BM_Reassemble(benchmark::State &state) {
    make_pools();
    const auto message = eli_message(static_cast<std::uint32_t>(state.range(0)));
    unsigned short counter = 0;
    fragmentObj_t fragments[5];
    const std::uint32_t n = fragment(1, 1, &counter, message.data(),
                                     static_cast<std::uint32_t>(message.size()), fragments);
    for (auto _ : state) {
        bool completed = false;
        for (std::uint32_t i = 0; i < n; ++i) {
            completed = pdDrovane_ELI_Support__Receive_Datagram(
                fragments[i].fragment, static_cast<int>(fragments[i].sizeOfFragment));
        }
        if (!completed) {
            state.SkipWithError("the message did not come back");
            break;
        }
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        Release_Fragment(fragments[i].fragment);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Reassemble)->Arg(ELI_PLATFORM_STATUS_SIZE)->Arg(65503)->Arg(3 * 65503);

// A datagram that reassembly refuses at once: the cost a flood of garbage imposes, without
// the log line.
void BM_ReassembleRejected(benchmark::State &state) {
    make_pools();
    const unsigned char tooShort[3] = {0x31, 0x01, 0x00};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            pdDrovane_ELI_Support__Receive_Datagram(tooShort, static_cast<int>(sizeof tooShort)));
    }
}
BENCHMARK(BM_ReassembleRejected);

} // namespace
