// Every end of the process writes what standard output holds first: its own ends with their
// status, a stop by any signal whose default is to end the process that then ends by the
// signal, a crash that ends by its signal after writing with async-signal-safe calls alone. Each
// case runs in a child process whose standard output is a small pipe that the test starts to read
// only once the child is about to end, so that the end finds the pipe and the buffer full.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "doubles/real_time.hpp"
#include "osl004_apos_exit.hpp"
#include "osl004_apos_stdout.hpp"

// The test links with --wrap=write: once armed, the writer thread's next write that its reader has
// room for faults, as a bad pointer there would.
std::atomic<bool> faultOnWriter{false};

namespace {

bool has_room(int fd) {
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

} // namespace

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's names
extern "C" ssize_t __real_write(int fd, const void *buf, size_t count);
extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t count) {
    char name[16] = {};
    if (faultOnWriter.load() && pthread_getname_np(pthread_self(), name, sizeof name) == 0 &&
        std::strcmp(name, "stdout_writer") == 0 && has_room(fd) && faultOnWriter.exchange(false)) {
        void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile char *>(page) = 1;
    }
    return __real_write(fd, buf, count);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

constexpr int LINES = 5000; // about 250 KB: several times the buffer and the pipe

struct Ended {
    bool exited = false;
    int status = -1; // exit status, or the signal that ended it
    std::string text;
};

using Clock = std::chrono::steady_clock;

// How long a child may take in all. One that takes longer is killed (a stop signal, an alarm's
// included, would only be taken by the end under test) and reported with where its threads wait.
constexpr auto CHILD_BOUND = std::chrono::seconds(20);

// Each thread of `pid`: its name, the kernel function it sleeps in and its system call's number.
std::string where_threads_wait(pid_t pid) {
    const auto first_line = [](const std::filesystem::path &path) {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        return line;
    };
    std::string where;
    std::error_code error;
    for (const auto &thread :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const std::string call = first_line(thread.path() / "syscall");
        where += " [" + first_line(thread.path() / "comm") + ": " +
                 first_line(thread.path() / "wchan") + ", system call " +
                 call.substr(0, call.find(' ')) + "]";
    }
    return where;
}

// Whether `fd` has something to read (or its writers have gone) before `deadline`.
bool readable_before(int fd, Clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) > 0) {
            return true;
        }
    }
}

// Runs `body` in a child whose fd 1 is a 4096-byte pipe; the child has `LINES` numbered lines
// written (through the writer when `withWriter`) before `body` ends it, runs `beforeReading`
// (when given) while the pipe still has no reader, and says when it is about to run `body`. The
// test reads the pipe from then on, as fast as it can or, with `readerBytesPerSecond`, at that
// pace (a reader that takes less than the end's bound allows).
template <class Body>
Ended run_child(bool withWriter, Body body, int readerBytesPerSecond = 0,
                void (*beforeReading)() = nullptr) {
    Ended ended;
    int fds[2];
    int ready[2];
    if (pipe(fds) != 0 || pipe(ready) != 0) {
        ADD_FAILURE() << "pipe";
        return ended;
    }
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    std::fflush(stdout);
    const auto deadline = Clock::now() + CHILD_BOUND;
    const pid_t child = fork();
    if (child == 0) {
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        close(fds[0]);
        close(ready[0]);
        dup2(fds[1], 1);
        close(fds[1]);
        Prepare_Process_End();
        if (withWriter) {
            Start_Process_Output();
        }
        for (int i = 0; i < LINES; ++i) {
            Print_Standard_Output("line %d xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n", i);
        }
        if (beforeReading != nullptr) {
            beforeReading();
        }
        const char mark = 'e';
        if (write(ready[1], &mark, 1) != 1) {
            _exit(98);
        }
        body();
        _exit(99);
    }
    close(fds[1]);
    close(ready[1]);
    char mark = 0;
    bool inTime = readable_before(ready[0], deadline);
    const ssize_t said = inTime ? read(ready[0], &mark, 1) : 0;
    close(ready[0]);
    EXPECT_EQ(said, 1) << "the child ended before its end";
    // The slow reader takes a small piece every few milliseconds, on a schedule of its own.
    constexpr std::size_t SLOW_PIECE = 128;
    const auto started = Clock::now();
    char chunk[4096];
    ssize_t n = 0;
    while ((inTime = inTime && readable_before(fds[0], deadline)) &&
           (n = read(fds[0], chunk, readerBytesPerSecond > 0 ? SLOW_PIECE : sizeof chunk)) > 0) {
        ended.text.append(chunk, static_cast<std::size_t>(n));
        if (readerBytesPerSecond > 0) {
            std::this_thread::sleep_until(
                started + std::chrono::microseconds(static_cast<long long>(ended.text.size()) *
                                                    1000000LL / readerBytesPerSecond));
        }
    }
    close(fds[0]);
    if (!inTime) {
        ADD_FAILURE() << "the child did not end within " << CHILD_BOUND.count()
                      << " s; its threads:" << where_threads_wait(child);
        kill(child, SIGKILL);
    }
    int wstatus = 0;
    if (waitpid(child, &wstatus, 0) == child) {
        ended.exited = WIFEXITED(wstatus);
        ended.status = ended.exited ? WEXITSTATUS(wstatus) : WTERMSIG(wstatus);
    }
    return ended;
}

