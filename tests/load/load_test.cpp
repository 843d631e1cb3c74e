// Floods a running pdDrovane with about a million datagrams of a seeded mix (eli_traffic.hpp)
// and checks that it comes out of it whole: it answers a status request at once, it has the
// same threads as before, and its resident memory is where the mix bounds it.
//
// Memory: every BEGIN that reassembly accepts goes to one of kPartialSlots slots and announces a
// message of at most two fragments, so partial messages can never hold more than
// kPartialBoundBytes (256 x 131006 bytes, 32 MiB), however many datagrams are sent or dropped.
// After each phase a sweep sends one status request to each of those slots, paced by its reply,
// which frees whatever partial message the slot held. Two checks follow:
//   - after the second phase, VmRSS is at most kPartialBoundBytes + kSlack above its value before
//     the flood (the allocator may keep freed partial buffers resident, never more than that);
//   - the second phase, the same mix again, grows VmRSS by at most kPhaseGrowth: the first phase
//     has already taken the allocator to its high-water mark, so what a second one adds is
//     what it leaks (a leak of one 28-byte message per status request alone is several MiB).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eli_traffic.hpp"
#include "pd_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kDatagramsPerPhase = 500000;
constexpr auto kPhaseTimeLimit = 25s;
constexpr int kPhases = 2;
constexpr long kSlackKib = 16 * 1024;
constexpr long kPhaseGrowthKib = 4 * 1024;
constexpr long kPartialBoundKib = static_cast<long>(load::kPartialBoundBytes / 1024);
constexpr auto kAnswerLimit = 2s;

// Counts the platform statuses that arrive on the platform manager's port and drains the
// monitoring port, on a thread of its own; waits for a count under a condition variable.
class Peers {
  public:
    Peers()
        : pm_(load::udp_bound(load::kPmPort, 8 << 20)),
          monitor_(load::udp_bound(load::kMonitorPort, 8 << 20)), thread_([this] { run(); }) {}
    ~Peers() {
        stop_ = true;
        thread_.join();
        ::close(pm_);
        ::close(monitor_);
    }
    std::uint64_t statuses() const { return statuses_.load(); }
    bool wait_statuses(std::uint64_t n, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return statuses_.load() >= n; });
    }
    bool saw_monitor_text(const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex_);
        return monitorTexts_.find(text) != std::string::npos;
    }

  private:
    void run() {
        std::vector<unsigned char> buf(70000);
        while (!stop_) {
            const int n = load::receive(pm_, buf.data(), buf.size(), 20);
            if (n > 0 && load::is_platform_status(buf.data(), static_cast<std::size_t>(n))) {
                std::lock_guard<std::mutex> lock(mutex_);
                statuses_.fetch_add(1);
                cv_.notify_all();
            }
            for (int i = 0; i < 256; ++i) {
                const int m = load::receive(monitor_, buf.data(), buf.size(), 0);
                if (m <= 0) {
                    break;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                if (monitorTexts_.size() < 64 * 1024) { // the start-up lines are all we look at
                    monitorTexts_.append(reinterpret_cast<const char *>(buf.data()),
                                         static_cast<std::size_t>(m));
                    monitorTexts_.push_back('\n');
                }
            }
        }
    }
    int pm_;
    int monitor_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> statuses_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string monitorTexts_;
    std::thread thread_;
};

std::string describe(const std::vector<load::Task> &tasks) {
    std::string s;
    for (const auto &t : tasks) {
        s += std::to_string(t.tid) + ":" + t.name + "(" + t.state + ") ";
    }
    return s;
}

