// Reassembly driven by seeded random sequences of fragments against a small model of the slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "doubles/counting_log.hpp"
#include "counter_start.hpp"
#include "eli_build.hpp"
#include "reassemble.hpp"
#include "pdDrovane_ELI_Report.hpp"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature. The Clang test is
// nested because a preprocessor without __has_feature could not parse it in the same condition.
#define DRV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DRV_TEST_ASAN 1
#endif
#endif

#ifdef DRV_TEST_ASAN
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// The platform's reports and the full budget, as the program starts them.
[[maybe_unused]] const bool kStarted = [] {
    pdDrovane_ELI_Report__Use();
    Set_Partial_Message_Budget(PARTIAL_MESSAGE_BUDGET);
    return true;
}();

using drv::eli_build::Bytes;
using Key = std::pair<unsigned, unsigned>;
constexpr std::uint32_t kFull = PAYLOAD_SIZE;
// 64 bits wide, like the totals compared with it: 5 * 65503 = 327515.
constexpr std::uint64_t kLargest = 5ULL * kFull;

// What the receiver should hold per sender, and what one datagram should produce.
class SlotModel {
  public:
    // What one reassemble() call should show from outside: how many log lines it writes and the
    // message it hands back, if any.
    struct Expect {
        std::size_t lines = 0;
        std::optional<Bytes> message;
    };

    Expect apply(const Bytes &d) {
        Expect e;
        if (d.size() < FRAGMENT_HEADER_SIZE) {
            e.lines = 1;
            return e;
        }
        Slot &s = slots_[{d[0] & 0x0FU, d[1]}];
        const unsigned part = d[0] & 0x30U;
        const Bytes content(d.begin() + FRAGMENT_HEADER_SIZE, d.end());
        const auto counter = static_cast<std::uint16_t>(d[2] << 8 | d[3]);

        if (part == FRAGMENT_MIDDLE || part == FRAGMENT_END) {
            if (!s.busy) {
                e.lines = 1;
            } else if (!follows(s, counter)) {
                e.lines = 1;
                s = Slot{};
            } else if (part == FRAGMENT_MIDDLE) {
                if (content.size() != kFull) {
                    e.lines = 1;
                } else if (s.bytes.size() + kFull > s.expected) {
                    e.lines = 1;
                    s = Slot{};
                } else {
                    s.bytes.insert(s.bytes.end(), content.begin(), content.end());
                }
            } else {
                s.bytes.insert(s.bytes.end(), content.begin(), content.end());
                if (s.bytes.size() == s.expected) {
                    e.message = std::move(s.bytes);
                } else {
                    e.lines = 1;
                }
                s = Slot{};
            }
            return e;
        }

        if (s.busy) {
            e.lines = 1;
            s = Slot{};
        }
        if (content.size() < ELI_HEADER_SIZE ||
            drv::load_be16(content.data()) != ELI_Message__ECOA_MARK) {
            ++e.lines;
            return e;
        }
        const std::uint64_t payload = drv::load_be32(content.data() + ELI_OFFSET_PAYLOAD_SIZE);
        if (part == FRAGMENT_BEGIN_END) {
            if (payload >= kFull || content.size() - ELI_HEADER_SIZE != payload) {
                ++e.lines;
            } else {
                e.message = content;
            }
            return e;
        }
        const std::uint64_t total = payload + ELI_HEADER_SIZE;
        if (content.size() != kFull || total > kLargest || total < kFull) {
            ++e.lines;
            return e;
        }
        s.busy = true;
        s.expected = total;
        s.bytes = content;
        s.first = s.last = counter;
        return e;
    }

    std::vector<Key> touched() const {
        std::vector<Key> keys;
        for (const auto &[key, slot] : slots_) {
            keys.push_back(key);
        }
        return keys;
    }

