#include "reassemble.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ELI_Message.hpp"
#include "bounded_format.hpp"
#include "buffer_bins.hpp"
#include "byte_order.hpp"
#include "eli_report.hpp"
#include "fragment.hpp"

namespace {

constexpr std::uint32_t kPayload = static_cast<std::uint32_t>(PAYLOAD_SIZE);

// The sender cuts a message into at most five fragments, so no genuine message is longer; a
// larger payloadSize is a corrupt or hostile header and must not size a buffer.
constexpr std::uint32_t kMaxFragments = 5;
constexpr std::uint32_t kMaxMessageSize = kMaxFragments * kPayload;
static_assert(kMaxMessageSize == 327515);

// A partial message announces at least one full payload (a shorter BEGIN is refused), so the
// budget never holds more partial messages than this; nor more full fragments.
constexpr std::uint32_t kMaxPartials = PARTIAL_MESSAGE_BUDGET / kPayload;
static_assert(kMaxPartials == 256);
constexpr std::uint16_t kNoSlot = 0xFFFF; // end of a list of slots
static_assert(kMaxPartials < kNoSlot);

// Messages handed to the caller and not yet given back: one is dispatched at a time.
constexpr std::uint32_t kDeliveryBins = 2;

// How a sender numbers the fragments of a message: each counter one more than the last (modulo
// 65536), or every one the same (a sender that does not number them). The second fragment
// tells which.
enum class Numbering : std::uint8_t { Unknown, Consecutive, Same };

struct ELI_payload {
    // Who sent it: the datagram's source and the fragment header's ids.
    ELI_Sender sender;
    unsigned char plid;
    unsigned char chid;
    Numbering numbering;
    std::uint8_t chunkCount;          // full fragments held so far
    std::uint32_t currentMessageSize; // bytes assembled so far
    std::uint32_t expectedELISize;    // ELI header payloadSize + 20
    std::uint16_t firstCounter;
    std::uint16_t lastCounter;
    std::array<std::uint16_t, kMaxFragments> chunks; // the bins of the fragments, in order
    // Busy slots in the order of their last accepted fragment, longest waiting first.
    std::uint16_t older;
    std::uint16_t newer;
    std::uint16_t nextInBucket; // the next slot of the same hash bucket
};

// Only the ELI receive thread touches the slots, so they need no lock. A slot is busy while it
// is in a bucket; the free ones are stacked.
constexpr std::uint32_t kBuckets = 256;
std::array<ELI_payload, kMaxPartials> slots{};
constexpr std::array<std::uint16_t, kBuckets> no_slots() noexcept {
    std::array<std::uint16_t, kBuckets> b{};
    for (auto &head : b) {
        head = kNoSlot;
    }
    return b;
}
constexpr std::array<std::uint16_t, kMaxPartials> every_slot() noexcept {
    std::array<std::uint16_t, kMaxPartials> f{};
    for (std::uint32_t i = 0; i < kMaxPartials; ++i) {
        f[i] = static_cast<std::uint16_t>(kMaxPartials - 1 - i);
    }
    return f;
}
std::array<std::uint16_t, kBuckets> buckets = no_slots();
std::array<std::uint16_t, kMaxPartials> freeSlots = every_slot();
std::uint32_t freeCount = kMaxPartials;

// The fragments of the partial messages, a full payload per bin, as many as the budget can
// hold; and the messages handed back. Made at start-up (Make_Reassembly_Pools and
// Set_Partial_Message_Budget).
drv::eli_bins::Buffer_Bins<kMaxPartials> chunkBins;
drv::eli_bins::Buffer_Bins<kDeliveryBins> deliveryBins;

// The waiting order of the busy slots and the bytes their messages announce together, which
// stay within `budget`. The budget is set at start-up, possibly while the receive thread has
// begun to run, and only once the bins for it are made.
std::atomic<std::uint32_t> budget{kMaxMessageSize};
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
constexpr const char *kOutOfSequence =
    "reassemble ERROR - fragment counter out of sequence, partial message discarded\n";
constexpr const char *kOverBudget = "reassemble ERROR - partial messages over their budget, "
                                    "discarded the one waiting longest (platform %u channel %u)\n";

void report(const char *text) {
    ELI_Report_Refused(text, static_cast<int>(std::strlen(text)));
}

// A buffer that cannot be had, every bin being out: the platform answers a lack of memory by
// ending the process, saying why where nothing else would.
[[noreturn]] void end_without_buffer(std::uint32_t size) {
    std::array<char, 96> reason;
    std::snprintf(reason.data(), reason.size(),
                  "reassemble: cannot allocate %u bytes for a message, ending\n",
                  static_cast<unsigned>(size));
    ELI_End_Said_On_Error(reason.data());
}

void make_pools() {
    if (!deliveryBins.make(kDeliveryBins, kMaxMessageSize)) {
        end_without_buffer(kDeliveryBins * kMaxMessageSize);
    }
    const std::uint32_t chunks = budget.load(std::memory_order_relaxed) / kPayload;
    if (!chunkBins.make(chunks, kPayload)) {
        end_without_buffer(chunks * kPayload);
    }
}

// A message of `size` bytes to hand back, in a bin of its own.
unsigned char *take_delivery(std::uint32_t size) {
    const std::uint32_t bin = deliveryBins.take();
    if (bin == drv::eli_bins::kNoBin) {
        end_without_buffer(size);
    }
    return deliveryBins.at(bin);
}

// A bin for one full fragment of a partial message. The budget keeps the fragments held within
// the bins made for it, so none running out means they are wrongly sized: treated as memory
// that cannot be had.
std::uint16_t take_chunk(std::uint32_t messageSize) {
    const std::uint32_t bin = chunkBins.take();
    if (bin == drv::eli_bins::kNoBin) {
        end_without_buffer(messageSize);
    }
    return static_cast<std::uint16_t>(bin);
}

std::uint32_t bucket_of(const ELI_Sender &sender, unsigned plid, unsigned chid) {
    std::uint32_t h = sender.address * 0x9E3779B1U;
    h ^= (static_cast<std::uint32_t>(sender.port) << 12) ^ (plid << 8) ^ chid;
    h *= 0x85EBCA6BU;
    return (h >> 24) % kBuckets;
}

ELI_payload *find(const ELI_Sender &sender, unsigned plid, unsigned chid) {
    // No partial message at all (the usual case between messages of many fragments): nothing to
    // look up.
    if (longestWaiting == kNoSlot) {
        return nullptr;
    }
    for (std::uint16_t i = buckets[bucket_of(sender, plid, chid)]; i != kNoSlot;
         i = slots[i].nextInBucket) {
        const ELI_payload &s = slots[i];
        if (s.plid == plid && s.chid == chid && s.sender.address == sender.address &&
            s.sender.port == sender.port) {
            return &slots[i];
        }
    }
    return nullptr;
}

std::uint16_t index_of(const ELI_payload &slot) {
    return static_cast<std::uint16_t>(&slot - slots.data());
}

void unlink(ELI_payload &slot) {
    (slot.older == kNoSlot ? longestWaiting : slots[slot.older].newer) = slot.newer;
    (slot.newer == kNoSlot ? lastTouched : slots[slot.newer].older) = slot.older;
}

// Moves a busy slot, or puts a newly busy one, to the end of the waiting order.
void touch(ELI_payload &slot, bool linked) {
    if (linked) {
        unlink(slot);
    }
    slot.older = lastTouched;
    slot.newer = kNoSlot;
    (lastTouched == kNoSlot ? longestWaiting : slots[lastTouched].newer) = index_of(slot);
    lastTouched = index_of(slot);
}

// A free slot for a new partial message; the budget leaves one (see kMaxPartials).
ELI_payload &open_slot(const ELI_Sender &sender, unsigned plid, unsigned chid) {
    assert(freeCount > 0);
    ELI_payload &slot = slots[freeSlots[--freeCount]];
    slot.sender = sender;
    slot.plid = static_cast<unsigned char>(plid);
    slot.chid = static_cast<unsigned char>(chid);
    slot.numbering = Numbering::Unknown;
    slot.chunkCount = 0;
    std::uint16_t &head = buckets[bucket_of(sender, plid, chid)];
    slot.nextInBucket = head;
    head = index_of(slot);
    return slot;
}

// Gives the slot's bins back and the slot up.
void close_slot(ELI_payload &slot) {
    std::uint16_t *link = &buckets[bucket_of(slot.sender, slot.plid, slot.chid)];
    while (*link != index_of(slot)) {
        link = &slots[*link].nextInBucket;
    }
    *link = slot.nextInBucket;
    unlink(slot);
    partialBytes -= slot.expectedELISize;
    for (std::uint32_t i = 0; i < slot.chunkCount; ++i) {
        chunkBins.give_back(slot.chunks[i]);
    }
    slot.chunkCount = 0;
    slot.currentMessageSize = 0;
    freeSlots[freeCount++] = index_of(slot);
}

// Without a time-out, refusing the newcomer would let one burst of BEGINs hold the budget
// against every later sender; discarding the longest waiting lets traffic through once the
// burst stops.
void make_room_for(std::uint32_t size) {
    // Acquired: the bins made for this budget are seen with it.
    const std::uint32_t most = budget.load(std::memory_order_acquire);
    while (partialBytes > most - size) {
        ELI_payload &oldest = slots[longestWaiting];
        const unsigned plid = oldest.plid;
        const unsigned chid = oldest.chid;
        close_slot(oldest);
        std::array<char, 255> line;
        const int length = std::snprintf(line.data(), line.size(), kOverBudget, plid, chid);
        ELI_Report_Refused(line.data(), static_cast<int>(Bounded_Length(length, line.size())));
    }
}

// A new message from a sender abandons the one it had not finished.
void abandon_partial(ELI_payload *slot) {
    if (slot != nullptr) {
        close_slot(*slot);
        report(kSecondMessage);
    }
}

// Whether `counter` may follow the fragments the slot holds; the first two fragments of a
// message tell how its sender numbers them.
bool in_sequence(ELI_payload &slot, std::uint16_t counter) {
    const auto next = static_cast<std::uint16_t>(slot.lastCounter + 1U);
    switch (slot.numbering) {
    case Numbering::Unknown:
        if (counter == next) {
            slot.numbering = Numbering::Consecutive;
        } else if (counter == slot.firstCounter) {
            slot.numbering = Numbering::Same;
        } else {
            return false;
        }
        break;
    case Numbering::Consecutive:
        if (counter != next) {
            return false;
        }
        break;
    case Numbering::Same:
        if (counter != slot.firstCounter) {
            return false;
        }
        break;
    }
    slot.lastCounter = counter;
    return true;
}

// A fragment that does not follow: the message can no longer be what its sender built.
bool keeps_sequence(ELI_payload &slot, std::uint16_t counter) {
    if (in_sequence(slot, counter)) {
        return true;
    }
    close_slot(slot);
    report(kOutOfSequence);
    return false;
}

bool has_ecoa_mark(const unsigned char *content) {
    return drv::load_be16(content + ELI_OFFSET_ECOA_MARK) == ELI_Message__ECOA_MARK;
}

struct Fragment_Of {
    ELI_Sender sender;
    unsigned plid;
    unsigned chid;
    std::uint16_t counter;
    const unsigned char *content;
    std::uint32_t contentSize;
};

void on_begin(const Fragment_Of &f) {
    abandon_partial(find(f.sender, f.plid, f.chid));
    if (f.contentSize < ELI_HEADER_SIZE) {
        report(kBeginShort);
        return;
    }
    if (!has_ecoa_mark(f.content)) {
        report(kBeginNoMark);
        return;
    }
    const std::uint32_t eliCompletePayloadSize =
        drv::load_be32(f.content + ELI_OFFSET_PAYLOAD_SIZE);
    if (f.contentSize != kPayload) {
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
    const std::uint16_t chunk = take_chunk(expected);
    ELI_payload &slot = open_slot(f.sender, f.plid, f.chid);
    slot.expectedELISize = expected;
    slot.chunks[0] = chunk;
    slot.chunkCount = 1;
    std::memcpy(chunkBins.at(chunk), f.content, kPayload);
    slot.currentMessageSize = kPayload;
    slot.firstCounter = f.counter;
    slot.lastCounter = f.counter;
    partialBytes += expected;
    touch(slot, false);
}

void on_middle(const Fragment_Of &f) {
    ELI_payload *slot = find(f.sender, f.plid, f.chid);
    if (slot == nullptr) {
        report(kMiddleBeforeBegin);
        return;
    }
    if (!keeps_sequence(*slot, f.counter)) {
        return;
    }
    if (f.contentSize != kPayload) {
        // The END will then fail the total size check and discard the message.
        report(kMiddleNotFull);
        return;
    }
    if (slot->expectedELISize - slot->currentMessageSize < kPayload) {
        // The message can no longer be right; holding on to it would only delay the same verdict.
        close_slot(*slot);
        report(kMiddleOverflow);
        return;
    }
    const std::uint16_t chunk = take_chunk(slot->expectedELISize);
    std::memcpy(chunkBins.at(chunk), f.content, kPayload);
    slot->chunks[slot->chunkCount++] = chunk;
    slot->currentMessageSize += kPayload;
    touch(*slot, true);
}

void on_end(const Fragment_Of &f, unsigned char **assembled_message,
            std::uint32_t *assembled_message_size) {
    ELI_payload *slot = find(f.sender, f.plid, f.chid);
    if (slot == nullptr) {
        report(kEndBeforeBegin);
        return;
    }
    if (!keeps_sequence(*slot, f.counter)) {
        return;
    }
    // An END that overruns the message is refused before the copy; the totals cannot match.
    if (f.contentSize != slot->expectedELISize - slot->currentMessageSize) {
        close_slot(*slot);
        report(kTotalMismatch);
        return;
    }
    unsigned char *message = take_delivery(slot->expectedELISize);
    for (std::uint32_t i = 0; i < slot->chunkCount; ++i) {
        std::memcpy(message + static_cast<std::size_t>(i) * kPayload, chunkBins.at(slot->chunks[i]),
                    kPayload);
    }
    if (f.contentSize > 0) {
        std::memcpy(message + slot->currentMessageSize, f.content, f.contentSize);
    }
    *assembled_message = message;
    *assembled_message_size = slot->expectedELISize;
    close_slot(*slot);
}

void on_begin_end(const Fragment_Of &f, unsigned char **assembled_message,
                  std::uint32_t *assembled_message_size) {
    abandon_partial(find(f.sender, f.plid, f.chid));
    if (f.contentSize < ELI_HEADER_SIZE) {
        report(kBeginEndShort);
        return;
    }
    if (!has_ecoa_mark(f.content)) {
        report(kBeginEndNoMark);
        return;
    }
    const std::uint32_t eliCompletePayloadSize =
        drv::load_be32(f.content + ELI_OFFSET_PAYLOAD_SIZE);
    if (eliCompletePayloadSize > kPayload - 1) {
        report(kBeginEndTooLarge);
        return;
    }
    if (f.contentSize - ELI_HEADER_SIZE != eliCompletePayloadSize) {
        report(kBeginEndSizeMismatch);
        return;
    }
    unsigned char *message = take_delivery(f.contentSize);
    std::memcpy(message, f.content, f.contentSize);
    *assembled_message = message;
    *assembled_message_size = f.contentSize;
}

} // namespace

std::uint32_t Partial_Message_Budget_For(std::uint64_t addressSpaceLeft) {
    if (addressSpaceLeft <= PARTIAL_MESSAGE_RESERVE + kMaxMessageSize) {
        return kMaxMessageSize;
    }
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(
        PARTIAL_MESSAGE_BUDGET, addressSpaceLeft - PARTIAL_MESSAGE_RESERVE));
}

