// The container operations the module calls for clocks, log lines, errors and its PINFO file:
// each reaches the service below it with the module's arguments and hands back its results.
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Drovane_Manager.hpp"
#include "Drovane_main_container.hpp"
#include "container_fixture.hpp"
#include "doubles/fake_clock.hpp"
#include "doubles/recording_log.hpp"

namespace {

// The comma expression runs the registration while statics are initialised, ahead of the tests,
// and then yields true for the flag. The environment sits in a function-local static of an inline
// function, so it is added once even if several test files in one program make the same call.
const bool g_quick_exit = (container_test::end_without_static_destruction(), true);

// Copies the characters without a terminator, so current_size alone marks where the text ends. The
// text must fit in log.data, because the copy takes its length from the text.
ECOA__log log_of(const std::string &text) {
    ECOA__log log{};
    log.current_size = static_cast<ECOA__uint32>(text.size());
    std::memcpy(log.data, text.data(), text.size());
    return log;
}

TEST(ContainerInterface, ClocksReadTheNodeTimeAndOneMicrosecondResolution) {
    // Seconds and nanoseconds differ, so a container call that swaps or drops a field fails.
    fake_clock::set(Time_Type{1234567, 890});
    ECOA__hr_time relative{};
    Drovane_main_container__get_relative_local_time(nullptr, &relative);
    EXPECT_EQ(relative.seconds, 1234567u);
    EXPECT_EQ(relative.nanoseconds, 890u);

    using Global_Reader = std::function<ECOA__return_status(ECOA__global_time *)>;
    // These two clocks also return a status, unlike the relative clock above, so they share a
    // table that checks for 0.
    const Global_Reader readers[] = {
        [](ECOA__global_time *t) { return Drovane_main_container__get_UTC_time(nullptr, t); },
        [](ECOA__global_time *t) {
            return Drovane_main_container__get_absolute_system_time(nullptr, t);
        }};
    for (const auto &read : readers) {
        ECOA__global_time t{};
        EXPECT_EQ(read(&t), 0u);
        EXPECT_EQ(t.seconds, 1234567u);
        EXPECT_EQ(t.nanoseconds, 890u);
    }

    using Resolution_Reader = void (*)(Drovane_main__context *, ECOA__duration *);
    const Resolution_Reader resolutions[] = {
        Drovane_main_container__get_relative_local_time_resolution,
        Drovane_main_container__get_UTC_time_resolution,
        Drovane_main_container__get_absolute_system_time_resolution};
    for (const auto read : resolutions) {
        // Starting at 7 and 7 proves that both fields are written: the seconds must become 0 as
        // well as the nanoseconds 1000.
        ECOA__duration d{7, 7};
        read(nullptr, &d);
        EXPECT_EQ(d.seconds, 0u);
        EXPECT_EQ(d.nanoseconds, 1000u);
    }
}

// Each log operation is one module line at its own level; an error adds that this deployment
// has no fault handler to take it.
TEST(ContainerInterface, LogOperationsWriteModuleLinesAtTheirLevels) {
    using Log_Operation = void (*)(Drovane_main__context *, ECOA__log);
    const struct {
        Log_Operation operation;
        logLevel_t level;
        std::vector<std::string> extra;
    } cases[] = {
        {Drovane_main_container__log_trace, LOG_LEVEL_TRACE, {}},
        {Drovane_main_container__log_debug, LOG_LEVEL_DEBUG, {}},
        {Drovane_main_container__log_info, LOG_LEVEL_INFO, {}},
        {Drovane_main_container__log_warning, LOG_LEVEL_WARNING, {}},
        {Drovane_main_container__raise_error, LOG_LEVEL_ERROR, {"FAULT HANDLER NOT FOUND\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("level " + std::to_string(static_cast<int>(c.level)));
        // Cleared for each case, so the line count below belongs to one operation.
        recording_log::clear();
        c.operation(nullptr, log_of("disk 3 slow"));
        const auto lines = recording_log::lines();
        // Must stop the test on a mismatch, since the checks below index into lines. The count is
        // 2 for raise_error and 1 for the other operations.
        ASSERT_EQ(lines.size(), 1 + c.extra.size());
        EXPECT_EQ(lines[0].tag, "module");
        EXPECT_EQ(lines[0].text, "disk 3 slow");
        EXPECT_EQ(lines[0].level, c.level);
        for (std::size_t i = 0; i < c.extra.size(); ++i) {
            EXPECT_EQ(lines[1 + i].tag, "pdDrovane");
            EXPECT_EQ(lines[1 + i].text, c.extra[i]);
            EXPECT_EQ(lines[1 + i].level, LOG_LEVEL_CONTAINER_LEVEL_1);
        }
    }
}

// The module's own lines reach standard output as it formatted them, with no log stamp; one
// longer than a line is cut at 511 characters, as the output unit cuts its own.
TEST(ContainerInterface, PrintWritesTheModulesTextAsFormatted) {
    const std::string long_text(600, 'x');
    const struct {
        std::function<void()> print;
        std::string expected;
    } cases[] = {
        {[] { Drovane_main_container__print(nullptr, "refNo = %d data[1] = %g\n", 1234, 2.3); },
         "refNo = 1234 data[1] = 2.3\n"},
        {[&] { Drovane_main_container__print(nullptr, "%s\n", long_text.c_str()); },
         std::string(511, 'x')},
        {[] { Drovane_main_container__print(nullptr, "%s", ""); }, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected.substr(0, 20));
        container_test::WorkDir dir;
        recording_log::clear();
        container_test::StdoutCapture capture(dir.path() / "stdout.txt");
        c.print();
        EXPECT_EQ(capture.stop(), c.expected);
        EXPECT_TRUE(recording_log::lines().empty());
    }
}

TEST(ContainerInterface, PinfoFileIsReadAndSoughtThroughTheInstance) {
    container_test::WorkDir dir;
    const auto golden = container_test::golden_pinfo();
    dir.deploy_pinfo(golden);
    // Has to follow deploy_pinfo and the change of directory, because the file is opened here
    // through a relative path.
    Drovane_Manager__Initialise();

    std::array<ECOA__byte, 20> header{};
    ECOA__uint32 out = 0;
    ASSERT_EQ(Drovane_main_container__read_myPINFOFile(nullptr, header.data(), 20, &out), 0u);
    EXPECT_EQ(out, 20u);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), golden.begin()));

    ECOA__uint32 position = 0;
    // Whence 2 counts from the end of the file: 116 - 4 gives position 112.
    ASSERT_EQ(Drovane_main_container__seek_myPINFOFile(nullptr, -4, 2, &position), 0u);
    EXPECT_EQ(position, golden.size() - 4);
    std::array<ECOA__byte, 10> tail{};
    // Asks for 10 bytes with 4 left. A short read still returns 0, and out carries the real count,
    // so only the first four bytes of tail are compared.
    ASSERT_EQ(Drovane_main_container__read_myPINFOFile(nullptr, tail.data(), 10, &out), 0u);
    EXPECT_EQ(out, 4u);
    EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 4, golden.end() - 4));
}

} // namespace