  private:
    struct Slot {
        bool busy = false;
        std::uint64_t expected = 0;
        Bytes bytes;
        std::uint16_t first = 0;
        std::uint16_t last = 0;
        int step = -1; // between the counters: +1, 0, or unknown until the second fragment
    };

    // The counters of a message go up by one (modulo 65536) or stay the same; the second
    // fragment says which.
    static bool follows(Slot &s, std::uint16_t counter) {
        const int step = counter == static_cast<std::uint16_t>(s.last + 1) ? 1
                         : counter == s.first                              ? 0
                                                                           : -2;
        if (step == -2 || (s.step != -1 && step != s.step) || (step == 0 && s.last != s.first)) {
            return false;
        }
        s.step = step;
        s.last = counter;
        return true;
    }
    std::map<Key, Slot> slots_;
};

// Produces plausible traffic, mostly well-formed, from a few senders, with the mistakes and
// corruptions that the receiver has to survive.
class Traffic {
  public:
    explicit Traffic(unsigned seed) : rng_(seed) {}

    Bytes next() {
        static constexpr std::array<Key, 4> senders{{{0, 0}, {1, 1}, {1, 2}, {15, 255}}};
        const Key key = senders[pick(senders.size())];
        const auto plid = static_cast<unsigned char>(key.first);
        const auto chid = static_cast<unsigned char>(key.second);
        Source &src = sources_[key];
        // Two of the senders number their fragments, from near the wrap; two do not. Now and
        // then a counter jumps, as if fragments were lost or came out of order.
        const bool numbers = key.first == 1;
        if (numbers && !src.started) {
            src.counter = static_cast<std::uint16_t>(65536 - 40 - key.second);
            src.started = true;
        }
        const std::uint16_t counter =
            pick(20) == 0 ? static_cast<std::uint16_t>(rng_())
                          : (numbers ? src.counter++ : static_cast<std::uint16_t>(key.second));
        const auto datagram = [counter](unsigned char part, unsigned char p, unsigned char c,
                                        const Bytes &content) {
            return drv::eli_build::datagram(part, p, c, content, counter);
        };
        const unsigned roll = pick(100);

        if (roll < 15) {
            const std::uint32_t payload = pick(8) == 0 ? kFull - 20 : pick(64);
            return datagram(FRAGMENT_BEGIN_END, plid, chid,
                            drv::eli_build::patterned_message(payload, roll));
        }
        if (roll < 20) {
            Bytes m = drv::eli_build::patterned_message(pick(64), roll);
            corrupt(m);
            return datagram(FRAGMENT_BEGIN_END, plid, chid, m);
        }
        if (roll < 40) {
            // Half of the sizes sit next to a whole number of fragments, where an off-by-one
            // in the bounds shows.
            const auto total = static_cast<std::uint32_t>(
                pick(2) == 0 ? kFull + pick(4 * kFull + 1)
                             : std::clamp<std::uint64_t>((1 + pick(5)) * kFull + pick(3) - 1, kFull,
                                                         kLargest));
            src.message = drv::eli_build::patterned_message(total - ELI_HEADER_SIZE, roll);
            src.sent = kFull;
            return datagram(FRAGMENT_BEGIN, plid, chid,
                            drv::eli_build::slice(src.message, 0, kFull));
        }
        if (roll < 45) {
            Bytes d =
                drv::eli_build::begin_announcing(static_cast<std::uint32_t>(rng_()), plid, chid);
            if (pick(2) == 0) {
                d.resize(pick(static_cast<unsigned>(d.size())));
            }
            return d;
        }
        if (roll < 65) {
            Bytes part(kFull, static_cast<unsigned char>(roll));
            for (std::size_t i = 0; i < kFull && src.sent + i < src.message.size(); ++i) {
                part[i] = src.message[src.sent + i];
            }
            src.sent += kFull;
            return datagram(FRAGMENT_MIDDLE, plid, chid, part);
        }
        if (roll < 68) {
            return datagram(FRAGMENT_MIDDLE, plid, chid, Bytes(pick(kFull), 0x5A));
        }
        if (roll < 93) {
            Bytes rest;
            if (src.sent < src.message.size()) {
                rest = drv::eli_build::slice(src.message, src.sent, src.message.size() - src.sent);
            }
            if (roll >= 88 || rest.size() > kFull) {
                rest.resize(pick(kFull + 1));
            }
            src.sent = src.message.size();
            return datagram(FRAGMENT_END, plid, chid, rest);
        }
        Bytes junk(pick(32));
        for (auto &b : junk) {
            b = static_cast<unsigned char>(rng_());
        }
        return junk;
    }

