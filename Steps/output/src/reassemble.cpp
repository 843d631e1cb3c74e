#include "reassemble.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ELI_Message.hpp"
#include "byte_order.hpp"
#include "ecoaLog.hpp"
#include "fragment.hpp"
#include "osl004_apos_exit.hpp"

namespace {

constexpr std::size_t kPlatformIds = 16;
constexpr std::size_t kChannelIds = 256;
constexpr std::uint16_t kNoSlot = 0xFFFF; // end of the waiting order
static_assert(kPlatformIds * kChannelIds <= kNoSlot);

struct ELI_payload {
    unsigned char *message;           // null when the slot is empty
    std::uint32_t currentMessageSize; // bytes assembled so far
    std::uint32_t expectedELISize;    // ELI header payloadSize + 20
    // Busy slots in the order of their last accepted fragment, longest waiting first.
    std::uint16_t older;
    std::uint16_t newer;
};
constexpr std::uint32_t kPayload = static_cast<std::uint32_t>(PAYLOAD_SIZE);

// The sender cuts a message into at most five fragments, so no genuine message is longer; a
// larger payloadSize is a corrupt or hostile header and must not size an allocation.
constexpr std::uint32_t kMaxMessageSize = 5 * kPayload;
static_assert(kMaxMessageSize == 327515);

// Only the ELI receive thread touches the table, so it needs no lock.
std::array<std::array<ELI_payload, kChannelIds>, kPlatformIds> messages{};

// The waiting order of the busy slots and the bytes their buffers hold together, which stay
// within `budget`. The budget is set once at start-up, possibly while the receive thread has
// begun to run.
std::atomic<std::uint32_t> budget{PARTIAL_MESSAGE_BUDGET};
std::uint16_t longestWaiting = kNoSlot;
std::uint16_t lastTouched = kNoSlot;
std::uint32_t partialBytes = 0;

// Texts of the lines reported for a rejected fragment; some carry two spaces after the dash,
// which the monitoring side matches byte for byte.
constexpr const char *kSecondMessage =
    "reassemble ERROR - received a 2nd message from same sender without completing 1st!\n";
constexpr const char *kBeginNoMark =
    "reassemble ERROR - incorrect message format (no ECOA mark in ELI header)\n";
constexpr const char *kBeginNotFull =
    "reassemble ERROR - received a BEGIN message not of full size (65503)\n";
constexpr const char *kMiddleBeforeBegin = "reassemble ERROR - MIDDLE received before BEGIN\n";
constexpr const char *kMiddleNotFull =
    "reassemble ERROR - received a MIDDLE message not of full size (65503)\n";
constexpr const char *kEndBeforeBegin = "reassemble ERROR - END received before BEGIN\n";
constexpr const char *kTotalMismatch =
    "reassemble ERROR - Total assembled size does not match expected payload size\n";
constexpr const char *kBeginEndNoMark =
    "reassemble ERROR -  incorrect message format (no ECOA mark in ELI header)\n";
constexpr const char *kBeginEndTooLarge =
    "reassemble ERROR -  received a BEGIN-END message with payload size > 65503\n";
constexpr const char *kBeginEndSizeMismatch =
    "reassemble ERROR -  message size received is not the same as ELI Header payload size\n";
constexpr const char *kShortDatagram =
    "reassemble ERROR - received a datagram shorter than the fragment header (4)\n";
constexpr const char *kBeginShort =
    "reassemble ERROR - received a BEGIN message shorter than the ELI header (20)\n";
constexpr const char *kBeginEndShort =
    "reassemble ERROR - received a BEGIN-END message shorter than the ELI header (20)\n";
constexpr const char *kBeginSizeOverflow =
    "reassemble ERROR - ELI header payload size too large to hold a message\n";
constexpr const char *kBeginTooLarge =
    "reassemble ERROR - received a BEGIN message with message size > 327515\n";
constexpr const char *kBeginLongerThanMessage =
    "reassemble ERROR - received a BEGIN message longer than its ELI header message size\n";
constexpr const char *kMiddleOverflow =
    "reassemble ERROR - received a MIDDLE message beyond the expected message size\n";
constexpr const char *kOverBudget = "reassemble ERROR - partial messages over their budget, "
                                    "discarded the one waiting longest (platform %u channel %u)\n";

void report(const char *text) {
    logGenericContainerLevelFormat<255>("%s", text);
}

// Sizes reaching here are bounded by kMaxMessageSize, so a failure is a genuine lack of memory,
// which the platform answers by ending the process, saying why where nothing else would.
unsigned char *allocate_message(std::uint32_t size) {
    auto *buffer = static_cast<unsigned char *>(std::malloc(size));
    if (buffer == nullptr) {
        std::array<char, 96> reason;
        std::snprintf(reason.data(), reason.size(),
                      "reassemble: cannot allocate %u bytes for a message, ending\n",
                      static_cast<unsigned>(size));
        End_Process_With_Reason(APOS_EXIT_NO_MEMORY, reason.data());
    }
    return buffer;
}

std::uint16_t index_of(const ELI_payload &slot) {
    return static_cast<std::uint16_t>(&slot - &messages[0][0]);
}
ELI_payload &slot_at(std::uint16_t index) {
    return messages[index / kChannelIds][index % kChannelIds];
}

void unlink(ELI_payload &slot) {
    (slot.older == kNoSlot ? longestWaiting : slot_at(slot.older).newer) = slot.newer;
    (slot.newer == kNoSlot ? lastTouched : slot_at(slot.newer).older) = slot.older;
}

// Moves a busy slot, or puts a newly busy one, to the end of the waiting order.
void touch(ELI_payload &slot, bool linked) {
    if (linked) {
        unlink(slot);
    }
    slot.older = lastTouched;
    slot.newer = kNoSlot;
    (lastTouched == kNoSlot ? longestWaiting : slot_at(lastTouched).newer) = index_of(slot);
    lastTouched = index_of(slot);
}

// Gives up the slot's buffer, if it has one, and leaves the slot empty.
void release(ELI_payload &slot) {
    if (slot.message != nullptr) {
        unlink(slot);
        partialBytes -= slot.expectedELISize;
    }
    slot.message = nullptr;
    slot.currentMessageSize = 0;
}

void empty_slot(ELI_payload &slot) {
    std::free(slot.message);
    release(slot);
}

// Without a time-out, refusing the newcomer would let one burst of BEGINs hold the budget
// against every later sender; discarding the longest waiting lets traffic through once the
// burst stops.
void make_room_for(std::uint32_t size) {
    const std::uint32_t most = budget.load(std::memory_order_relaxed);
    while (partialBytes > most - size) {
        const std::uint16_t oldest = longestWaiting;
        empty_slot(slot_at(oldest));
        logGenericContainerLevelFormat<255>(kOverBudget,
                                            static_cast<unsigned>(oldest / kChannelIds),
                                            static_cast<unsigned>(oldest % kChannelIds));
    }
}

// A new message from a sender abandons the one it had not finished.
void abandon_partial(ELI_payload &slot) {
    if (slot.message != nullptr) {
        empty_slot(slot);
        report(kSecondMessage);
    }
}

bool has_ecoa_mark(const unsigned char *content) {
    return drv::load_be16(content + ELI_OFFSET_ECOA_MARK) == ELI_Message__ECOA_MARK;
}

void on_begin(ELI_payload &slot, const unsigned char *content, std::uint32_t contentSize) {
    abandon_partial(slot);
    if (contentSize < ELI_HEADER_SIZE) {
        report(kBeginShort);
        return;
    }
    if (!has_ecoa_mark(content)) {
        report(kBeginNoMark);
        return;
    }
    const std::uint32_t eliCompletePayloadSize = drv::load_be32(content + ELI_OFFSET_PAYLOAD_SIZE);
    if (contentSize != kPayload) {
        report(kBeginNotFull);
        return;
    }
    if (eliCompletePayloadSize > UINT32_MAX - ELI_HEADER_SIZE) {
        report(kBeginSizeOverflow);
        return;
    }
    const std::uint32_t expected = eliCompletePayloadSize + ELI_HEADER_SIZE;
    if (expected > kMaxMessageSize) {
        report(kBeginTooLarge);
        return;
    }
    if (expected < kPayload) {
        report(kBeginLongerThanMessage);
        return;
    }
    make_room_for(expected);
    slot.expectedELISize = expected;
    slot.message = allocate_message(expected);
    std::memcpy(slot.message, content, kPayload);
    slot.currentMessageSize = kPayload;
    partialBytes += expected;
    touch(slot, false);
}

void on_middle(ELI_payload &slot, const unsigned char *content, std::uint32_t contentSize) {
    if (slot.message == nullptr) {
        report(kMiddleBeforeBegin);
        return;
    }
    if (contentSize != kPayload) {
        // The END will then fail the total size check and discard the message.
        report(kMiddleNotFull);
        return;
    }
    if (slot.expectedELISize - slot.currentMessageSize < kPayload) {
        // The message can no longer be right; holding on to it would only delay the same verdict.
        empty_slot(slot);
        report(kMiddleOverflow);
        return;
    }
    std::memcpy(slot.message + slot.currentMessageSize, content, kPayload);
    slot.currentMessageSize += kPayload;
    touch(slot, true);
}

void on_end(ELI_payload &slot, const unsigned char *content, std::uint32_t contentSize,
            unsigned char **assembled_message, std::uint32_t *assembled_message_size) {
    if (slot.message == nullptr) {
        report(kEndBeforeBegin);
        return;
    }
    // An END that overruns the buffer is refused before the copy; the totals cannot match either.
    if (contentSize != slot.expectedELISize - slot.currentMessageSize) {
        empty_slot(slot);
        report(kTotalMismatch);
        return;
    }
    if (contentSize > 0) {
        std::memcpy(slot.message + slot.currentMessageSize, content, contentSize);
    }
    *assembled_message = slot.message;
    *assembled_message_size = slot.expectedELISize;
    release(slot);
}

void on_begin_end(ELI_payload &slot, const unsigned char *content, std::uint32_t contentSize,
                  unsigned char **assembled_message, std::uint32_t *assembled_message_size) {
    abandon_partial(slot);
    if (contentSize < ELI_HEADER_SIZE) {
        report(kBeginEndShort);
        return;
    }
    if (!has_ecoa_mark(content)) {
        report(kBeginEndNoMark);
        return;
    }
    const std::uint32_t eliCompletePayloadSize = drv::load_be32(content + ELI_OFFSET_PAYLOAD_SIZE);
    if (eliCompletePayloadSize > kPayload - 1) {
        report(kBeginEndTooLarge);
        return;
    }
    if (contentSize - ELI_HEADER_SIZE != eliCompletePayloadSize) {
        report(kBeginEndSizeMismatch);
        return;
    }
    unsigned char *buffer = allocate_message(contentSize);
    std::memcpy(buffer, content, contentSize);
    *assembled_message = buffer;
    *assembled_message_size = contentSize;
}

} // namespace

