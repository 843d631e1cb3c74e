// Once the pools are made, fragmenting and reassembling take nothing from the heap: messages of
// every size round-trip, and floods, refused fragments and the budget's discards cost no
// allocation either.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "doubles/counting_log.hpp"
#include "doubles/malloc_counting.hpp"
#include "eli_build.hpp"
#include "fragment.hpp"
#include "pdDrovane_ELI_Report.hpp"
#include "reassemble.hpp"

namespace {

using namespace drv::eli_build;

constexpr std::uint32_t kFull = PAYLOAD_SIZE;

// What start-up does.
void start_up() {
    pdDrovane_ELI_Report__Use();
    Make_Fragment_Pool();
    Make_Reassembly_Pools();
    Set_Partial_Message_Budget(PARTIAL_MESSAGE_BUDGET);
}

// Fragments `message` and reassembles its datagrams as `sender`: the message handed back, if
// any. The datagrams stay in their bins while they are received, as a loopback would have them.
std::vector<unsigned char> round_trip(const Bytes &message, unsigned short *counter,
                                      const ELI_Sender &sender) {
    std::array<fragmentObj_t, FRAGMENT_POOL_BINS> datagrams{};
    const std::uint32_t n = fragment(0, 1, counter, message.data(),
                                     static_cast<std::uint32_t>(message.size()), datagrams.data());
    std::vector<unsigned char> got;
    for (std::uint32_t i = 0; i < n; ++i) {
        unsigned char *out = nullptr;
        std::uint32_t outSize = 0;
        reassemble(datagrams[i].fragment, datagrams[i].sizeOfFragment, sender, &out, &outSize);
        if (out != nullptr) {
            got.assign(out, out + outSize);
            Release_Assembled_Message(out);
        }
        Release_Fragment(datagrams[i].fragment);
    }
    return got;
}

void feed(const Bytes &d, const ELI_Sender &sender) {
    unsigned char *out = nullptr;
    std::uint32_t outSize = 0;
    reassemble(d.data(), static_cast<std::uint32_t>(d.size()), sender, &out, &outSize);
    if (out != nullptr) {
        Release_Assembled_Message(out);
    }
}

TEST(EliAllocations, NoneAfterThePoolsAreMade) {
    start_up();
    // Made before counting: every size of message, from a header alone to five fragments.
    const std::vector<Bytes> messages = {
        patterned_message(0),
        patterned_message(8),
        patterned_message(kFull - 20),
        patterned_message(kFull - 19),
        patterned_message(2 * kFull - 20),
        patterned_message(3 * kFull - 20 + 1),
        patterned_message(4 * kFull - 20),
        patterned_message(5 * kFull - 20),
    };
    const Bytes flood_begin = begin_announcing(5 * kFull - 20, 0, 1);
    const Bytes short_middle = datagram(FRAGMENT_MIDDLE, 0, 1, Bytes(10));
    const Bytes empty_single = datagram(FRAGMENT_BEGIN_END, 0, 1, {});
    std::vector<std::vector<unsigned char>> got(messages.size());
    unsigned short counter = 65530; // across the wrap on the way

    malloc_counting::reset();
    for (int pass = 0; pass < 3; ++pass) {
        for (std::size_t i = 0; i < messages.size(); ++i) {
            got[i] = round_trip(messages[i], &counter, ELI_Sender{0x0100007F, 60001});
        }
        // A flood of BEGINs from more senders than the budget holds, each discarding the one
        // waiting longest, then refused fragments.
        for (std::uint32_t k = 0; k < 80; ++k) {
            feed(flood_begin, ELI_Sender{0x0A000000U + k, 40000});
            feed(short_middle, ELI_Sender{0x0A000000U + k, 40000});
            feed(empty_single, ELI_Sender{0x0A000000U + k, 40000});
        }
    }
    const malloc_counting::Counts counts = malloc_counting::counts();

    EXPECT_EQ(counts.allocations, 0U);
    EXPECT_EQ(counts.frees, 0U);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_TRUE(Bytes(got[i].begin(), got[i].end()) == messages[i])
            << "message of " << messages[i].size() << " bytes";
    }
    EXPECT_GT(counting_log::count(), 0U) << "the flood was refused and discarded";
}

} // namespace