  private:
    struct Source {
        Bytes message;
        std::size_t sent = 0;
        std::uint16_t counter = 0;
        bool started = false;
    };

    // Uniform over 0 to n - 1; n must not be 0, because n - 1 would wrap.
    unsigned pick(std::size_t n) {
        return static_cast<unsigned>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_));
    }
    // Every branch makes a valid BEGIN-END unacceptable: a wrong mark, or a payload size that no
    // longer matches the content.
    void corrupt(Bytes &m) {
        switch (pick(3)) {
        case 0:
            m[pick(2)] ^= 0x01; // the mark
            break;
        case 1:
            m[ELI_OFFSET_PAYLOAD_SIZE + pick(4)] ^= static_cast<unsigned char>(1U << pick(8));
            break;
        default:
            m.resize(pick(m.size()));
            break;
        }
    }

    std::mt19937 rng_;
    std::map<Key, Source> sources_;
};

// Runs `steps` datagrams of one seed, checking every call against the model, then ends every
// partial message with a BEGIN-END so that the receiver holds no buffer any more.
void run_sequence(unsigned seed, int steps) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    SlotModel model;
    Traffic traffic(seed);
    std::size_t delivered = 0;
    auto check = [&](const Bytes &d, int step) {
        const SlotModel::Expect want = model.apply(d);
        const std::size_t before = counting_log::count();
        unsigned char *out = nullptr;
        std::uint32_t outSize = 0;
        reassemble(d.data(), static_cast<std::uint32_t>(d.size()), &out, &outSize);
        const std::size_t lines = counting_log::count() - before;
        bool ok = lines == want.lines && (out != nullptr) == want.message.has_value();
        if (ok && out != nullptr) {
            ok = outSize == want.message->size() &&
                 std::equal(out, out + outSize, want.message->begin()) &&
                 outSize == ELI_HEADER_SIZE + drv::load_be32(out + ELI_OFFSET_PAYLOAD_SIZE);
            ++delivered;
        }
        Release_Assembled_Message(out);
        if (!ok) {
            ADD_FAILURE() << "step " << step << ": datagram of " << d.size() << " bytes, byte 0 0x"
                          << std::hex << (d.empty() ? 0 : d[0]) << std::dec << ": logged " << lines
                          << " line(s), expected " << want.lines
                          << "; last line: " << counting_log::last() << "message "
                          << (out ? "handed back" : "none") << ", expected "
                          << (want.message ? "one" : "none");
        }
        return ok;
    };
    for (int step = 0; step < steps; ++step) {
        if (!check(traffic.next(), step)) {
            return;
        }
    }
    for (const Key &key : model.touched()) {
        check(drv::eli_build::datagram(FRAGMENT_BEGIN_END, static_cast<unsigned char>(key.first),
                                       static_cast<unsigned char>(key.second),
                                       drv::eli_build::patterned_message(4)),
              steps);
    }
    // A sequence that delivers nothing would test little.
    EXPECT_GT(delivered, static_cast<std::size_t>(steps / 20));
}

constexpr std::array<unsigned, 4> kSeeds{1, 20240531, 77, 4242};

TEST(ReassembleModel, SeededSequencesMatchTheModel) {
    for (unsigned seed : kSeeds) {
        run_sequence(seed, 3000);
    }
}

