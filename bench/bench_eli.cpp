#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "ELI_Message.hpp"
#include "byte_order.hpp"
#include "fragment.hpp"
#include "reassemble.hpp"

namespace {

std::vector<unsigned char> eli_message(std::uint32_t size) {
    std::vector<unsigned char> m(size, 0x5A);
    drv::store_be16(m.data() + ELI_OFFSET_ECOA_MARK, ELI_Message__ECOA_MARK);
    m[ELI_OFFSET_VERSION] = ELI_Message__VERSION;
    m[ELI_OFFSET_DOMAIN] = ELI_Message__Domain_PLATFORM;
    drv::store_be32(m.data() + ELI_OFFSET_PAYLOAD_SIZE, size - ELI_HEADER_SIZE);
    return m;
}

// Cutting a message into datagrams and releasing them, as the send path does.
void BM_Fragment(benchmark::State &state) {
    const auto message = eli_message(static_cast<std::uint32_t>(state.range(0)));
    unsigned short counter = 0;
    fragmentObj_t fragments[5];
    for (auto _ : state) {
        const std::uint32_t n = fragment(1, 1, &counter, message.data(),
                                         static_cast<std::uint32_t>(message.size()), fragments);
        for (std::uint32_t i = 0; i < n; ++i) {
            std::free(fragments[i].fragment);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Fragment)->Arg(ELI_PLATFORM_STATUS_SIZE)->Arg(65503)->Arg(3 * 65503);

// Joining the datagrams of one message back together, as the receive thread does.
void BM_Reassemble(benchmark::State &state) {
    const auto message = eli_message(static_cast<std::uint32_t>(state.range(0)));
    unsigned short counter = 0;
    fragmentObj_t fragments[5];
    const std::uint32_t n = fragment(1, 1, &counter, message.data(),
                                     static_cast<std::uint32_t>(message.size()), fragments);
    for (auto _ : state) {
        unsigned char *assembled = nullptr;
        std::uint32_t size = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            reassemble(fragments[i].fragment, fragments[i].sizeOfFragment, &assembled, &size);
        }
        if (assembled == nullptr) {
            state.SkipWithError("the message did not come back");
            break;
        }
        std::free(assembled);
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        std::free(fragments[i].fragment);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Reassemble)->Arg(ELI_PLATFORM_STATUS_SIZE)->Arg(65503)->Arg(3 * 65503);

// A datagram that reassembly refuses at once: the cost a flood of garbage imposes, without
// the log line.
void BM_ReassembleRejected(benchmark::State &state) {
    const unsigned char tooShort[3] = {0x31, 0x01, 0x00};
    for (auto _ : state) {
        unsigned char *assembled = nullptr;
        std::uint32_t size = 0;
        reassemble(tooShort, sizeof tooShort, &assembled, &size);
        benchmark::DoNotOptimize(assembled);
    }
}
BENCHMARK(BM_ReassembleRejected);

} // namespace
