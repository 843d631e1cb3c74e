// Standard output through the writer thread: order kept, a reader that stops costs counted lines
// and never a caller's time, a reader that goes away costs lines and not the process; no write
// of standard output or standard error is made on a descriptor that can block.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "osl004_apos_stdout.hpp"
#include "osl004_apos_stdout_ring.hpp"

// The test links with --wrap=write: every write to a pipe, FIFO or terminal whose description
// would block is counted, as one that can wait on the reader. (The test itself writes none.)
std::atomic<int> blockingWrites{0};

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the linker's names
extern "C" ssize_t __real_write(int fd, const void *buf, size_t count);
extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t count) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) &&
        (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0) {
        blockingWrites.fetch_add(1);
    }
    return __real_write(fd, buf, count);
}

// And with --wrap=open (open64 where the files are of 64-bit offsets): the tries to open standard
// output's description of its own, and those that succeeded.
std::atomic<int> twinOpenTries{0};
std::atomic<int> twinOpened{0};
int count_twin_open(const char *path, int fd) {
    if (std::strcmp(path, "/proc/self/fd/1") == 0) {
        twinOpenTries.fetch_add(1);
        twinOpened.fetch_add(fd >= 0 ? 1 : 0);
    }
    return fd;
}
extern "C" int __real_open(const char *path, int flags, ...);
extern "C" int __real_open64(const char *path, int flags, ...);
// NOLINTNEXTLINE(cert-dcl50-cpp): open's own signature
extern "C" int __wrap_open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const auto mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
    return count_twin_open(path, __real_open(path, flags, mode));
}
// NOLINTNEXTLINE(cert-dcl50-cpp): open64's own signature
extern "C" int __wrap_open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const auto mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
    return count_twin_open(path, __real_open64(path, flags, mode));
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

// Puts a pipe in place of fd 1 (or `fd`) for the life of the object; the descriptor comes back
// at the end, so that the test framework's own lines never wait on a pipe nobody reads.
class Stdout_Pipe {
  public:
    explicit Stdout_Pipe(int pipeSize = 0, int fd = STDOUT_FILENO) : fd_(fd) {
        std::fflush(stdout);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2";
            return;
        }
        read_fd_ = fds[0];
        if (pipeSize > 0) {
            fcntl(fds[1], F_SETPIPE_SZ, pipeSize);
        }
        saved_ = dup(fd_);
        dup2(fds[1], fd_);
        close(fds[1]);
    }
    ~Stdout_Pipe() {
        restore();
        close_reader();
    }
    Stdout_Pipe(const Stdout_Pipe &) = delete;
    Stdout_Pipe &operator=(const Stdout_Pipe &) = delete;

    // Reads until `needle` has come or 20 s have passed; returns all read so far.
    std::string read_until(const std::string &needle) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        char chunk[4096];
        while (text_.find(needle) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{read_fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) == 0) {
                break;
            }
            const ssize_t n = read(read_fd_, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            text_.append(chunk, static_cast<std::size_t>(n));
        }
        return text_;
    }
    void close_reader() {
        if (read_fd_ >= 0) {
            close(read_fd_);
            read_fd_ = -1;
        }
    }
    void restore() {
        if (saved_ >= 0) {
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
        }
    }

  private:
    int fd_;
    int read_fd_ = -1;
    int saved_ = -1;
    std::string text_;
};