// Every numbered line is whole and in order, and those not there are counted in reports; so is
// the refusal of real-time scheduling where the writer was started without the right.
void expect_every_line_written_or_counted(const std::string &text, bool writerStarted) {
    const long refusals = writerStarted && !real_time_permitted() ? 1 : 0;
    static const std::regex report(
        "Standard output: ([0-9]+) lines dropped, the reader was too slow");
    static const std::regex numbered("line ([0-9]+) x{40}");
    long seen = 0;
    long refusalsSeen = 0;
    long dropped = 0;
    long last = -1;
    std::smatch m;
    std::size_t from = 0;
    for (std::size_t to = text.find('\n'); to != std::string::npos;
         from = to + 1, to = text.find('\n', from)) {
        const std::string line = text.substr(from, to - from);
        if (std::regex_match(line, m, report)) {
            dropped += std::stol(m[1]);
        } else if (std::regex_match(line, m, numbered)) {
            EXPECT_GT(std::stol(m[1]), last) << line;
            last = std::stol(m[1]);
            ++seen;
        } else if (line == "ERROR 1 - pthread_create") {
            ++refusalsSeen;
        } else {
            ADD_FAILURE() << "a line torn or mixed: " << line;
        }
    }
    EXPECT_EQ(from, text.size()) << "the output ends in part of a line";
    EXPECT_GT(dropped, 0) << "everything fitted: the end found nothing to write";
    EXPECT_LE(refusalsSeen, refusals);
    EXPECT_EQ(seen + refusalsSeen + dropped, LINES + refusals)
        << seen << " lines seen, " << refusalsSeen << " of " << refusals << " refusals seen, "
        << dropped << " reported dropped";
}

TEST(ProcessEnd, OwnEndWritesTheLinesThenExitsWithItsStatus) {
    for (const bool withWriter : {true, false}) {
        const Ended ended = run_child(withWriter, [] { End_Process(3); });
        EXPECT_TRUE(ended.exited) << withWriter;
        EXPECT_EQ(ended.status, 3) << withWriter;
        expect_every_line_written_or_counted(ended.text, withWriter);
    }
}

[[noreturn]] void wait_for_the_end() {
    for (;;) {
        pause();
    }
}

// A stop is any signal whose default action ends the process: a hang-up, the real-time limit's
// SIGXCPU, a stray SIGUSR1 keep the lines as SIGTERM does. (Without the writer the stop signals
// are taken on the main thread and end the process at once: the domain under a task limit of
// its own threads shows that. Of the real-time signals, qemu-user delivers all but the last
// two.)
TEST(ProcessEnd, StopWritesTheLinesThenEndsByTheSignal) {
    for (const int sig :
         {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF,
          SIGIO, SIGPWR, SIGSTKFLT, SIGRTMIN + 1, SIGRTMAX - 2}) {
        SCOPED_TRACE(sig);
        const Ended ended = run_child(true, [sig] {
            kill(getpid(), sig);
            // The writer ends the process; this thread only waits for it.
            wait_for_the_end();
        });
        EXPECT_FALSE(ended.exited);
        EXPECT_EQ(ended.status, sig);
        expect_every_line_written_or_counted(ended.text, true);
    }
}

