/*
 * Checks the text and the routing of log lines by formatting them under a fake clock and comparing
 * both sinks byte for byte. Standard output is captured by redirecting its descriptor around each
 * call, while datagrams for the monitoring channel are read back from a recording channel. The
 * fixture fixes the time before each test, so the expected lines can be written out literally. The
 * recorder keeps what earlier calls sent, so a test that logs in a loop clears it before each case
 * it compares.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>

#include "ECOA_time_utils.hpp"
#include "doubles/fake_clock.hpp"
#include "doubles/recording_channel.hpp"
#include "ecoaLog.hpp"
#include "pdDrovane_ecoaLog.hpp"

namespace {

constexpr int MONITORING_VC = 255;
// The text brings its own line end, so a container line built from it must reach standard output
// with exactly one, not two.
constexpr const char *HEARTBEAT = "alive - sent PD status\n";
constexpr const char *INSTANCE = "Drovane/Drovane_main_Instance";

// Runs fn with standard output redirected to a temporary file and returns what it wrote.
// Assertions stay outside fn, so a failure report is never swallowed by the capture.
std::string capture_stdout(const std::function<void()> &fn) {
    // Text already buffered must go to the real standard output first; otherwise the later flush
    // would push it into the temporary file and it would count as output of fn.
    std::fflush(stdout);
    FILE *file = std::tmpfile();
    if (file == nullptr) {
        // Without a temporary file fn is not run at all; the test is marked as failed and the
        // caller goes on with an empty string.
        ADD_FAILURE() << "tmpfile failed";
        return {};
    }
    // The redirection works on the descriptor, so it catches stdio output and direct writes alike.
    // The duplicate keeps the real standard output reachable until it is put back.
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(file), STDOUT_FILENO);
    fn();
    // stdio may still hold what fn printed. It has to be flushed while the descriptor points at
    // the file, or it would come out on the real standard output after the restore.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    std::string out;
    // The duplicated descriptor shares its file offset with this stream, so after the writes the
    // position is at the end and reading must start over from zero.
    std::rewind(file);
    char chunk[512];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        out.append(chunk, n);
    }
    std::fclose(file);
    return out;
}

// Returns every recorded datagram as a string, in the order sent, so comparing the whole vector
// also checks the number of lines. A wrong channel number fails the test without stopping it, and
// nothing is cleared here.
std::vector<std::string> monitoring_lines() {
    std::vector<std::string> out;
    for (const auto &d : recording_channel::sent()) {
        EXPECT_EQ(d.vc, MONITORING_VC) << "log lines only go to the monitoring channel";
        out.emplace_back(d.bytes.begin(), d.bytes.end());
    }
    return out;
}

// Passes the exact length of the text, without its terminating zero. Tests that need a false
// length call the log function directly.
void log_text(void (*fn)(const char *, int, logLevel_t), const std::string &text,
              logLevel_t level) {
    fn(text.c_str(), static_cast<int>(text.size()), level);
}

// current_size is set apart from the text on purpose, so that a test can claim more or fewer
// characters than there are. The rest of data stays zero: make_log("ab", 5) gives 'a', 'b' and
// three zeros within its size. Text longer than data is cut to fit.
ECOA__log make_log(const char *text, ECOA__uint32 current_size) {
    ECOA__log log{};
    std::memcpy(log.data, text, std::min(std::strlen(text), sizeof log.data));
    log.current_size = current_size;
    return log;
}

class LogRecords : public ::testing::Test {
  protected:
    // Every expected line that contains "12 345" or "12 seconds, 345 nanoseconds" depends on this
    // time; a test that needs another one sets it again itself.
    void SetUp() override { fake_clock::set(Time_Type{12, 345}); }
};

// Both container functions take the same arguments and differ in the expected lines only by the
// tag, which runs up to and including the '~'. The level name, '/', seconds, nanoseconds, ':' and
// the text follow it.
struct ContainerFormat {
    const char *name;
    void (*log)(const char *, int, logLevel_t);
    const char *tag;
};
constexpr ContainerFormat CONTAINER_FORMATS[] = {
    {"pd", logContainerLevelMessage, "$4_pdDrovane~"},
    {"generic", logGenericContainerLevelMessage, "$4_GENERIC~"},
};

TEST_F(LogRecords, HeartbeatGoesByteForByteToBothSinks) {
    const std::string out = capture_stdout(
        [] { log_text(logContainerLevelMessage, HEARTBEAT, LOG_LEVEL_CONTAINER_LEVEL_1); });
    const std::string expected = "$4_pdDrovane~Level1/12 345:alive - sent PD status\n";
    EXPECT_EQ(out, expected);
    const auto sent = recording_channel::sent();
    // This has to stop the test when it fails, since sent[0] is read next.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].vc, MONITORING_VC);
    // The datagram holds the line without its terminating zero.
    EXPECT_EQ(std::string(sent[0].bytes.begin(), sent[0].bytes.end()), expected);
}

TEST_F(LogRecords, ContainerLevelsNameTheirLineAndReachBothSinks) {
    struct Case {
        logLevel_t level;
        const char *name;
    };
    constexpr Case cases[] = {{LOG_LEVEL_CONTAINER_LEVEL_1, "Level1"},
                              {LOG_LEVEL_CONTAINER_LEVEL_2, "Level2"},
                              {LOG_LEVEL_CONTAINER_LEVEL_3, "Level3"}};
    for (const auto &format : CONTAINER_FORMATS) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(format.name) + " " + c.name);
            recording_channel::clear();
            const std::string out =
                capture_stdout([&] { log_text(format.log, HEARTBEAT, c.level); });
            const std::string expected =
                std::string(format.tag) + c.name + "/12 345:alive - sent PD status\n";
            EXPECT_EQ(out, expected);
            EXPECT_EQ(monitoring_lines(), std::vector<std::string>{expected});
        }
    }
}

// Each record is one line on standard output, so a journal keeps it as one record: a text
// without a line end gets one there; the monitoring datagram keeps the text exactly.
TEST_F(LogRecords, ContainerTextWithoutLineEndGetsOneOnStandardOutputOnly) {
    // The second record shows that the added line end really separates the two: without it, the
    // heartbeat would continue on the line of the first text.
    const std::string out = capture_stdout([] {
        log_text(logContainerLevelMessage, "ELI_In received UNKNOWN_OPERATION error",
                 LOG_LEVEL_CONTAINER_LEVEL_1);
        log_text(logContainerLevelMessage, HEARTBEAT, LOG_LEVEL_CONTAINER_LEVEL_1);
    });
    EXPECT_EQ(out, "$4_pdDrovane~Level1/12 345:ELI_In received UNKNOWN_OPERATION error\n"
                   "$4_pdDrovane~Level1/12 345:alive - sent PD status\n");
    EXPECT_EQ(monitoring_lines(),
              (std::vector<std::string>{
                  "$4_pdDrovane~Level1/12 345:ELI_In received UNKNOWN_OPERATION error",
                  "$4_pdDrovane~Level1/12 345:alive - sent PD status\n"}));
}

// A stray level is reported, then its line is formed with no level name and routed by level:
// a module level reaches standard output only, the monitor level the channel only.
TEST_F(LogRecords, UnhandledContainerLevelIsReportedThenRoutedByLevel) {
    for (const auto &format : CONTAINER_FORMATS) {
        SCOPED_TRACE(format.name);
        // The level name is simply left empty, so the '/' follows the '~' directly.
        const std::string line = std::string(format.tag) + "/12 345:text\n";

        recording_channel::clear();
        std::string out =
            capture_stdout([&] { log_text(format.log, "text\n", LOG_LEVEL_WARNING); });
        // Both functions report under the same name, the generic one included. The report goes to
        // standard output only, as the empty channel shows.
        EXPECT_EQ(out, "logContainerLevelMessage - unhandled log level\n" + line);
        EXPECT_TRUE(recording_channel::sent().empty());

        recording_channel::clear();
        out = capture_stdout([&] { log_text(format.log, "text\n", LOG_LEVEL_CONTAINER_MONITOR); });
        EXPECT_EQ(out, "logContainerLevelMessage - unhandled log level\n");
        EXPECT_EQ(monitoring_lines(), std::vector<std::string>{line});
    }
}

// The line never runs past messageLen + 50 characters, even when the text is longer than the
// caller claims, and a whole line with the widest fields still fits.
TEST_F(LogRecords, ContainerLineIsBoundedByTheMessageLength) {
    const std::string text(100, 'x');
    for (const auto &format : CONTAINER_FORMATS) {
        SCOPED_TRACE(format.name);
        recording_channel::clear();
        // The largest unsigned 32-bit values take ten digits each, which makes the prefix as long
        // as it can get: 42 characters with the pdDrovane tag, 40 with the generic one.
        fake_clock::set(Time_Type{4294967295u, 4294967295u});
        const std::string full = std::string(format.tag) + "Level1/4294967295 4294967295:" + text;

        std::string out = capture_stdout([&] {
            format.log(text.c_str(), static_cast<int>(text.size()), LOG_LEVEL_CONTAINER_LEVEL_1);
        });
        EXPECT_EQ(out, full + "\n");

        // A claimed length of 0 leaves 49 characters: the 42 of the pdDrovane prefix and 7 of the
        // text. A claim of 10 leaves 59, so 17 of the text. The negative claim counts as 0 and
        // must not shrink the room for the prefix.
        for (int claimed : {0, 10, -5}) {
            SCOPED_TRACE(claimed);
            recording_channel::clear();
            out = capture_stdout(
                [&] { format.log(text.c_str(), claimed, LOG_LEVEL_CONTAINER_LEVEL_1); });
            const std::size_t room = static_cast<std::size_t>(std::max(claimed, 0)) + 50 - 1;
            // The line end on standard output is added after the cut, so it does not count against
            // the bound, and the datagram goes without it.
            EXPECT_EQ(out, full.substr(0, room) + "\n");
            EXPECT_EQ(monitoring_lines(), std::vector<std::string>{full.substr(0, room)});
        }
    }
}

// Unlike the other records, these lines carry no time, so the comparison does not depend on the
// fake clock.
TEST_F(LogRecords, StateChangesGoToTheMonitoringChannelOnlyWithoutLineEnd) {
    struct Case {
        ECOA_Platform__module_states_type state;
        const char *line;
    };
    constexpr Case cases[] = {
        {ECOA_Platform__module_states_type_IDLE, "$3_Drovane/Drovane_main_Instance:IDLE"},
        {ECOA_Platform__module_states_type_READY, "$3_Drovane/Drovane_main_Instance:READY"},
        {ECOA_Platform__module_states_type_RUNNING, "$3_Drovane/Drovane_main_Instance:RUNNING"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        recording_channel::clear();
        const std::string out = capture_stdout([&] { logModuleStateChange(c.state, INSTANCE); });
        EXPECT_EQ(out, "");
        EXPECT_EQ(monitoring_lines(), std::vector<std::string>{c.line});
    }
}

// An unknown state is dropped silently, whereas an unknown log level is reported on standard
// output and its line still formed.
TEST_F(LogRecords, UnknownStateGivesNoLine) {
    const std::string out = capture_stdout([] { logModuleStateChange(3, INSTANCE); });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(recording_channel::sent().empty());
}

// One call gives two different lines: the readable one goes to standard output and the tagged one
// to the channel. Only the readable line names the cpu.
TEST_F(LogRecords, ModuleMessageGivesReadableLineAndTaggedLine) {
    struct Case {
        logLevel_t level;
        const char *name;
    };
    constexpr Case cases[] = {{LOG_LEVEL_TRACE, "TRACE"}, {LOG_LEVEL_DEBUG, "DEBUG"},
                              {LOG_LEVEL_INFO, "INFO"},   {LOG_LEVEL_WARNING, "WARNING"},
                              {LOG_LEVEL_ERROR, "ERROR"}, {LOG_LEVEL_FATAL, "FATAL"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        recording_channel::clear();
        const std::string out = capture_stdout(
            [&] { logFormattedModuleMessage(make_log("hello", 5), c.level, "cpu", "pdDrovane"); });
        EXPECT_EQ(out, std::string("12 seconds, 345 nanoseconds:0:") + c.name +
                           ":cpu:pdDrovane:hello\n");
        EXPECT_EQ(monitoring_lines(), std::vector<std::string>{std::string("$5_pdDrovane~") +
                                                               c.name + "/12 345:hello\n"});
    }
}

TEST_F(LogRecords, ModuleTextIsBoundedByItsSizeAndItsFirstZero) {
    struct Case {
        const char *name;
        ECOA__log log;
        std::string text;
    };
    // All of data is filled, so no zero ends the text and only the size can stop the copy.
    ECOA__log full{};
    std::memset(full.data, 'y', sizeof full.data);
    full.current_size = 256;
    ECOA__log huge = full;
    // The largest unsigned size must be limited to the 256 characters there are; read as a signed
    // number it would be -1.
    huge.current_size = 0xFFFFFFFFu;
    ECOA__log zero_inside = make_log("ab", 5);
    // The data is now 'a', 'b', 0, 'd', 0 with size 5. The 'd' lies within the size but behind the
    // first zero, so it must not appear.
    zero_inside.data[3] = 'd';

    const Case cases[] = {
        {"size 3 of five letters", make_log("hello", 3), "hel"},
        {"size 0", make_log("hello", 0), ""},
        {"zero inside the size", zero_inside, "ab"},
        {"all 256 characters", full, std::string(256, 'y')},
        {"size above 256", huge, std::string(256, 'y')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        recording_channel::clear();
        const std::string out = capture_stdout(
            [&] { logFormattedModuleMessage(c.log, LOG_LEVEL_INFO, "cpu", "pdDrovane"); });
        EXPECT_EQ(out, "12 seconds, 345 nanoseconds:0:INFO:cpu:pdDrovane:" + c.text + "\n");
        EXPECT_EQ(monitoring_lines(),
                  std::vector<std::string>{"$5_pdDrovane~INFO/12 345:" + c.text + "\n"});
    }
}

TEST_F(LogRecords, UnhandledModuleLevelIsReportedThenBothLinesAreRouted) {
    const std::string out = capture_stdout([] {
        logFormattedModuleMessage(make_log("hello", 5), LOG_LEVEL_CONTAINER_LEVEL_1, "cpu",
                                  "pdDrovane");
    });
    // The missing level name leaves two colons in a row here, and "~/" in the tagged line.
    const std::string readable = "12 seconds, 345 nanoseconds:0::cpu:pdDrovane:hello\n";
    EXPECT_EQ(out, "logFormattedModuleMessage - unhandled log level\n" + readable);
    // Level 6 sends the readable line too, before the tagged one.
    EXPECT_EQ(monitoring_lines(),
              (std::vector<std::string>{readable, "$5_pdDrovane~/12 345:hello\n"}));
}

// With no valid time, neither the readable nor the tagged line is sent, and no error is printed.
// Container lines behave differently, as the next test shows.
TEST_F(LogRecords, ModuleMessageIsDroppedWhenTheClockFails) {
    fake_clock::set_status(Time_Resource_Not_Available);
    const std::string out = capture_stdout([] {
        logFormattedModuleMessage(make_log("hello", 5), LOG_LEVEL_INFO, "cpu", "pdDrovane");
    });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(recording_channel::sent().empty());
}

TEST_F(LogRecords, ContainerLineIsStillFormedWhenTheClockFails) {
    fake_clock::set_status(Time_Resource_Not_Available);
    const std::string out = capture_stdout(
        [] { log_text(logContainerLevelMessage, HEARTBEAT, LOG_LEVEL_CONTAINER_LEVEL_1); });
    // The line still shows the time set by the fixture although the clock reports a failure.
    EXPECT_EQ(out, "$4_pdDrovane~Level1/12 345:alive - sent PD status\n");
}

TEST_F(LogRecords, EcoaLogRoutesByLevel) {
    struct Case {
        logLevel_t level;
        bool to_channel;
        bool to_stdout;
    };
    // Container levels go to both sinks and the monitor level to the channel alone. Values that
    // match no level here, such as 10 or 0xFFFFFFFF, go to standard output, so a line with a stray
    // level is not lost.
    constexpr Case cases[] = {
        {LOG_LEVEL_TRACE, false, true},
        {LOG_LEVEL_FATAL, false, true},
        {LOG_LEVEL_CONTAINER_LEVEL_1, true, true},
        {LOG_LEVEL_CONTAINER_LEVEL_3, true, true},
        {LOG_LEVEL_CONTAINER_MONITOR, true, false},
        {static_cast<logLevel_t>(10), false, true},
        {static_cast<logLevel_t>(0xFFFFFFFFu), false, true},
    };
    // With or without its own line end, a text is one line on standard output.
    for (const std::string text : {"line\n", "line", "two\nlines"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(text + " " + std::to_string(c.level));
            recording_channel::clear();
            const std::string out = capture_stdout(
                [&] { ecoaLog(text.c_str(), static_cast<int>(text.size()), c.level); });
            // Only the last character decides whether a line end is added: "two\nlines" keeps its
            // inner one and gets another at the end. The channel gets the text unchanged in each
            // case.
            const std::string line = text.back() == '\n' ? text : text + "\n";
            EXPECT_EQ(out, c.to_stdout ? line : "");
            EXPECT_EQ(monitoring_lines(),
                      c.to_channel ? std::vector<std::string>{text} : std::vector<std::string>{});
        }
    }
}

// 2208988800 s is in 2040: past the signed 32-bit range, so every field must print unsigned.
TEST_F(LogRecords, TimesAfter2038AreCarriedByTheClocksAndTheLines) {
    constexpr Time_Type later{2208988800u, 999999999u};
    fake_clock::set(later);

    ECOA__hr_time relative{};
    ECOA__global_time absolute{}, utc{};
    ECOA_get_relative_local_time(&relative);
    EXPECT_EQ(ECOA_get_absolute_system_time(&absolute), ECOA__return_status_OK);
    EXPECT_EQ(ECOA_get_UTC_time(&utc), ECOA__return_status_OK);
    // All three clocks must hand on the same fake time without narrowing either field.
    for (auto [s, ns] : {std::pair{relative.seconds, relative.nanoseconds},
                         std::pair{absolute.seconds, absolute.nanoseconds},
                         std::pair{utc.seconds, utc.nanoseconds}}) {
        EXPECT_EQ(s, later.Seconds);
        EXPECT_EQ(ns, later.Nanoseconds);
    }

    // Printed as signed 32-bit numbers, the seconds would read -2085978496. One call to each of
    // the three formatting functions covers all the places where the time is written.
    const std::string out = capture_stdout([] {
        log_text(logContainerLevelMessage, HEARTBEAT, LOG_LEVEL_CONTAINER_LEVEL_1);
        log_text(logGenericContainerLevelMessage, HEARTBEAT, LOG_LEVEL_CONTAINER_LEVEL_1);
        logFormattedModuleMessage(make_log("hello", 5), LOG_LEVEL_INFO, "cpu", "pdDrovane");
    });
    EXPECT_EQ(out, "$4_pdDrovane~Level1/2208988800 999999999:alive - sent PD status\n"
                   "$4_GENERIC~Level1/2208988800 999999999:alive - sent PD status\n"
                   "2208988800 seconds, 999999999 nanoseconds:0:INFO:cpu:pdDrovane:hello\n");
    EXPECT_EQ(monitoring_lines(),
              (std::vector<std::string>{
                  "$4_pdDrovane~Level1/2208988800 999999999:alive - sent PD status\n",
                  "$4_GENERIC~Level1/2208988800 999999999:alive - sent PD status\n",
                  "$5_pdDrovane~INFO/2208988800 999999999:hello\n"}));
}

} // namespace
