// Brelwick run as a child process from a directory laid out as it expects.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <initializer_list>

#include "container_fixture.hpp"

namespace {

using container_test::golden_pinfo;
using container_test::read_file;
using container_test::read_text;
using container_test::WorkDir;

// The program, behind the emulator in a cross build.
constexpr std::array<const char *, std::initializer_list<const char *>{BRELWICK_COMMAND}.size() + 1>
    BRELWICK_ARGV = {BRELWICK_COMMAND, nullptr};

struct Child_Run {
    int exit_status;
    std::string out;
    std::string err;
};

// Runs the program with `cwd` as its working directory.
Child_Run run_brelwick(const std::filesystem::path &cwd, const std::filesystem::path &logs) {
    const std::string out = (logs / "stdout.txt").string();
    const std::string err = (logs / "stderr.txt").string();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0 || freopen(out.c_str(), "w", stdout) == nullptr ||
            freopen(err.c_str(), "w", stderr) == nullptr) {
            _exit(126);
        }
        execvp(BRELWICK_ARGV[0], const_cast<char *const *>(BRELWICK_ARGV.data()));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(out), read_text(err)};
}

const std::filesystem::path OUTPUT = "Steps/4-ComponentImplementations/Drovane/Pinfo/Drovane.dat";

class BrelwickTest : public ::testing::Test {
  protected:
    WorkDir dir;
    std::filesystem::path run_dir = dir.path() / "Brelwick";
    std::filesystem::path logs = dir.path() / "logs";
    void SetUp() override {
        std::filesystem::create_directories(run_dir);
        std::filesystem::create_directories(logs);
    }
};

TEST_F(BrelwickTest, WritesTheFileByteForByteAndReplacesItOnASecondRun) {
    std::filesystem::create_directories((dir.path() / OUTPUT).parent_path());
    // A longer old file shows that the second run truncates rather than appends or overlays.
    container_test::write_file(dir.path() / OUTPUT, std::vector<unsigned char>(300, 'x'));

    for (int run = 1; run <= 2; ++run) {
        const Child_Run r = run_brelwick(run_dir, logs);
        EXPECT_EQ(r.exit_status, 0) << "run " << run << ": " << r.err;
        EXPECT_EQ(r.err, "") << "run " << run;
        EXPECT_EQ(r.out, "") << "run " << run << ": success is silent";
        const auto bytes = read_file(dir.path() / OUTPUT);
        ASSERT_EQ(bytes.size(), 116U) << "run " << run;
        EXPECT_EQ(bytes, golden_pinfo()) << "run " << run;
    }
}

TEST_F(BrelwickTest, MissingDirectoryFailsOnStandardErrorAndWritesNothing) {
    // The Pinfo directory does not exist; everything else does.
    std::filesystem::create_directories((dir.path() / OUTPUT).parent_path().parent_path());
    const Child_Run r = run_brelwick(run_dir, logs);
    EXPECT_NE(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("../" + OUTPUT.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists((dir.path() / OUTPUT).parent_path()));

    // Nothing was created anywhere below the working tree besides the test's own logs.
    std::vector<std::filesystem::path> created;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (entry.is_regular_file() && entry.path().parent_path() != logs) {
            created.push_back(entry.path());
        }
    }
    EXPECT_TRUE(created.empty()) << created.front();
}

TEST_F(BrelwickTest, UnwritableFileIsReportedAndNotReplaced) {
    if (geteuid() == 0) {
        // root writes through any permission bits; a directory in the file's place is refused
        // by everyone.
        std::filesystem::create_directories(dir.path() / OUTPUT);
    } else {
        container_test::write_file(dir.path() / OUTPUT, {'o', 'l', 'd'});
        std::filesystem::permissions(dir.path() / OUTPUT, std::filesystem::perms::owner_read);
    }
    const Child_Run r = run_brelwick(run_dir, logs);
    EXPECT_NE(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("cannot create ../" + OUTPUT.string() + ": "), std::string::npos) << r.err;
}

// A write that fails half-way leaves no file behind: the reader's header check would pass a
// truncated one.
TEST(BrelwickFullDisk, FailedWriteIsReportedAndLeavesNoFile) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full here";
    }
    WorkDir dir;
    const auto run_dir = dir.path() / "Brelwick";
    const auto logs = dir.path() / "logs";
    std::filesystem::create_directories(run_dir);
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories((dir.path() / OUTPUT).parent_path());
    std::filesystem::create_symlink("/dev/full", dir.path() / OUTPUT);

    const Child_Run r = run_brelwick(run_dir, logs);
    EXPECT_NE(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("../" + OUTPUT.string() + ": No space left on device"), std::string::npos)
        << r.err;
    EXPECT_TRUE(r.err.rfind("Brelwick: cannot write ", 0) == 0 ||
                r.err.rfind("Brelwick: cannot close ", 0) == 0)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / OUTPUT)));
}

} // namespace