std::vector<std::pair<pid_t, std::string>> identities(const std::vector<load::Task> &tasks) {
    std::vector<std::pair<pid_t, std::string>> ids;
    for (const auto &t : tasks) {
        ids.emplace_back(t.tid, t.name);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Sends a status request and returns how long its answer took, or -1 ms if none came in time.
std::chrono::milliseconds ask_status(int tx, Peers &peers, load::Slot slot,
                                     std::chrono::milliseconds limit) {
    const std::uint64_t before = peers.statuses();
    const auto t0 = Clock::now();
    load::send_to(tx, load::kPdPort, load::Mix::status_request(slot));
    if (!peers.wait_statuses(before + 1, limit)) {
        return std::chrono::milliseconds(-1);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

// Waits until neither the statuses received nor the lines printed change for `quiet`.
void wait_until_quiet(const load::PdProcess &pd, Peers &peers, std::chrono::milliseconds quiet) {
    const auto deadline = Clock::now() + 20s;
    auto lastLines = pd.lines();
    auto lastStatuses = peers.statuses();
    auto since = Clock::now();
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms); // polling a counter, not standing in for a handshake
        if (pd.lines() != lastLines || peers.statuses() != lastStatuses) {
            lastLines = pd.lines();
            lastStatuses = peers.statuses();
            since = Clock::now();
        } else if (Clock::now() - since >= quiet) {
            return;
        }
    }
}

std::uint64_t count_of(const std::map<std::string, std::uint64_t> &counts,
                       const std::string &text) {
    const std::string key = load::line_key(text);
    std::uint64_t n = 0;
    for (const auto &[k, c] : counts) {
        // Texts without a line end run into the next line: count every key that holds the text.
        for (auto pos = k.find(key); pos != std::string::npos; pos = k.find(key, pos + 1)) {
            n += c;
        }
    }
    return n;
}

// DRV_LOAD_DATAGRAMS scales the flood down where pdDrovane runs many times slower (the
// sanitizer builds); every check still holds at any size.
std::uint64_t datagrams_per_phase() {
    const char *text = std::getenv("DRV_LOAD_DATAGRAMS");
    const std::uint64_t n = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
    return n > 0 ? n : kDatagramsPerPhase;
}

} // namespace

TEST(Load, FloodLeavesTheDomainAnsweringWithItsThreadsAndBoundedMemory) {
    if (std::getenv("DRV_IN_NETNS") == nullptr) {
        GTEST_SKIP() << "binds the fixed UDP ports: run through tests/netns_run.sh";
    }
    Peers peers;
    load::PdProcess pd(DRV_PDDROVANE_PATH, load::standard_pinfo());
    const int tx = load::udp_unbound();

    // Start-up: down, up, up on the platform manager's port, then the module reaches RUNNING.
    ASSERT_TRUE(peers.wait_statuses(3, 10s)) << pd.first_output();
    const auto running = Clock::now() + 10s;
    while (!peers.saw_monitor_text("$3_Drovane/Drovane_main_Instance:RUNNING") &&
           Clock::now() < running) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(peers.saw_monitor_text("$3_Drovane/Drovane_main_Instance:RUNNING"))
        << pd.first_output();
    ASSERT_GE(ask_status(tx, peers, {0, 1}, kAnswerLimit).count(), 0) << "no answer at start";

    // The standard output writer names itself once it first runs, which on a busy machine may
    // come later than this.
    auto tasksBefore = pd.tasks();
    const auto writerNamed = Clock::now() + 10s;
    while (std::none_of(tasksBefore.begin(), tasksBefore.end(),
                        [](const load::Task &t) { return t.name == "stdout_writer"; }) &&
           Clock::now() < writerNamed) {
        std::this_thread::sleep_for(20ms);
        tasksBefore = pd.tasks();
    }
    const long rssStart = pd.rss_kib();
    std::printf("threads before: %s\nVmRSS before: %ld KiB\n", describe(tasksBefore).c_str(),
                rssStart);
    std::fflush(stdout);
    ASSERT_GT(rssStart, 0);

    load::Mix mix(20240601);
    load::Burst burst;
    load::Kind kind{};
    std::array<std::uint64_t, load::kKinds> sent{};
    std::uint64_t datagrams = 0;
    std::uint64_t sendFailures = 0;
    std::uint64_t requests = 0;
    std::uint64_t answersDuringFlood = 0;
    std::chrono::duration<double> floodTime{0};
    std::vector<long> rssAfterPhase;
    std::uint64_t sweepUnanswered = 0;
    const std::uint64_t perPhase = datagrams_per_phase();

    for (int phase = 0; phase < kPhases; ++phase) {
        const auto counts0 = pd.line_counts();
        const std::uint64_t statuses0 = peers.statuses();
        const auto t0 = Clock::now();
        std::uint64_t phaseDatagrams = 0;
        while (phaseDatagrams < perPhase) {
            if ((phaseDatagrams & 0x3FF) == 0 && Clock::now() - t0 > kPhaseTimeLimit) {
                break;
            }
            mix.next(burst, kind);
            ++sent[static_cast<std::size_t>(kind)];
            if (kind == load::Kind::StatusRequest || kind == load::Kind::TwoFragmentRequest) {
                ++requests;
            }
            for (const auto &d : burst) {
                if (!load::send_to(tx, load::kPdPort, d)) {
                    ++sendFailures;
                }
                ++phaseDatagrams;
            }
        }
        floodTime += Clock::now() - t0;
        datagrams += phaseDatagrams;
        wait_until_quiet(pd, peers, 500ms);
        // Statuses sent for other reasons than a request: heartbeats and the platform manager's
        // coming up (answered once per change).
        const auto counts1 = pd.line_counts();
        const std::uint64_t unrequested = count_of(counts1, "alive - sent PD status") -
                                          count_of(counts0, "alive - sent PD status") +
                                          count_of(counts1, "is now up") -
                                          count_of(counts0, "is now up");
        const std::uint64_t answers = peers.statuses() - statuses0;
        answersDuringFlood += answers > unrequested ? answers - unrequested : 0;

        for (std::size_t i = 0; i < load::kPartialSlots; ++i) {
            bool answered = false;
            for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
                answered = ask_status(tx, peers, load::partial_slot(i), 500ms).count() >= 0;
            }
            sweepUnanswered += answered ? 0 : 1;
        }
        rssAfterPhase.push_back(pd.rss_kib());
        std::printf("phase %d: %llu datagrams in %.1f s, VmRSS after its sweep %ld KiB\n",
                    phase + 1, static_cast<unsigned long long>(phaseDatagrams),
                    std::chrono::duration<double>(Clock::now() - t0).count(), rssAfterPhase.back());
        std::fflush(stdout);
        ASSERT_TRUE(pd.alive()) << "pdDrovane ended during phase " << phase + 1;
    }

    const auto answerTime = ask_status(tx, peers, {0, 1}, kAnswerLimit);
    const auto tasksAfter = pd.tasks();
    const long rssEnd = rssAfterPhase.back();

    std::printf("offered %llu datagrams in %.1f s: %.0f datagrams/s (%llu sends failed)\n",
                static_cast<unsigned long long>(datagrams), floodTime.count(),
                static_cast<double>(datagrams) / floodTime.count(),
                static_cast<unsigned long long>(sendFailures));
    std::printf("status requests answered during the flood: %llu of %llu (%.1f%%)\n",
                static_cast<unsigned long long>(answersDuringFlood),
                static_cast<unsigned long long>(requests),
                requests ? 100.0 * static_cast<double>(answersDuringFlood) /
                               static_cast<double>(requests)
                         : 0.0);
    for (std::size_t k = 0; k < load::kKinds; ++k) {
        std::printf("  sent %-26s %llu\n",
                    std::string(load::kind_name(static_cast<load::Kind>(k))).c_str(),
                    static_cast<unsigned long long>(sent[k]));
    }
    std::printf("lines printed by pdDrovane: %llu; most frequent:\n",
                static_cast<unsigned long long>(pd.lines()));
    auto counts = pd.line_counts();
    std::vector<std::pair<std::uint64_t, std::string>> top;
    for (const auto &[k, c] : counts) {
        top.emplace_back(c, k);
    }
    std::sort(top.rbegin(), top.rend());
    for (std::size_t i = 0; i < top.size() && i < 24; ++i) {
        std::printf("  %10llu  %s\n", static_cast<unsigned long long>(top[i].first),
                    top[i].second.c_str());
    }
    std::printf("sweep: %llu of %zu slots unanswered\n",
                static_cast<unsigned long long>(sweepUnanswered), load::kPartialSlots);
    std::printf("answer after the flood: %lld ms (limit %lld ms)\n",
                static_cast<long long>(answerTime.count()),
                static_cast<long long>(kAnswerLimit / 1ms));
    std::printf("VmRSS: start %ld KiB, after phase 1 %ld KiB, end %ld KiB; bound start + %ld KiB,"
                " phase 2 growth bound %ld KiB\n",
                rssStart, rssAfterPhase.front(), rssEnd, kPartialBoundKib + kSlackKib,
                kPhaseGrowthKib);
    std::printf("threads after: %s\n", describe(tasksAfter).c_str());
    std::fflush(stdout);

    EXPECT_TRUE(pd.alive());
    EXPECT_GE(answerTime.count(), 0) << "no answer to a status request within the limit";
    EXPECT_EQ(sweepUnanswered, 0U);

    EXPECT_EQ(identities(tasksAfter), identities(tasksBefore))
        << "before: " << describe(tasksBefore) << "\nafter: " << describe(tasksAfter);
    for (const auto &t : tasksAfter) {
        EXPECT_TRUE(t.state != 'Z' && t.state != 'X' && t.state != 'x')
            << "thread " << t.tid << " " << t.name << " in state " << t.state;
    }
    const auto named = [&](const std::string &name) {
        return std::count_if(tasksAfter.begin(), tasksAfter.end(),
                             [&](const load::Task &t) { return t.name == name; });
    };
    EXPECT_EQ(named("ELI_RX"), 1);
    EXPECT_GE(named("Drovane_main_MQ"), 2);
    const auto mainThread = std::find_if(tasksAfter.begin(), tasksAfter.end(),
                                         [&](const load::Task &t) { return t.tid == pd.pid(); });
    ASSERT_NE(mainThread, tasksAfter.end());
    EXPECT_EQ(mainThread->name, "Drovane_main_MQ");

#ifndef DRV_SANITIZED
    EXPECT_LE(rssEnd - rssStart, kPartialBoundKib + kSlackKib)
        << "resident memory grew from " << rssStart << " KiB to " << rssEnd << " KiB";
    EXPECT_LE(rssEnd - rssAfterPhase.front(), kPhaseGrowthKib)
        << "the second phase grew resident memory from " << rssAfterPhase.front() << " KiB to "
        << rssEnd << " KiB";
#endif

    // The mix reached the receiver: every kind of rejection it carries was reported.
    for (const char *text :
         {"received a 2nd message from same sender without completing 1st!",
          "incorrect message format (no ECOA mark in ELI header)",
          "received a BEGIN message not of full size (65503)", "MIDDLE received before BEGIN",
          "received a MIDDLE message not of full size (65503)", "END received before BEGIN",
          "Total assembled size does not match expected payload size",
          "received a BEGIN-END message with payload size > 65503",
          "message size received is not the same as ELI Header payload size",
          "ELI_In received UNKNOWN_OPERATION error", "ELI_In received an unhandled message type"}) {
        EXPECT_GT(count_of(counts, text), 0U) << "never reported: " << text;
    }
    ::close(tx);
}
