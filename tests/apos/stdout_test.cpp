// Standard output through the writer thread: order kept, a reader that stops costs counted lines
// and never a caller's time, a reader that goes away costs lines and not the process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "osl004_apos_stdout.hpp"

namespace {

// Puts a pipe in place of fd 1 for the life of the object; fd 1 comes back at the end, so that
// the test framework's own lines never wait on a pipe nobody reads.
class Stdout_Pipe {
  public:
    explicit Stdout_Pipe(int pipeSize = 0) {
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
        saved_ = dup(1);
        dup2(fds[1], 1);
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
            dup2(saved_, 1);
            close(saved_);
            saved_ = -1;
        }
    }

  private:
    int read_fd_ = -1;
    int saved_ = -1;
    std::string text_;
};

constexpr char END_MARK[] = "end of test\n";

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
    Drain_Standard_Output(); // so that the end mark finds room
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
    Drain_Standard_Output();
    Write_Standard_Output_Text(END_MARK);
    const std::string text = reader.get();
    out.restore();
    const std::vector<std::string> lines = lines_of(text);
    const Seen seen = check_lines(lines, 1);
    EXPECT_EQ(seen.reports, 1) << text.substr(text.size() > 300 ? text.size() - 300 : 0);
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
        Drain_Standard_Output();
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
        Drain_Standard_Output();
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
        Drain_Standard_Output();
    }
    Stdout_Pipe next;
    Write_Standard_Output_Text(END_MARK);
    EXPECT_EQ(next.read_until(END_MARK), END_MARK);
}

} // namespace