constexpr char END_MARK[] = "end of test\n";
// How long a test waits for the writer to hand on what it holds.
constexpr int DRAIN_MS = 2000;

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Sums the counts of the drop reports and checks that every other line is "<thread> <n>" with
// each thread's n rising; returns the number of those lines.
struct Seen {
    long lines = 0;
    long droppedReported = 0;
    int reports = 0;
};
Seen check_lines(const std::vector<std::string> &lines, int threads) {
    static const std::regex report(
        "Standard output: ([0-9]+) lines dropped, the reader was too slow");
    static const std::regex numbered("t([0-9]+) ([0-9]+) x+");
    Seen seen;
    std::vector<long> last(static_cast<std::size_t>(threads), -1);
    std::smatch m;
    for (const std::string &line : lines) {
        if (std::regex_match(line, m, report)) {
            seen.droppedReported += std::stol(m[1]);
            ++seen.reports;
        } else if (std::regex_match(line, m, numbered)) {
            const auto t = static_cast<std::size_t>(std::stoi(m[1]));
            const long n = std::stol(m[2]);
            EXPECT_LT(t, last.size());
            EXPECT_GT(n, last[t]) << "thread " << t << " out of order: " << line;
            last[t] = n;
            ++seen.lines;
        } else if (line + "\n" != END_MARK && line != "ERROR 1 - pthread_create") {
            // (The one line allowed besides: the writer's own start without the real-time right.)
            ADD_FAILURE() << "a line torn or mixed: " << line;
        }
    }
    return seen;
}

void write_numbered(int thread, int count) {
    for (int i = 0; i < count; ++i) {
        Print_Standard_Output("t%d %d xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n", thread,
                              i);
    }
}

TEST(StandardOutput, LinesOfSeveralThreadsComeWholeAndInOrderAndEveryLossIsCounted) {
    Stdout_Pipe out;
    ASSERT_TRUE(Start_Standard_Output_Writer());
    constexpr int THREADS = 4;
    constexpr int LINES = 3000;
    std::future<std::string> reader =
        std::async(std::launch::async, [&out] { return out.read_until(END_MARK); });
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back(write_numbered, t, LINES);
    }
    for (std::thread &w : writers) {
        w.join();
    }
    Drain_Standard_Output(DRAIN_MS); // so that the end mark finds room
    Write_Standard_Output_Text(END_MARK);
    const std::string text = reader.get();
    out.restore();
    const Seen seen = check_lines(lines_of(text), THREADS);
    EXPECT_EQ(seen.lines + seen.droppedReported, THREADS * LINES)
        << seen.lines << " lines seen, " << seen.droppedReported << " reported dropped";
    EXPECT_NE(text.find(END_MARK), std::string::npos);
}

TEST(StandardOutput, ReaderThatNeverReadsCostsCountedLinesAndNeverBlocksTheCaller) {
    signal(SIGPIPE, SIG_IGN);
    Stdout_Pipe out(4096);
    ASSERT_TRUE(Start_Standard_Output_Writer());
    constexpr int LINES = 6000; // about 400 KB: many times the buffer and the pipe
    std::future<void> writing = std::async(std::launch::async, write_numbered, 0, LINES);
    ASSERT_EQ(writing.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "a write waited on the reader";

    // Output flows again: the report comes once there is room, before the next line.
    std::future<std::string> reader =
        std::async(std::launch::async, [&out] { return out.read_until(END_MARK); });
    Drain_Standard_Output(DRAIN_MS);
    Write_Standard_Output_Text(END_MARK);
    const std::string text = reader.get();
    out.restore();
    const std::vector<std::string> lines = lines_of(text);
    const Seen seen = check_lines(lines, 1);
    // A pipe takes a short line into the page it has partly filled, so a report can get out
    // while the reader is still away, and the losses after it get one of their own; every loss
    // is counted all the same.
    EXPECT_GE(seen.reports, 1) << text.substr(text.size() > 300 ? text.size() - 300 : 0);
    EXPECT_GT(seen.droppedReported, 0);
    EXPECT_EQ(seen.lines + seen.droppedReported, LINES);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back() + "\n", END_MARK);
    EXPECT_NE(lines[lines.size() - 2].find("lines dropped"), std::string::npos)
        << "the report must come as soon as output flows, before the next line";
}

