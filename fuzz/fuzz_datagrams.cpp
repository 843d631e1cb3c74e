// The receive path: the input is a sequence of datagrams, each a 2-byte big-endian length and
// that many bytes (cut to what is left). Each goes through the receive thread's own step (the
// length check, reassembly, and dispatch of every completed message), with this domain up.
#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ELI_Message.hpp"
#include "byte_order.hpp"
#include "doubles/recording_channel.hpp"
#include "doubles/recording_log.hpp"
#include "fragment.hpp"
#include "pdDrovane_ELI_Support.hpp"
#include "pdDrovane_PD_Manager.hpp"
#include "reassemble.hpp"

namespace {

// Ends every message left under assembly, so that each input starts from empty slots and a
// finding reproduces from its input alone.
void empty_slots(const std::bitset<16 * 256> &touched) {
    std::vector<unsigned char> closing(FRAGMENT_HEADER_SIZE + ELI_HEADER_SIZE, 0);
    drv::store_be16(closing.data() + FRAGMENT_HEADER_SIZE, ELI_Message__ECOA_MARK);
    for (std::size_t i = 0; i < touched.size(); ++i) {
        if (!touched[i]) {
            continue;
        }
        closing[0] = static_cast<unsigned char>(FRAGMENT_BEGIN_END | (i >> 8));
        closing[1] = static_cast<unsigned char>(i & 0xFF);
        unsigned char *message = nullptr;
        std::uint32_t size = 0;
        reassemble(closing.data(), static_cast<std::uint32_t>(closing.size()), &message, &size);
        Release_Assembled_Message(message);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pdDrovane_PD_Manager__Initialise();
    pdDrovane_ELI_Support__Initialise();
    pdDrovane_PD_Manager__Set_PD_Status(ELI_PD_THIS_DOMAIN, ELI_Message__PlatformStatus_UP);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    recording_channel::clear();
    recording_log::clear();
    // A received status may have marked this domain or its manager; start each input alike.
    pdDrovane_PD_Manager__Set_PD_Status(ELI_PD_PLATFORM_MANAGER, ELI_Message__PlatformStatus_DOWN);
    pdDrovane_PD_Manager__Set_PD_Status(ELI_PD_THIS_DOMAIN, ELI_Message__PlatformStatus_UP);

    std::bitset<16 * 256> touched;
    std::size_t at = 0;
    while (size - at >= 2) {
        const std::size_t announced = drv::load_be16(data + at);
        at += 2;
        const std::size_t length = std::min(announced, size - at);
        // A buffer of exactly the datagram's length, so any read beyond it is caught.
        const std::vector<unsigned char> datagram(data + at, data + at + length);
        at += length;
        if (datagram.size() >= 2) {
            touched.set(((datagram[0] & FRAGMENT_PLID_MASK) << 8) | datagram[1]);
        }
        pdDrovane_ELI_Support__Receive_Datagram(datagram.data(), static_cast<int>(datagram.size()));
    }
    empty_slots(touched);
    return 0;
}
