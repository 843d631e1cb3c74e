#include "gtest_process_main.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "doubles/monotonic_clock.hpp"

extern char **environ;

namespace {

// Not steady_clock: the cases also run with the monotonic clock past 2^31 s, where a 32-bit C++
// library's reading overflows and each case would seem to have outlived its time-out at once.
using Clock = drv_test::Monotonic_Clock;

// What a child wrote beyond this is left out: a case that floods its output would otherwise
// fill the memory of the run.
constexpr std::size_t OUTPUT_LIMIT = 4U << 20U;

// The child being run, for the stop signals: a Ctrl-C reaches this process alone, since each
// child has a process group of its own.
volatile std::sig_atomic_t runningChild = 0;

void stop_child_and_end(int sig) {
    if (runningChild > 0) {
        kill(-static_cast<pid_t>(runningChild), SIGKILL);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The program found where a child can run it: a path as given, or a name on PATH.
bool runnable(const std::string &program) {
    if (program.find('/') != std::string::npos) {
        return access(program.c_str(), X_OK) == 0;
    }
    const char *path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const std::size_t end = std::min(dirs.find(':'), dirs.size());
        const std::string candidate = std::string(dirs.substr(0, end)) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        dirs.remove_prefix(std::min(end + 1, dirs.size()));
    }
    return false;
}

std::vector<std::string> split_list(std::string_view list) {
    std::vector<std::string> words;
    while (!list.empty()) {
        const std::size_t end = std::min(list.find(';'), list.size());
        if (end > 0) {
            words.emplace_back(list.substr(0, end));
        }
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    return words;
}

// This binary as a child runs it: argv[0] where it names a path (under an emulator, the guest
// program, where /proc/self/exe would be the emulator), else the file the kernel started.
std::string own_program(const char *argv0) {
    if (std::strchr(argv0, '/') != nullptr) {
        return argv0;
    }
    std::array<char, 4096> path{};
    const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
    return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : argv0;
}

struct Child_Result {
    enum class End { Exited, Signalled, TimedOut, NotStarted } end = End::NotStarted;
    int code = 0; // the exit status, or the signal
    std::string output;
    Clock::duration took{};
};

void append_bounded(std::string &to, const char *data, std::size_t size) {
    const std::size_t room = OUTPUT_LIMIT - std::min(OUTPUT_LIMIT, to.size());
    to.append(data, std::min(room, size));
}

// Reads what is there now, without waiting, but no more than READS_PER_LOOK reads, so that a
// child that writes as fast as it is read still has its time-out looked at; false once the
// writers have all closed the pipe.
constexpr int READS_PER_LOOK = 16;
bool read_available(int fd, std::string &output) {
    std::array<char, 65536> chunk{};
    for (int reads = 0; reads < READS_PER_LOOK; ++reads) {
        const ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n > 0) {
            append_bounded(output, chunk.data(), static_cast<std::size_t>(n));
        } else if (n == 0) {
            return false;
        } else {
            return errno == EINTR || errno == EAGAIN;
        }
    }
    return true;
}

// Runs `argv` in a process group of its own, its standard output (and error, with
// `withStderr`) read into the result, for at most `timeout`; a child that outlives it is
// killed with its group. What a process it left behind still writes is not waited for.
Child_Result run_child(const std::vector<std::string> &argv, bool withStderr,
                       std::chrono::seconds timeout) {
    Child_Result result;
    const auto started = Clock::now();
    std::array<int, 2> pipeFds{};
    if (pipe2(pipeFds.data(), O_CLOEXEC) != 0) {
        result.output = std::string("pipe: ") + std::strerror(errno) + "\n";
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    if (withStderr) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    std::vector<char *> args;
    for (const auto &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    const int failed = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(pipeFds[1]);
    if (failed != 0) {
        close(pipeFds[0]);
        result.output = "cannot start " + argv[0] + ": " + std::strerror(failed) + "\n";
        return result;
    }
    runningChild = pid;
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    // The child's end is a readable descriptor of its own where the kernel offers one; without
    // it, the end of its output stands for its end.
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));

    const auto deadline = started + timeout;
    bool open = true;
    bool ended = false;
    int status = 0;
    while (!ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        std::array<pollfd, 2> fds{pollfd{open ? pipeFds[0] : -1, POLLIN, 0},
                                  pollfd{pidFd, POLLIN, 0}};
        if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        if (open && fds[0].revents != 0) {
            open = read_available(pipeFds[0], result.output);
        }
        if (pidFd >= 0 ? fds[1].revents != 0 : !open) {
            // Its output up to its end, and not what a process it left behind writes later;
            // such a process goes with the case (the group is not free until it is reaped).
            read_available(pipeFds[0], result.output);
            kill(-pid, SIGKILL);
            ended = waitpid(pid, &status, 0) == pid;
        }
    }
    if (!ended) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        result.end = Child_Result::End::TimedOut;
    } else if (WIFEXITED(status)) {
        result.end = Child_Result::End::Exited;
        result.code = WEXITSTATUS(status);
    } else {
        result.end = Child_Result::End::Signalled;
        result.code = WTERMSIG(status);
    }
    runningChild = 0;
    if (pidFd >= 0) {
        close(pidFd);
    }
    close(pipeFds[0]);
    result.took = Clock::now() - started;
    return result;
}

// The full names of the cases that `--gtest_list_tests` printed: a suite line ("Suite." with
// an optional "  # TypeParam = ..."), then its cases, indented ("  Case  # GetParam() = ...").
std::vector<std::string> parse_list(const std::string &listing, bool withDisabled) {
    std::vector<std::string> names;
    std::string suite;
    std::size_t at = 0;
    while (at < listing.size()) {
        const std::size_t end = std::min(listing.find('\n', at), listing.size());
        const std::string_view line(listing.data() + at, end - at);
        at = end + 1;
        const std::string_view word = line.substr(
            line.find_first_not_of(' ') == std::string_view::npos ? line.size()
                                                                  : line.find_first_not_of(' '));
        const std::string_view name = word.substr(0, word.find(' '));
        if (name.empty()) {
            continue;
        }
        if (line[0] != ' ') {
            suite = name;
        } else if (!suite.empty()) {
            const std::string full = suite + std::string(name);
            const bool disabled = starts_with(full, "DISABLED_") ||
                                  full.find("/DISABLED_") != std::string::npos ||
                                  full.find(".DISABLED_") != std::string::npos;
            if (withDisabled || !disabled) {
                names.push_back(full);
            }
        }
    }
    return names;
}

// `output` has a line that starts with `start`, followed by a blank or the line's end.
bool has_line(const std::string &output, const std::string &start) {
    for (std::size_t at = output.find(start); at != std::string::npos;
         at = output.find(start, at + 1)) {
        const std::size_t after = at + start.size();
        if ((at == 0 || output[at - 1] == '\n') &&
            (after == output.size() || output[after] == ' ' || output[after] == '\n')) {
            return true;
        }
    }
    return false;
}

// At most one case can match: CTest names each case exactly.
bool names_one_case(const std::string &filter) {
    return !filter.empty() && filter[0] != '-' && filter.find_first_of("*?:") == std::string::npos;
}

bool is_gtest_own_mode(int argc, char **argv) {
    if (GTEST_FLAG_GET(list_tests) || names_one_case(GTEST_FLAG_GET(filter))) {
        return true;
    }
    // What InitGoogleTest left: a request for help, or a flag it did not know (it then prints
    // its help, and runs nothing).
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--help" || a == "-h" || a == "-?" || a == "/?" || starts_with(a, "--gtest") ||
            starts_with(a, "-gtest") || starts_with(a, "/gtest")) {
            return true;
        }
    }
    return false;
}