void Make_Reassembly_Pools() {
    make_pools();
}

void Set_Partial_Message_Budget(std::uint32_t bytes) {
    const std::uint32_t kept = std::clamp(bytes, kMaxMessageSize, PARTIAL_MESSAGE_BUDGET);
    // The bins first: the receive thread may take them as soon as it sees the budget.
    if (!chunkBins.make(kept / kPayload, kPayload)) {
        end_without_buffer(kept / kPayload * kPayload);
    }
    budget.store(kept, std::memory_order_release);
}

std::uint32_t Partial_Message_Budget() {
    return budget.load(std::memory_order_relaxed);
}

void Release_Assembled_Message(unsigned char *message) {
    if (const std::uint32_t bin = deliveryBins.index_of(message); bin != drv::eli_bins::kNoBin) {
        deliveryBins.give_back(bin);
    } else {
        std::free(message);
    }
}

void reassemble(const unsigned char *fragment, std::uint32_t rxMessageSize,
                unsigned char **assembled_message, std::uint32_t *assembled_message_size) {
    reassemble(fragment, rxMessageSize, ELI_Sender{}, assembled_message, assembled_message_size);
}

void reassemble(const unsigned char *fragment, std::uint32_t rxMessageSize,
                const ELI_Sender &sender, unsigned char **assembled_message,
                std::uint32_t *assembled_message_size) {
    assert(assembled_message != nullptr && assembled_message_size != nullptr);
    *assembled_message = nullptr;
    *assembled_message_size = 0;
    // A program that did not make them at start-up gets them at its first datagram.
    if (deliveryBins.made() == 0) {
        make_pools();
    }

    if (rxMessageSize < FRAGMENT_HEADER_SIZE) {
        report(kShortDatagram);
        return;
    }
    const Fragment_Of f{sender,
                        static_cast<unsigned>(fragment[0] & FRAGMENT_PLID_MASK),
                        fragment[1],
                        drv::load_be16(fragment + 2),
                        fragment + FRAGMENT_HEADER_SIZE,
                        rxMessageSize - FRAGMENT_HEADER_SIZE};

    switch (fragment[0] & FRAGMENT_PART_MASK) {
    case FRAGMENT_BEGIN:
        on_begin(f);
        break;
    case FRAGMENT_MIDDLE:
        on_middle(f);
        break;
    case FRAGMENT_END:
        on_end(f, assembled_message, assembled_message_size);
        break;
    default:
        on_begin_end(f, assembled_message, assembled_message_size);
        break;
    }
}