std::uint32_t Partial_Message_Budget_For(std::uint64_t addressSpaceLeft) {
    if (addressSpaceLeft <= PARTIAL_MESSAGE_RESERVE + kMaxMessageSize) {
        return kMaxMessageSize;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(
        PARTIAL_MESSAGE_BUDGET, addressSpaceLeft - PARTIAL_MESSAGE_RESERVE));
}

void Set_Partial_Message_Budget(std::uint32_t bytes) {
    budget.store(std::clamp(bytes, kMaxMessageSize, PARTIAL_MESSAGE_BUDGET),
                 std::memory_order_relaxed);
}

std::uint32_t Partial_Message_Budget() {
    return budget.load(std::memory_order_relaxed);
}

void reassemble(const unsigned char *fragment, std::uint32_t rxMessageSize,
                unsigned char **assembled_message, std::uint32_t *assembled_message_size) {
    assert(assembled_message != nullptr && assembled_message_size != nullptr);
    *assembled_message = nullptr;
    *assembled_message_size = 0;

    if (rxMessageSize < FRAGMENT_HEADER_SIZE) {
        report(kShortDatagram);
        return;
    }
    const unsigned plid = fragment[0] & FRAGMENT_PLID_MASK;
    const unsigned messPart = fragment[0] & FRAGMENT_PART_MASK;
    const unsigned chid = fragment[1];
    // Bytes 2-3, the counter, are deliberately not read: order is judged by part codes and sizes.
    const unsigned char *eliContentPtr = fragment + FRAGMENT_HEADER_SIZE;
    const std::uint32_t eliContentSize = rxMessageSize - FRAGMENT_HEADER_SIZE;
    ELI_payload &slot = messages[plid][chid];

    switch (messPart) {
    case FRAGMENT_BEGIN:
        on_begin(slot, eliContentPtr, eliContentSize);
        break;
    case FRAGMENT_MIDDLE:
        on_middle(slot, eliContentPtr, eliContentSize);
        break;
    case FRAGMENT_END:
        on_end(slot, eliContentPtr, eliContentSize, assembled_message, assembled_message_size);
        break;
    default:
        on_begin_end(slot, eliContentPtr, eliContentSize, assembled_message,
                     assembled_message_size);
        break;
    }
}
