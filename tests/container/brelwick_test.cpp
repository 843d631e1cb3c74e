// Brelwick run as a child process from a directory laid out as it expects.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "container_fixture.hpp"

namespace {

using container_test::golden_pinfo;
using container_test::read_file;
using container_test::read_text;
using container_test::WorkDir;

// The program, behind the emulator in a cross build.
constexpr std::array<const char *, std::initializer_list<const char *>{BRELWICK_COMMAND}.size()>
    BRELWICK_COMMAND_WORDS = {BRELWICK_COMMAND};

// `exit_status` is -1 when the program did not exit by itself, for instance when a signal ended
// it.
struct Child_Run {
    int exit_status;
    std::string out;
    std::string err;
};

// Runs the program with `cwd` as its working directory and `args` as its arguments.
Child_Run run_brelwick(const std::filesystem::path &cwd, const std::filesystem::path &logs,
                       const std::vector<std::string> &args = {}) {
    // The output goes to files and not to pipes, so the parent can wait for the end first and read
    // afterwards: a full pipe can never stall the child. `logs` must be absolute, because the
    // child opens these files after it has changed directory.
    const std::string out = (logs / "stdout.txt").string();
    const std::string err = (logs / "stderr.txt").string();
    // The pointers refer to strings owned by the command table and by `args`; both outlive the
    // fork below. The command's own words come first, so an emulator in front receives the program
    // and then its arguments.
    std::vector<const char *> argv(BRELWICK_COMMAND_WORDS.begin(), BRELWICK_COMMAND_WORDS.end());
    for (const auto &arg : args) {
        argv.push_back(arg.c_str());
    }
    // execvp finds the end of the list by this null pointer.
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0 || freopen(out.c_str(), "w", stdout) == nullptr ||
            freopen(err.c_str(), "w", stderr) == nullptr) {
            // _exit skips the exit handlers and the stdio buffers copied from the test process,
            // which would otherwise be run and written a second time. 126 means that the setup
            // failed, 127 that the program could not be started.
            _exit(126);
        }
        execvp(argv[0], const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    int status = 0;
    // The logs are complete only once the child has ended, so this must come before they are read.
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(out), read_text(err)};
}

// The path is relative to the parent of the program's working directory, which is why the error
// messages show it with "../" in front.
const std::filesystem::path OUTPUT = "Steps/4-ComponentImplementations/Drovane/Pinfo/Drovane.dat";

// Every regular file below `top`, apart from the test's own logs.
std::vector<std::filesystem::path> files_below(const std::filesystem::path &top,
                                               const std::filesystem::path &logs) {
    std::vector<std::filesystem::path> found;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(top)) {
        // Paths are compared as written, so `logs` must be built from `top` in the same spelling.
        // Only files directly in `logs` are left out, not those in folders below it.
        if (entry.is_regular_file() && entry.path().parent_path() != logs) {
            found.push_back(entry.path());
        }
    }
    return found;
}

class BrelwickTest : public ::testing::Test {
  protected:
    // `dir` must stay the first member, since the two paths below are initialised from it.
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