std::string describe(const Child_Result &r) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.took).count();
    char text[128];
    switch (r.end) {
    case Child_Result::End::Exited:
        std::snprintf(text, sizeof text, "exit status %d, %lld ms", r.code,
                      static_cast<long long>(ms));
        break;
    case Child_Result::End::Signalled:
        std::snprintf(text, sizeof text, "signal %d (%s), %lld ms", r.code, strsignal(r.code),
                      static_cast<long long>(ms));
        break;
    case Child_Result::End::TimedOut:
        std::snprintf(text, sizeof text, "not ended after %lld ms, killed",
                      static_cast<long long>(ms));
        break;
    case Child_Result::End::NotStarted:
        std::snprintf(text, sizeof text, "not started");
        break;
    }
    return text;
}

void print_output(const std::string &output) {
    std::fwrite(output.data(), 1, output.size(), stdout);
    if (!output.empty() && output.back() != '\n') {
        std::fputc('\n', stdout);
    }
    if (output.size() >= OUTPUT_LIMIT) {
        std::printf("(output cut after %zu bytes)\n", OUTPUT_LIMIT);
    }
}

} // namespace

int Run_Tests_In_Processes(int argc, char **argv, const Process_Main_Command &command) {
    std::vector<std::string> given(argv + 1, argv + argc);
    testing::InitGoogleTest(&argc, argv);
    if (is_gtest_own_mode(argc, argv)) {
        return RUN_ALL_TESTS();
    }

    std::vector<std::string> emulated;
    for (const auto &word : split_list(command.emulator)) {
        emulated.push_back(word);
    }
    if (!emulated.empty() && !runnable(emulated[0])) {
        emulated.clear();
    }
    emulated.push_back(own_program(argv[0]));
    // Each child gets the arguments as given, but its own filter; a report file would be
    // written by each child over the last one's.
    std::vector<std::string> passed;
    for (const auto &a : given) {
        if (!starts_with(a, "--gtest_filter") && !starts_with(a, "--gtest-filter") &&
            !starts_with(a, "--gtest_output") && !starts_with(a, "--gtest-output")) {
            passed.push_back(a);
        }
    }
    const std::chrono::seconds timeout(command.caseTimeoutSeconds);

    std::vector<std::string> list = emulated;
    list.insert(list.end(), passed.begin(), passed.end());
    list.push_back("--gtest_list_tests");
    list.push_back("--gtest_filter=" + GTEST_FLAG_GET(filter));
    const Child_Result listed = run_child(list, false, timeout);
    if (listed.end != Child_Result::End::Exited || listed.code != 0) {
        print_output(listed.output);
        std::printf("[  FAILED  ] listing the tests (%s)\n", describe(listed).c_str());
        return 1;
    }
    const std::vector<std::string> names =
        parse_list(listed.output, GTEST_FLAG_GET(also_run_disabled_tests));
    if (names.size() <= 1) {
        return RUN_ALL_TESTS();
    }

    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(sig, stop_child_and_end);
    }
    std::vector<std::string> prefix = emulated;
    if (command.wrapper[0] != '\0' && access(command.wrapper, X_OK) == 0) {
        prefix.insert(prefix.begin(), command.wrapper);
    }
    std::printf("[==========] Running %zu tests, each in a process of its own.\n", names.size());
    std::fflush(stdout);
    std::vector<std::string> failed;
    std::size_t skipped = 0;
    for (const auto &name : names) {
        std::vector<std::string> child = prefix;
        child.insert(child.end(), passed.begin(), passed.end());
        child.push_back("--gtest_filter=" + name);
        const Child_Result r = run_child(child, true, timeout);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.took).count();
        const bool exited = r.end == Child_Result::End::Exited;
        // A child that ran no case (a name that its filter does not select) passed nothing:
        // the case's own line, or the summary (the one line of a brief run; a case that ends
        // its standard output early has no summary).
        const bool ran = has_line(r.output, "[       OK ] " + name) ||
                         has_line(r.output, "[  PASSED  ] 1 test.");
        const bool wasSkipped = has_line(r.output, "[  SKIPPED ] " + name) ||
                                has_line(r.output, "[  SKIPPED ] 1 test,");
        if (exited && r.code == 0 && ran) {
            std::printf("[       OK ] %s (%lld ms)\n", name.c_str(), static_cast<long long>(ms));
        } else if (exited && ((r.code == 0 && wasSkipped) || r.code == 77)) {
            print_output(r.output);
            std::printf("[  SKIPPED ] %s (%lld ms)\n", name.c_str(), static_cast<long long>(ms));
            ++skipped;
        } else {
            print_output(r.output);
            std::printf("[  FAILED  ] %s (%s%s)\n", name.c_str(), describe(r).c_str(),
                        exited && r.code == 0 ? ", the case did not run" : "");
            failed.push_back(name);
        }
        std::fflush(stdout);
    }
    std::printf("[==========] %zu tests, each in a process of its own: %zu passed, %zu skipped, "
                "%zu failed.\n",
                names.size(), names.size() - skipped - failed.size(), skipped, failed.size());
    for (const auto &name : failed) {
        std::printf("[  FAILED  ] %s\n", name.c_str());
    }
    std::fflush(stdout);
    return failed.empty() ? 0 : 1;
}
