/*
 * Runs the program as a child in its own process group with its output on a pipe, and reads its
 * threads and memory from /proc. drain(), on the reader thread, is the only writer of head_,
 * counts_ and lines_; mutex_ guards the first two, and lines_ is atomic so that it can be polled
 * without the lock. The destructor has to kill before it joins, because the reader stops only when
 * the pipe ends.
 */
#include "pd_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "byte_order.hpp"

namespace load {
namespace {

constexpr std::size_t kHeadBytes = 16 * 1024;
constexpr std::size_t kMaxKeyLength = 120;

// "$4_GENERIC~Level1/12 345:text" -> "text"; every run of digits becomes one '#', so that time
// stamps of lines run together (texts without a line end) do not make new keys. Keys are cut
// short as well: the table stays small whatever the process prints.
} // namespace

// Only the text up to the first colon is dropped, so a second line run into the first keeps its
// prefix: "$4_A:x$4_A/12 345:y" gives "x$#_A/# #:y". A text to be looked up among the keys must
// pass through here too, or its digits never match.
std::string line_key(const std::string &line) {
    std::string text = line;
    if (text.rfind("$4_", 0) == 0) {
        const auto colon = text.find(':');
        if (colon != std::string::npos) {
            text.erase(0, colon + 1);
        }
    }
    std::string key;
    for (const char c : text) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit) {
            key.push_back(c);
        } else if (key.empty() || key.back() != '#') {
            key.push_back('#');
        }
        if (key.size() >= kMaxKeyLength) {
            break;
        }
    }
    return key;
}

std::vector<unsigned char> standard_pinfo() {
    constexpr std::size_t kHeader = 20;
    constexpr std::size_t kBinary = 56;
    static constexpr char kText[] = "1234, 1487328082, 133172600, 2, 1.2, 2.3";
    // 20 header bytes, 56 binary bytes and 40 characters of text without their terminator make the
    // 116 asserted below. The array starts zeroed, so the last 32 binary bytes, which no store
    // touches, stay zero.
    std::array<unsigned char, kHeader + kBinary + sizeof kText - 1> f{};
    static constexpr char kKeyAndName[] = "PINFO\0Drovane.dat"; // both terminators
    std::memcpy(f.data(), kKeyAndName, sizeof kKeyAndName);
    f[18] = 1;
    f[19] = 200;
    unsigned char *binary = f.data() + kHeader;
    drv::store_le32(binary, 1234);
    drv::store_le32(binary + 4, 1487328082);
    drv::store_le32(binary + 8, 133172600);
    drv::store_le32(binary + 12, 2);
    drv::store_le32(binary + 16, 0x3F99999A); // 1.2f
    drv::store_le32(binary + 20, 0x40133333); // 2.3f
    std::memcpy(f.data() + kHeader + kBinary, kText, sizeof kText - 1);
    static_assert(sizeof kKeyAndName == 18 && sizeof f == 116);
    return {f.begin(), f.end()};
}

PdProcess::PdProcess(const std::string &program, const std::vector<unsigned char> &pinfo) {
    std::array<char, 64> templ{};
    std::snprintf(templ.data(), templ.size(), "/tmp/drv-load-XXXXXX");
    if (::mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = templ.data();
    std::filesystem::create_directories(dir_ + "/DeployedPinfo/Drovane");
    {
        // The block closes the stream, which completes the file before the child can open it.
        std::ofstream out(dir_ + "/DeployedPinfo/Drovane/Drovane.dat", std::ios::binary);
        out.write(reinterpret_cast<const char *>(pinfo.data()),
                  static_cast<std::streamsize>(pinfo.size()));
    }
    std::array<int, 2> pipefd{};
    if (::pipe2(pipefd.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    // Other threads of the caller may hold locks at the fork, so the child keeps to plain system
    // calls. It leaves with _exit, which neither flushes stdio buffers copied from the parent nor
    // runs its exit handlers.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(pipefd[1], STDOUT_FILENO);
        ::dup2(pipefd[1], STDERR_FILENO);
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, STDIN_FILENO);
        if (::chdir(dir_.c_str()) != 0) {
            ::_exit(126);
        }
        ::execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(pipefd[1]);
    // The parent has closed its write end by now; left open, it would keep read() from reaching
    // end of file, and the join in the destructor would hang.
    reader_ = std::thread([this, fd = pipefd[0]] { drain(fd); });
}

PdProcess::~PdProcess() {
    // The second kill covers a child that has not reached setpgid yet and so leads no group.
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) {
        reader_.join(); // the pipe closes with the process
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// An unfinished line waits in partial for the next read, so a line split over two reads counts
// once; a last line without a line end is never counted.
void PdProcess::drain(int fd) {
    std::array<char, 1 << 16> buf{};
    std::string partial;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) {
            break;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (head_.size() < kHeadBytes) {
            head_.append(buf.data(), std::min<std::size_t>(static_cast<std::size_t>(n),
                                                           kHeadBytes - head_.size()));
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[static_cast<std::size_t>(i)] == '\n') {
                ++counts_[line_key(partial)];
                partial.clear();
                lines_.fetch_add(1);
            } else if (partial.size() < 4 * kMaxKeyLength) {
                partial.push_back(buf[static_cast<std::size_t>(i)]);
            }
        }
    }
    ::close(fd);
}

bool PdProcess::alive() const {
    if (pid_ <= 0) {
        return false;
    }
    // waitpid gives 0 while the child runs. The call that finds it ended also reaps it, and later
    // calls give -1, so the answer stays false.
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
}

std::vector<Task> PdProcess::tasks() const {
    std::vector<Task> out;
    const std::string base = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto &entry : std::filesystem::directory_iterator(base)) {
        Task t{static_cast<pid_t>(std::stol(entry.path().filename().string())), "", '?'};
        std::ifstream comm(entry.path() / "comm");
        std::getline(comm, t.name);
        std::ifstream stat(entry.path() / "stat");
        std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = s.rfind(')'); // the name in parentheses may hold blanks
        // In "7 (a b) S 1" the last parenthesis is at index 6 and the state at 8. A thread that
        // ended since the listing keeps the '?'.
        if (close != std::string::npos && close + 2 < s.size()) {
            t.state = s[close + 2];
        }
        out.push_back(t);
    }
    return out;
}

long PdProcess::rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

std::map<std::string, std::uint64_t> PdProcess::line_counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

std::string PdProcess::first_output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return head_;
}

// Keys hold '#' for digits, so a text with digits is found only in the raw first 16 KiB.
bool PdProcess::output_contains(const std::string &text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (head_.find(text) != std::string::npos) {
        return true;
    }
    for (const auto &[key, count] : counts_) {
        if (key.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace load