// Without the writer thread (start-up, or a writer that could not be started) the calling
// thread writes only what the reader has room for: it never waits, and what it drops is
// counted and reported, in whole lines, once the reader reads again.
TEST(StandardOutput, WithoutTheWriterTheCallerNeverWaitsAndCountsWhatItDrops) {
    signal(SIGPIPE, SIG_IGN);
    Stdout_Pipe out(4096);
    constexpr int LINES = 6000;
    std::future<void> writing = std::async(std::launch::async, write_numbered, 0, LINES);
    ASSERT_EQ(writing.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "a write waited on the reader";

    // The reader has room again: the report goes out, and then the next line.
    constexpr char REPORT_END[] = "the reader was too slow\n";
    std::future<std::string> reader =
        std::async(std::launch::async, [&out, &REPORT_END] { return out.read_until(REPORT_END); });
    bool reported = false;
    for (int i = 0; i < 2000 && !reported; ++i) {
        Drain_Standard_Output(DRAIN_MS);
        reported = reader.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready;
    }
    ASSERT_TRUE(reported);
    reader.get();
    Write_Standard_Output_Text(END_MARK);
    const std::string text = out.read_until(END_MARK);
    out.restore();
    const std::vector<std::string> lines = lines_of(text);
    const Seen seen = check_lines(lines, 1);
    EXPECT_GT(seen.lines, 0);
    EXPECT_EQ(seen.reports, 1);
    EXPECT_EQ(seen.lines + seen.droppedReported, LINES);
    EXPECT_EQ(lines.back() + "\n", END_MARK);
}

TEST(StandardOutput, ReaderThatGoesAwayCostsTheLinesThenOutputGoesOn) {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(Start_Standard_Output_Writer());
    {
        Stdout_Pipe gone;
        gone.close_reader();
        write_numbered(0, 200);
        Drain_Standard_Output(DRAIN_MS);
    }
    // Still alive (no SIGPIPE ending), and a new reader gets what comes next.
    Stdout_Pipe next;
    Write_Standard_Output_Text(END_MARK);
    const std::string text = next.read_until(END_MARK);
    EXPECT_EQ(text, END_MARK);
}

// The same without the writer: the calling thread's writes fail, cost their lines, and the
// next reader gets what comes next.
TEST(StandardOutput, WithoutTheWriterAReaderThatGoesAwayCostsTheLinesThenOutputGoesOn) {
    signal(SIGPIPE, SIG_IGN);
    {
        Stdout_Pipe gone;
        gone.close_reader();
        write_numbered(0, 200);
        Drain_Standard_Output(DRAIN_MS);
    }
    Stdout_Pipe next;
    Write_Standard_Output_Text(END_MARK);
    EXPECT_EQ(next.read_until(END_MARK), END_MARK);
}

// The writer's own start prints one line where real-time scheduling is refused (a normal user).
std::string without_real_time_refusal(std::string text) {
    const std::string refused = "ERROR 1 - pthread_create\n";
    if (const std::size_t at = text.find(refused); at != std::string::npos) {
        text.erase(at, refused.size());
    }
    return text;
}

// Before the writer, through it, and on standard error: each goes to a pipe through a
// description that never waits, and the pipe's own description, which other processes may
// share, is left blocking.
TEST(StandardOutput, NoWriteCanWaitOnTheReaderAndTheSharedDescriptionIsLeftAsItIs) {
    Stdout_Pipe out;
    Stdout_Pipe err(0, STDERR_FILENO);
    constexpr char ERROR_LINE[] = "an error line\n";
    Write_Standard_Output_Text("before the writer\n");
    Write_Standard_Error(ERROR_LINE, sizeof ERROR_LINE - 1);
    ASSERT_TRUE(Start_Standard_Output_Writer());
    Write_Standard_Output_Text(END_MARK);
    const std::string text = out.read_until(END_MARK);
    const bool outBlocking = (fcntl(STDOUT_FILENO, F_GETFL) & O_NONBLOCK) == 0;
    const bool errBlocking = (fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK) == 0;
    out.restore();
    err.restore();
    EXPECT_EQ(without_real_time_refusal(text), std::string("before the writer\n") + END_MARK);
    EXPECT_EQ(err.read_until(ERROR_LINE), ERROR_LINE);
    EXPECT_EQ(blockingWrites.load(), 0);
    EXPECT_TRUE(outBlocking);
    EXPECT_TRUE(errBlocking);
}

// A record is one line: a text without a line end gets one, written with it, before the writer
// runs and through it alike; an empty text writes nothing.
TEST(StandardOutput, ARecordIsOneLineWithAndWithoutTheWriter) {
    Stdout_Pipe out;
    const auto line = [](const std::string &text) {
        Write_Standard_Output_Line(text.data(), text.size());
    };
    for (const bool withWriter : {false, true}) {
        SCOPED_TRACE(withWriter);
        if (withWriter) {
            ASSERT_TRUE(Start_Standard_Output_Writer());
        }
        line("no line end");
        line("");
        line("its own line end\n");
        line("two\nlines");
    }
    Write_Standard_Output_Text(END_MARK);
    const std::string once = "no line end\nits own line end\ntwo\nlines\n";
    EXPECT_EQ(without_real_time_refusal(out.read_until(END_MARK)), once + once + END_MARK);
}

// Where no description of its own can be opened (here: no descriptor left), standard output is
// polled and written; the open is tried again on a schedule, not on every line, and once it
// succeeds the description of its own is used.
TEST(StandardOutput, OwnDescriptionIsOpenedAgainAfterAFailedOpenButNotOnEveryLine) {
    Stdout_Pipe out;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = dup(STDIN_FILENO);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    const rlimit none{static_cast<rlim_t>(lowestFree), saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    constexpr int LINES = 200;
    for (int i = 0; i < LINES; ++i) {
        Write_Standard_Output_Text("while no descriptor is left\n");
    }
    const int triesWithoutDescriptors = twinOpenTries.load();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(twinOpened.load(), 0);
    // A second and a bit later, at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (twinOpened.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        Write_Standard_Output_Text("once there are descriptors again\n");
        poll(nullptr, 0, 20);
    }
    Write_Standard_Output_Text(END_MARK);
    const std::string text = out.read_until(END_MARK);
    out.restore();
    EXPECT_GE(triesWithoutDescriptors, 1);
    EXPECT_LE(triesWithoutDescriptors, 2) << "tried on every line";
    EXPECT_EQ(twinOpened.load(), 1) << twinOpenTries.load() << " tries";
    const std::vector<std::string> lines = lines_of(text);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "while no descriptor is left"), LINES);
    EXPECT_EQ(lines.back() + "\n", END_MARK);
}

// The drop count at its limits: it crosses its counters' wrap exactly (in the build whose counters
// start just below it) and saturates at the largest count the report can say.
TEST(StandardOutput, DropCountCrossesItsWrapAndSaturatesAtItsLimit) {
    using namespace stdout_unit;
    struct Step {
        unsigned dropped;
        unsigned reported;
        unsigned pending;
    };
    for (const Step step :
         {Step{100, 0, 100}, Step{0, 100, 0}, Step{UINT_MAX - 1, 0, UINT_MAX - 1},
          Step{5, 0, UINT_MAX}, Step{1, 0, UINT_MAX}, Step{0, UINT_MAX, 0}, Step{3, 0, 3}}) {
        note_dropped(step.dropped);
        note_reported(step.reported);
        EXPECT_EQ(dropped_pending(), step.pending) << step.dropped << " " << step.reported;
    }
    std::array<char, REPORT_LINE_SIZE> line;
    EXPECT_EQ(std::string(line.data(), format_report(line, UINT_MAX, false)),
              "Standard output: 4294967295 lines dropped, the reader was too slow\n");
    EXPECT_EQ(std::string(line.data(), format_report(line, 0, true)),
              "\nStandard output: 0 lines dropped, the reader was too slow\n");
}

} // namespace
