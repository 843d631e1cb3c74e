// The node's file operations on the 116-byte PINFO file.
#include <cstring>

#include "ECOA_file_handler.hpp"
#include "container_fixture.hpp"

namespace {

using container_test::golden_pinfo;
using container_test::WorkDir;

// index and size are the caller's own record of the stream, passed by pointer to the file
// operations and separate from the position inside FILE. They start at 0 and 116 to match the
// freshly opened file.
class PinfoStream : public ::testing::Test {
  protected:
    WorkDir dir;
    std::FILE *file = nullptr;
    ECOA__uint32 index = 0;
    ECOA__uint32 size = 116;
    void SetUp() override {
        container_test::write_file(dir.path() / "Drovane.dat", golden_pinfo());
        file = std::fopen((dir.path() / "Drovane.dat").c_str(), "rb");
        // A fatal failure in SetUp keeps the test body from running, so no test sees a null
        // stream. TearDown still runs, hence its null check.
        ASSERT_NE(file, nullptr);
    }
    void TearDown() override {
        if (file != nullptr) {
            std::fclose(file);
        }
    }
    long stream_position() const { return std::ftell(file); }
};

TEST_F(PinfoStream, ReadWholeFileThenNothingAtTheEnd) {
    // 0xEE makes untouched bytes visible, and 128 exceeds the 116 bytes in the file, so the first
    // read is a short one that still succeeds.
    std::vector<ECOA__byte> buffer(128, 0xEE);
    ECOA__uint32 out = 999;
    EXPECT_EQ(ECOA_read_file(file, buffer.data(), 128, &out, &index), 0U);
    EXPECT_EQ(out, 116U);
    EXPECT_EQ(index, 116U);
    EXPECT_EQ(std::vector<ECOA__byte>(buffer.begin(), buffer.begin() + 116), golden_pinfo());
    EXPECT_EQ(buffer[116], 0xEE) << "a short read writes nothing beyond what it read";

    // Set again so that the 0 below shows the count is written even when nothing could be read.
    out = 999;
    EXPECT_EQ(ECOA_read_file(file, buffer.data(), 128, &out, &index), 8U);
    EXPECT_EQ(out, 0U);
    EXPECT_EQ(index, 116U);
}

TEST_F(PinfoStream, ReadsAdvanceTheTrackedPositionByWhatWasRead) {
    std::array<ECOA__byte, 20> header{};
    ECOA__uint32 out = 0;
    ASSERT_EQ(ECOA_read_file(file, header.data(), 20, &out, &index), 0U);
    EXPECT_EQ(out, 20U);
    std::array<ECOA__byte, 4> refNo{};
    ASSERT_EQ(ECOA_read_file(file, refNo.data(), 4, &out, &index), 0U);
    EXPECT_EQ(index, 24U);
    // Little-endian 0x04D2: 4 * 256 + 210 = 1234.
    EXPECT_EQ(refNo, (std::array<ECOA__byte, 4>{0xD2, 0x04, 0x00, 0x00}));
}

TEST(FileHandler, ReadWithoutStreamIsEightAndLeavesPositionAlone) {
    std::array<ECOA__byte, 8> buffer{};
    ECOA__uint32 out = 77;
    ECOA__uint32 index = 5;
    EXPECT_EQ(ECOA_read_file(nullptr, buffer.data(), 8, &out, &index), 8U);
    EXPECT_EQ(out, 0U);
    EXPECT_EQ(index, 5U);
}

// A status of 0 means the seek was done, 10 that the target fell outside the file, and 8 that
// whence was not 0 (start), 1 (current) or 2 (end).
struct SeekCase {
    const char *name;
    ECOA__uint32 start; // tracked position (and stream position) before the seek
    ECOA__int32 offset;
    ECOA__seek_whence_type whence;
    ECOA__return_status status;
    ECOA__uint32 position; // tracked position after it
};

void PrintTo(const SeekCase &c, std::ostream *os) {
    *os << c.name;
}

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class Seek : public PinfoStream, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(Seek, TargetIsCheckedAgainstTheFileSize) {
    const SeekCase &c = GetParam();
    // The stream is moved by hand because setting index does not touch it, and both must agree
    // before the seek.
    ASSERT_EQ(std::fseek(file, static_cast<long>(c.start), SEEK_SET), 0);
    index = c.start;
    EXPECT_EQ(ECOA_seek_file(file, c.offset, c.whence, &index, &size), c.status);
    EXPECT_EQ(index, c.position);
    EXPECT_EQ(size, 116U);
    // The stream moves with the tracked position, and stays put on a refusal.
    EXPECT_EQ(stream_position(), static_cast<long>(c.position));
}

// Targets from 0 to 116 inclusive are accepted. For example, end_minus_40 gives 116 - 40 = 76,
// while current_minus_117_at_116 gives -1 and is refused with both positions unchanged.
const SeekCase SEEK_CASES[] = {
    {"start_0", 0, 0, 0, 0, 0},
    {"start_116", 0, 116, 0, 0, 116},
    {"start_117", 0, 117, 0, 10, 0},
    {"start_minus_1", 40, -1, 0, 10, 40},
    {"start_20_from_50", 50, 20, 0, 0, 20},
    {"end_0", 0, 0, 2, 0, 116},
    {"end_1", 0, 1, 2, 10, 0},
    {"end_minus_116", 30, -116, 2, 0, 0},
    {"end_minus_117", 30, -117, 2, 10, 30},
    {"end_minus_40", 0, -40, 2, 0, 76},
    {"current_minus_1_at_0", 0, -1, 1, 10, 0},
    {"current_plus_56_at_20", 20, 56, 1, 0, 76},
    {"current_minus_20_at_76", 76, -20, 1, 0, 56},
    {"current_plus_1_at_116", 116, 1, 1, 10, 116},
    {"current_minus_117_at_116", 116, -117, 1, 10, 116},
    {"current_0_at_116", 116, 0, 1, 0, 116},
    {"whence_3", 10, 0, 3, 8, 10},
    {"whence_huge", 10, 5, 0xFFFFFFFF, 8, 10},
};
// The names become part of the test names, where GoogleTest takes only letters, digits and
// underscores; hence "minus_1" for -1.
INSTANTIATE_TEST_SUITE_P(Table, Seek, ::testing::ValuesIn(SEEK_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FileHandler, SeekWithoutStreamIsEightAndChangesNothing) {
    ECOA__uint32 index = 7;
    ECOA__uint32 size = 116;
    // The valid origins 0 to 2 and the unknown 3 give the same status when there is no stream.
    for (ECOA__seek_whence_type whence : {0U, 1U, 2U, 3U}) {
        EXPECT_EQ(ECOA_seek_file(nullptr, 0, whence, &index, &size), 8U) << "whence " << whence;
        EXPECT_EQ(index, 7U);
        EXPECT_EQ(size, 116U);
    }
}

// The context is named by a relative path and then looked up under dir.path(), so the work
// directory has to be the current one for as long as dir lives.
TEST(WarmContext, WrittenContextReadsBackAndFailuresAreOne) {
    WorkDir dir;
    const std::array<unsigned char, 5> context = {1, 2, 3, 4, 5};
    EXPECT_EQ(ECOA_write_context("ctx.bin", context.data(), 5), 0U);
    std::array<unsigned char, 8> back{};
    // Asking for 8 bytes when the file has 5 is a success; only the first 5 are compared.
    EXPECT_EQ(ECOA_get_context("ctx.bin", back.data(), 8), 0U);
    EXPECT_EQ(std::memcmp(back.data(), context.data(), 5), 0);

    EXPECT_EQ(ECOA_write_zeroed_context("ctx.bin", 1000), 0U);
    EXPECT_EQ(container_test::read_file(dir.path() / "ctx.bin"),
              std::vector<unsigned char>(1000, 0));

    // The file held 1000 bytes until here. The failed write leaves it empty, which is what the
    // next read depends on.
    EXPECT_EQ(ECOA_write_context("ctx.bin", context.data(), 0), 1U) << "nothing written";
    EXPECT_EQ(ECOA_get_context("ctx.bin", back.data(), 8), 1U) << "empty file, nothing read";
    EXPECT_EQ(ECOA_get_context("missing.bin", back.data(), 8), 1U);
    EXPECT_EQ(ECOA_write_zeroed_context("no/such/dir/ctx.bin", 4), 1U);
    EXPECT_EQ(ECOA_write_context("no/such/dir/ctx.bin", context.data(), 5), 1U);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "no"));
}

} // namespace