// A stop that comes while the writer is being started waits for it to run, and is then drained
// like any other: the lines that the calling thread had to drop are still reported.
TEST(ProcessEnd, StopPendingWhileTheWriterStartsIsDrained) {
    const Ended ended = run_child(false, [] {
        kill(getpid(), SIGTERM);
        Start_Process_Output();
        wait_for_the_end();
    });
    EXPECT_FALSE(ended.exited);
    EXPECT_EQ(ended.status, SIGTERM);
    expect_every_line_written_or_counted(ended.text, true);
}

// Two threads that crash at once, with two signals or the same one: one of them writes what is
// held, each byte once, and the other waits for it to end the process. (The two race, so each
// row is run a few times.)
TEST(ProcessEnd, TwoCrashesAtOnceWriteEachLineOnce) {
    struct Row {
        int first;
        int second;
    };
    for (const Row row : {Row{SIGBUS, SIGSEGV}, Row{SIGSEGV, SIGSEGV}, Row{SIGABRT, SIGABRT}}) {
        for (const bool withWriter : {true, false, true, false, true, false}) {
            SCOPED_TRACE(std::to_string(row.first) + " " + std::to_string(row.second) + " " +
                         std::to_string(withWriter));
            const Ended ended = run_child(withWriter, [row] {
                std::thread other([row] { raise(row.second); });
                raise(row.first);
                other.join();
            });
            EXPECT_FALSE(ended.exited);
            EXPECT_TRUE(ended.status == row.first || ended.status == row.second) << ended.status;
            expect_every_line_written_or_counted(ended.text, withWriter);
        }
    }
}

// A fault on the writer thread itself runs the crash's handler there: the held lines are
// written or counted, and the process ends by the fault's signal. The fault is armed while the
// buffer is full and nobody reads yet, so that it comes with the writer's first write once the
// reader makes room, with most of the buffer still held: armed only once reading has begun, it
// could find the writer done and idle, and the child would wait for a write that never comes.
TEST(ProcessEnd, FaultOnTheWriterThreadWritesTheLines) {
    const Ended ended = run_child(
        true, [] { wait_for_the_end(); }, 0, [] { faultOnWriter.store(true); });
    EXPECT_FALSE(ended.exited);
    EXPECT_EQ(ended.status, SIGSEGV);
    expect_every_line_written_or_counted(ended.text, true);
}

// A reader slower than the end's bound allows: every end still counts each line it could not
// write, and its report is the last line out.
TEST(ProcessEnd, EndWithASlowReaderCountsWhatItCouldNotWriteAndReportsLast) {
    constexpr int SLOW_READER_BYTES_PER_SECOND = 25000;
    static const std::regex report(
        "Standard output: [0-9]+ lines dropped, the reader was too slow\n");
    struct Row {
        const char *end;
        int signal; // the end's signal, or 0 for the program's own end with status 3
    };
    for (const Row row : {Row{"SIGTERM", SIGTERM}, Row{"SIGHUP", SIGHUP}, Row{"SIGUSR1", SIGUSR1},
                          Row{"SIGXCPU", SIGXCPU}, Row{"SIGQUIT", SIGQUIT}, Row{"SIGSEGV", SIGSEGV},
                          Row{"own end", 0}}) {
        SCOPED_TRACE(row.end);
        const Ended ended = run_child(
            true,
            [row] {
                if (row.signal == 0) {
                    End_Process(3);
                }
                kill(getpid(), row.signal);
                wait_for_the_end();
            },
            SLOW_READER_BYTES_PER_SECOND);
        EXPECT_EQ(ended.exited, row.signal == 0);
        EXPECT_EQ(ended.status, row.signal == 0 ? 3 : row.signal);
        expect_every_line_written_or_counted(ended.text, true);
        const std::size_t lastLine =
            ended.text.size() < 2 ? 0 : ended.text.rfind('\n', ended.text.size() - 2) + 1;
        EXPECT_TRUE(std::regex_match(ended.text.substr(lastLine), report))
            << ended.text.substr(ended.text.size() - std::min<std::size_t>(ended.text.size(), 300));
    }
}

TEST(ProcessEnd, CrashWritesTheLinesThenEndsByItsSignal) {
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) {
        for (const bool withWriter : {true, false}) {
            const Ended ended = run_child(withWriter, [sig] { raise(sig); });
            EXPECT_FALSE(ended.exited) << sig << " " << withWriter;
            EXPECT_EQ(ended.status, sig) << withWriter;
            expect_every_line_written_or_counted(ended.text, withWriter);
        }
    }
}

} // namespace
