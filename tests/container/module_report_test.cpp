// The module's START report through the whole container, with the real log records on a fake
// clock and a recording monitoring channel: standard output is checked byte for byte.
#include <cstring>

#include "Drovane_Manager.hpp"
#include "container_fixture.hpp"
#include "doubles/fake_clock.hpp"
#include "doubles/recording_channel.hpp"

namespace {

const bool g_quick_exit = (container_test::end_without_static_destruction(), true);

using container_test::golden_pinfo;

// Also the end marker for run_start_up, which waits until this is the last line on the monitoring
// channel.
const std::string RUNNING_LINE = "$3_Drovane/Drovane_main_Instance:RUNNING";
const std::string PROPERTY =
    "Drovane_main__START__received: property PINFOFile = \"Drovane.dat\"\n";
const std::string VERSION =
    "Drovane_main__START__received: reading PINFO from 'Drovane.dat', ver = 1.200\n";
const std::string BINARY = "Reading the binary content...\n";
const std::string ASCII = "Reading the ASCII content...\n";

// Takes the numbers as text so that the printed format is checked too: "2.3" would not match
// 2.300000.
std::string value_line(const std::string &refNo, const std::string &data1) {
    return "Drovane_main__START__received: pinfoValue.refNo = " + refNo + " data[1] = " + data1 +
           "\n";
}

// key and file are what the module is expected to have read; both are empty when the file gave no
// content.
std::string invalid(const std::string &key, const std::string &file) {
    return "Drovane_main__START__received: invalid PINFO file.\n  key  = " + key +
           " (should be 'PINFO')\n  file = " + file + " (should be 'Drovane.dat')\n";
}

// Turns what was sent on channel 255 into strings, for detecting RUNNING as well as for comparing
// whole sequences.
std::vector<std::string> monitor_lines() {
    std::vector<std::string> out;
    for (const auto &d : recording_channel::sent_on(255)) {
        out.emplace_back(d.bytes.begin(), d.bytes.end());
    }
    return out;
}

// Runs start-up in a fresh directory (with `file` deployed unless null) up to RUNNING and
// returns what reached standard output.
std::string run_start_up(const std::vector<unsigned char> *file) {
    // Declared before the capture, whose file lies in this directory, so it is destroyed after it.
    container_test::WorkDir dir;
    // Null and empty differ: null deploys no file at all, while an empty vector deploys one of
    // zero length.
    if (file != nullptr) {
        dir.deploy_pinfo(*file);
    }
    // The fixed time makes the output repeatable; it shows up as "12 345" or "12 seconds, 345
    // nanoseconds" in the expected lines.
    fake_clock::set(Time_Type{12, 345});
    container_test::StdoutCapture capture(dir.path() / "stdout.txt");
    Drovane_Manager__Initialise();
    Drovane_Manager__Start();
    // The result is kept until the capture has been stopped, so that a failure can show the text
    // collected so far.
    const bool running = container_test::eventually([] {
        const auto lines = monitor_lines();
        return !lines.empty() && lines.back() == RUNNING_LINE;
    });
    const std::string out = capture.stop();
    EXPECT_TRUE(running) << "no RUNNING line; stdout so far:\n" << out;
    return container_test::without_rt_fallback(out);
}

// Keeps the first 76 bytes, which are the header and the binary record, and replaces the text
// after them. The file is taken by value, so the caller's copy keeps its own text.
std::vector<unsigned char> with_text(std::vector<unsigned char> file, const std::string &text) {
    file.resize(76);
    file.insert(file.end(), text.begin(), text.end());
    return file;
}

TEST(ModuleReport, GeneratorFileIsReportedLineByLine) {
    const auto file = golden_pinfo();
    EXPECT_EQ(run_start_up(&file), PROPERTY + VERSION + BINARY + value_line("1234", "2.3") + ASCII +
                                       value_line("1234", "2.3"));
    EXPECT_EQ(monitor_lines(),
              (std::vector<std::string>{"$3_Drovane/Drovane_main_Instance:READY", RUNNING_LINE}));
}

// Two separate lines come from the missing file: the failed open, logged before READY, and code 8
// from the read inside START. The module then reports an empty key and name, and start-up still
// reaches RUNNING.
TEST(ModuleReport, MissingFileWarnsWithCodeEightAndStillRuns) {
    EXPECT_EQ(
        run_start_up(nullptr),
        "$4_pdDrovane~Level1/12 345:FAILED TO OPEN PINFO FILE: "
        "DeployedPinfo/Drovane/Drovane.dat\n" +
            PROPERTY +
            "12 seconds, 345 nanoseconds:0:WARNING:cpu:pdDrovane:read_myPINFOFile error code 8\n" +
            invalid("", ""));
    EXPECT_EQ(monitor_lines(),
              (std::vector<std::string>{
                  "$4_pdDrovane~Level1/12 345:FAILED TO OPEN PINFO FILE: "
                  "DeployedPinfo/Drovane/Drovane.dat\n",
                  "$3_Drovane/Drovane_main_Instance:READY",
                  "$5_pdDrovane~WARNING/12 345:read_myPINFOFile error code 8\n", RUNNING_LINE}));
}

// The open succeeds here, so the line about the failed open is absent; the read finds the end at
// once and gives the same code 8.
TEST(ModuleReport, EmptyFileIsTreatedAsMissingContent) {
    const std::vector<unsigned char> file;
    EXPECT_EQ(run_start_up(&file),
              PROPERTY +
                  "12 seconds, 345 nanoseconds:0:WARNING:cpu:pdDrovane:read_myPINFOFile error "
                  "code 8\n" +
                  invalid("", ""));
}

struct HeaderCase {
    const char *name;
    std::vector<unsigned char> header; // replaces the first 20 bytes
    std::string key;
    std::string file;
};

void PrintTo(const HeaderCase &c, std::ostream *os) {
    *os << c.name;
}

class WrongHeader : public ::testing::TestWithParam<HeaderCase> {};

// Bytes 20 onwards come from the golden file, so only the header can cause the rejection. Neither
// the version line nor the content lines may appear.
TEST_P(WrongHeader, IsRejectedBeforeAnyContent) {
    const HeaderCase &c = GetParam();
    std::vector<unsigned char> file = c.header;
    const auto golden = golden_pinfo();
    file.insert(file.end(), golden.begin() + 20, golden.end());
    EXPECT_EQ(run_start_up(&file), PROPERTY + invalid(c.key, c.file));
}

std::vector<unsigned char> bytes(const std::string &s) {
    return {s.begin(), s.end()};
}

// The explicit length of 20 is needed because the literals contain zeros; without it each string
// would end at the first one, as "PINFX" or "PINFO".
const HeaderCase HEADER_CASES[] = {
    {"wrong_key", bytes(std::string("PINFX\0Drovane.dat\0\x01\xC8", 20)), "PINFX", "Drovane.dat"},
    {"wrong_name", bytes(std::string("PINFO\0Drovane.dax\0\x01\xC8", 20)), "PINFO", "Drovane.dax"},
    {"name_with_quotes", bytes(std::string("PINFO\0\"Drovane.\"\0\x01\xC8", 20)), "PINFO",
     "\"Drovane.\""},
    {"lower_case_key", bytes(std::string("pinfo\0Drovane.dat\0\x01\xC8", 20)), "pinfo",
     "Drovane.dat"},
};
INSTANTIATE_TEST_SUITE_P(Table, WrongHeader, ::testing::ValuesIn(HEADER_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// The text is read as refNo 77, two more numbers, a count of 3 and then the data 0.5, -4.25 and 9,
// so data[1] is -4.25. The binary record is unchanged and still gives 2.3.
TEST(ModuleReport, DisagreeingContentsGiveTwoValueLines) {
    const auto file = with_text(golden_pinfo(), "77, 1, 2, 3, 0.5, -4.25, 9");
    EXPECT_EQ(run_start_up(&file), PROPERTY + VERSION + BINARY + value_line("1234", "2.3") + ASCII +
                                       value_line("77", "-4.25"));
}

struct HostileCase {
    const char *name;
    std::vector<unsigned char> file;
    std::string expected; // standard output after the property line
};

void PrintTo(const HostileCase &c, std::ostream *os) {
    *os << c.name;
}

class HostileContent : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileContent, ParsesInsideTheBuffer) {
    const HostileCase &c = GetParam();
    EXPECT_EQ(run_start_up(&c.file), PROPERTY + c.expected);
}

std::vector<unsigned char> filled(std::size_t n, unsigned char byte) {
    return std::vector<unsigned char>(n, byte);
}

std::vector<unsigned char> concat(std::vector<unsigned char> a,
                                  const std::vector<unsigned char> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What is printed as long as header and binary record are intact; the cases that alter only the
// text add just the last value line.
const std::string HEAD = VERSION + BINARY + value_line("1234", "2.3") + ASCII;

// In long_name, 6 of the 128 bytes go to the key, which leaves 122 for the name. A number the text
// does not supply keeps its binary value: "42, 8" changes refNo but leaves data[1] at 2.3. Neither
// a count of 4000000000 nor one of -1 keeps data[1] from being read. In the last case the text
// starts at byte 76, so only its first 52 characters are read.
const HostileCase HOSTILE_CASES[] = {
    // 128 bytes without a zero or a space: the key keeps 15 characters, the name the rest.
    {"one_long_token", filled(200, 'A'), invalid(std::string(15, 'A'), std::string(112, 'A'))},
    {"long_name", concat(bytes(std::string("PINFO\0", 6)), filled(150, 'n')),
     invalid("PINFO", std::string(122, 'n'))},
    // The tokens end at the last bytes read: the version and the record lie beyond them and
    // are taken from the zero-filled rest of the buffer, never past it.
    {"header_at_the_end", concat(filled(109, ' '), bytes(std::string("PINFO Drovane.dat ", 18))),
     "Drovane_main__START__received: reading PINFO from 'Drovane.dat', ver = 0.0\n" + BINARY +
         value_line("0", "0") + ASCII + value_line("0", "0")},
    {"current_size_huge",
     with_text(golden_pinfo(), "5, 6, 7, 4000000000, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12"),
     HEAD + value_line("5", "2")},
    {"current_size_negative", with_text(golden_pinfo(), "5, 6, 7, -1, 1.5, 8.5"),
     HEAD + value_line("5", "8.5")},
    {"garbage_after_numbers", with_text(golden_pinfo(), "9, 8, 7, 3, 1.0, zz, 4.0"),
     HEAD + value_line("9", "2.3")},
    {"text_stops_early", with_text(golden_pinfo(), "42, 8"), HEAD + value_line("42", "2.3")},
    {"no_text",
     [] {
         // Cuts right after the binary record, so the text part supplies nothing and the second
         // value line repeats the first.
         auto f = golden_pinfo();
         f.resize(76);
         return f;
     }(),
     HEAD + value_line("1234", "2.3")},
    {"binary_cut_short",
     [] {
         // With 30 bytes, refNo at bytes 20 to 23 is whole, but data[1] lies beyond the cut and
         // reads as 0.
         auto f = golden_pinfo();
         f.resize(30);
         return f;
     }(),
     VERSION + BINARY + value_line("1234", "0") + ASCII + value_line("1234", "0")},
    {"text_longer_than_the_read",
     with_text(golden_pinfo(), "1, 2, 3, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11111111111111"),
     HEAD + value_line("1", "2")},
};
INSTANTIATE_TEST_SUITE_P(Table, HostileContent, ::testing::ValuesIn(HOSTILE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