TEST(ReassembleModel, SeededSequencesLeaveNoBufferBehind) {
#ifdef DRV_TEST_ASAN
    // A short first run lets the test framework make its one-time allocations (the trace stack)
    // before the count starts.
    run_sequence(0, 50);
    // Model and traffic are destroyed when each run returns, so a difference in the second reading
    // points to memory kept elsewhere, such as a slot's buffer.
    const std::size_t before = __sanitizer_get_current_allocated_bytes();
    for (unsigned seed : kSeeds) {
        run_sequence(seed, 1500);
    }
    const std::size_t after = __sanitizer_get_current_allocated_bytes();
    EXPECT_EQ(after, before) << "heap bytes in use before " << before << ", after " << after;
#else
    GTEST_SKIP() << "needs the allocator statistics of an AddressSanitizer build";
#endif
}

} // namespace

namespace {

// One sender's 5-fragment messages over a link that loses 1 % of its Ethernet frames at MTU
// 1500 (a datagram of 65507 bytes is 45 frames, lost whole with any of them). What the receiver
// hands back is compared with the message whose END completed it: (delivered, wrong).
std::pair<std::size_t, std::size_t> lossy_link(bool numbered, unsigned messages) {
    constexpr double kFrameLoss = 0.01;
    constexpr unsigned kFramesPerDatagram = (FRAGMENT_SIZE + 8 + 1479) / 1480;
    static_assert(kFramesPerDatagram == 45);
    std::mt19937 rng(numbered ? 11 : 12);
    std::bernoulli_distribution frameLost(kFrameLoss);
    const ELI_Sender sender{0x0200000A, 60001};
    unsigned short counter = Counter_Start<unsigned short>();
    std::size_t delivered = 0;
    std::size_t wrong = 0;
    for (unsigned k = 0; k < messages; ++k) {
        const Bytes message = drv::eli_build::patterned_message(kLargest - ELI_HEADER_SIZE, k);
        const std::vector<Bytes> datagrams =
            drv::eli_build::fragments_of(message, 0, 1, numbered ? counter : 0);
        counter = static_cast<unsigned short>(counter + datagrams.size());
        for (const Bytes &d : datagrams) {
            bool lost = false;
            for (unsigned f = 0; f < kFramesPerDatagram; ++f) {
                lost = frameLost(rng) || lost;
            }
            if (lost) {
                continue;
            }
            unsigned char *out = nullptr;
            std::uint32_t outSize = 0;
            reassemble(d.data(), static_cast<std::uint32_t>(d.size()), sender, &out, &outSize);
            if (out != nullptr) {
                ++delivered;
                wrong +=
                    !(outSize == message.size() && std::equal(out, out + outSize, message.begin()));
                Release_Assembled_Message(out);
            }
        }
    }
    return {delivered, wrong};
}

// A sender that numbers its fragments never gets bytes it did not send delivered; one that
// does not (all counters equal) still does, as every sender did when counters were not read.
TEST(ReassembleModel, LossyLinkDeliversOnlyWhatWasSent) {
    constexpr unsigned kMessages = 3000;
    const auto [delivered, wrong] = lossy_link(true, kMessages);
    const auto [deliveredUnnumbered, wrongUnnumbered] = lossy_link(false, kMessages);
    std::printf("1 %% frame loss, %u messages of 327515 bytes: numbered %zu delivered, %zu wrong "
                "(%.1f %%); unnumbered %zu delivered, %zu wrong (%.1f %%)\n",
                kMessages, delivered, wrong, 100.0 * static_cast<double>(wrong) / delivered,
                deliveredUnnumbered, wrongUnnumbered,
                100.0 * static_cast<double>(wrongUnnumbered) / deliveredUnnumbered);
    EXPECT_EQ(wrong, 0U);
    EXPECT_GT(delivered, kMessages / 20);
    EXPECT_GT(wrongUnnumbered, 0U) << "the loss never made a wrong message: the case shows nothing";
}

} // namespace