    // The first run meets the 300-byte file, the second the program's own output.
    for (int run = 1; run <= 2; ++run) {
        const Child_Run r = run_brelwick(run_dir, logs);
        EXPECT_EQ(r.exit_status, 0) << "run " << run << ": " << r.err;
        EXPECT_EQ(r.err, "") << "run " << run;
        EXPECT_EQ(r.out, "") << "run " << run << ": success is silent";
        const auto bytes = read_file(dir.path() / OUTPUT);
        // Had the old file been overlaid, the size would still be 300, and had the second run
        // appended, it would be 232. The assertion stops here, before a comparison of contents of
        // different length.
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
    // The program is expected to report the missing folder, not to create it.
    EXPECT_FALSE(std::filesystem::exists((dir.path() / OUTPUT).parent_path()));

    // Nothing was created anywhere below the working tree besides the test's own logs.
    const auto created = files_below(dir.path(), logs);
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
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
    // The reason after the colon is left open because it depends on the branch above: a directory
    // in the way gives another error than a missing permission.
    EXPECT_NE(r.err.find("cannot create ../" + OUTPUT.string() + ": "), std::string::npos) << r.err;
}

TEST_F(BrelwickTest, OutputOptionWritesTheSameBytesThereAndLeavesTheDefaultPathAlone) {
    std::filesystem::create_directories((dir.path() / OUTPUT).parent_path());
    const auto target = dir.path() / "etc" / "Drovane.dat";
    std::filesystem::create_directories(target.parent_path());
    // An older, longer file at the chosen path is replaced, not appended to.
    container_test::write_file(target, std::vector<unsigned char>(300, 'x'));
    // Relative names are taken from the working directory, as the default path is.
    const std::vector<std::vector<std::string>> spellings = {{"--output", target.string()},
                                                             {"--output=" + target.string()},
                                                             {"--output", "../etc/Drovane.dat"}};
    // The program runs in Brelwick below the work directory, so "../etc/Drovane.dat" in the last
    // spelling leads to the same target as the two absolute names.
    for (const auto &args : spellings) {
        const Child_Run r = run_brelwick(run_dir, logs, args);
        EXPECT_EQ(r.exit_status, 0) << args.back() << ": " << r.err;
        EXPECT_EQ(r.out + r.err, "") << args.back();
        EXPECT_EQ(read_file(target), golden_pinfo()) << args.back();
        EXPECT_FALSE(std::filesystem::exists(dir.path() / OUTPUT)) << args.back();
        // With the file gone, the later spellings have to create it themselves and cannot pass on
        // the bytes of an earlier run. Only the first one replaces the old 300-byte file.
        std::filesystem::remove(target);
    }
}

TEST_F(BrelwickTest, OutputIntoAMissingFolderNamesThatFileAndWritesNothing) {
    const auto target = dir.path() / "missing" / "Drovane.dat";
    const Child_Run r = run_brelwick(run_dir, logs, {"--output", target.string()});
    // A file that cannot be created ends with 1, which keeps it apart from the 2 of a usage error.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Brelwick: cannot create " + target.string() + ": No such file or directory\n");
    EXPECT_TRUE(files_below(dir.path(), logs).empty());
}

// Asking about the program, or asking wrongly, writes no file: the first two print on standard
// output and end with 0, the others are usage errors on standard error.
TEST_F(BrelwickTest, HelpVersionAndUsageErrorsWriteNoFile) {
    // The default folder exists, so a run that wrongly went on to write its default file would
    // succeed and be found by the check at the end of the loop.
    std::filesystem::create_directories((dir.path() / OUTPUT).parent_path());
    const auto elsewhere = (dir.path() / "elsewhere.dat").string();
    // `out_starts` is only the beginning of standard output, as the help text goes on after its
    // first line; `err` is the whole of standard error.
    struct Case {
        std::vector<std::string> args;
        int exit_status;
        std::string out_starts;
        std::string err;
    };
    const std::string version = std::string("Brelwick ") + DRV_PROJECT_VERSION + "\n";
    const std::vector<Case> cases = {
        {{"--help"}, 0, "Usage: Brelwick [--output FILE]\n", ""},
        {{"--output", elsewhere, "--help"}, 0, "Usage: Brelwick [--output FILE]\n", ""},
        {{"--version"}, 0, version, ""},
        {{"--output"},
         2,
         "",
         "Brelwick: the option needs a file name: --output (see Brelwick --help)\n"},
        {{"--output="},
         2,
         "",
         "Brelwick: the option needs a file name: --output= (see Brelwick --help)\n"},
        {{"--output", ""},
         2,
         "",
         "Brelwick: the option needs a file name: --output (see Brelwick --help)\n"},
        {{"-o", elsewhere}, 2, "", "Brelwick: unknown argument: -o (see Brelwick --help)\n"},
        {{elsewhere},
         2,
         "",
         "Brelwick: unknown argument: " + elsewhere + " (see Brelwick --help)\n"},
        {{"--output", elsewhere, "extra"},
         2,
         "",
         "Brelwick: unknown argument: extra (see Brelwick --help)\n"},
    };
    for (const auto &c : cases) {
        // Several cases begin with the same word, so the number of words helps to tell which one
        // failed.
        const std::string name = c.args.front() + " (" + std::to_string(c.args.size()) + " words)";
        const Child_Run r = run_brelwick(run_dir, logs, c.args);
        EXPECT_EQ(r.exit_status, c.exit_status) << name << ": " << r.err;
        EXPECT_EQ(r.err, c.err) << name;
        // An empty prefix would match whatever was printed, so these cases ask for empty output
        // outright.
        if (c.out_starts.empty()) {
            EXPECT_EQ(r.out, "") << name;
        } else {
            EXPECT_EQ(r.out.substr(0, c.out_starts.size()), c.out_starts) << name << ": " << r.out;
        }
        EXPECT_TRUE(files_below(dir.path(), logs).empty()) << name;
    }
}

// A write that fails half-way leaves no file behind: the reader's header check would pass a
// truncated one.
TEST(BrelwickFullDisk, FailedWriteIsReportedAndLeavesNoFile) {
    // This device can be opened for writing, but writes to it fail for lack of space.
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full here";
    }
    WorkDir dir;
    const auto run_dir = dir.path() / "Brelwick";
    const auto logs = dir.path() / "logs";
    std::filesystem::create_directories(run_dir);
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories((dir.path() / OUTPUT).parent_path());
    // Through the link the program opens its usual path without trouble and fails only when the
    // data is written.
    std::filesystem::create_symlink("/dev/full", dir.path() / OUTPUT);

    const Child_Run r = run_brelwick(run_dir, logs);
    EXPECT_NE(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("../" + OUTPUT.string() + ": No space left on device"), std::string::npos)
        << r.err;
    // Buffered data may reach the device only when the file is closed, so the failure may show at
    // either step.
    EXPECT_TRUE(r.err.rfind("Brelwick: cannot write ", 0) == 0 ||
                r.err.rfind("Brelwick: cannot close ", 0) == 0)
        << r.err;
    // symlink_status looks at the link itself. A plain exists() on the path would follow a link
    // left behind and test the device instead of the name that has to be gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / OUTPUT)));
}

} // namespace
