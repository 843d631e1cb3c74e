// Shared helpers of the container tests: the PINFO file exactly as the generator writes it, a
// private working directory, a captured standard output and bounded waits.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "coverage/coverage_dump.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace container_test {

// The generator's file, byte for byte: 20 bytes of header, 56 of binary content, 40 of text.
inline std::vector<unsigned char> golden_pinfo() {
    static constexpr unsigned char HEAD[] = {
        'P',  'I',  'N',  'F',  'O',  0x00, 'D',  'r',  'o',  'v',  'a',  'n',  'e',  '.',  'd',
        'a',  't',  0x00, 0x01, 0xC8, 0xD2, 0x04, 0x00, 0x00, 0x52, 0xD3, 0xA6, 0x58, 0x78, 0x0D,
        0xF0, 0x07, 0x02, 0x00, 0x00, 0x00, 0x9A, 0x99, 0x99, 0x3F, 0x33, 0x33, 0x13, 0x40};
    static constexpr std::size_t ZEROS = 32;
    const std::string text = "1234, 1487328082, 133172600, 2, 1.2, 2.3";
    // Sized once and filled in place: growing a vector by insert trips a false -Warray-bounds in
    // GCC 12's library at -O3.
    std::vector<unsigned char> bytes(sizeof HEAD + ZEROS + text.size(), 0x00);
    std::copy(std::begin(HEAD), std::end(HEAD), bytes.begin());
    std::copy(text.begin(), text.end(), bytes.begin() + sizeof HEAD + ZEROS);
    return bytes;
}

inline void write_file(const std::filesystem::path &path, const std::vector<unsigned char> &bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<unsigned char> read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const std::filesystem::path &path) {
    const auto bytes = read_file(path);
    return {bytes.begin(), bytes.end()};
}

// A fresh directory that becomes the working directory for the rest of the process.
class WorkDir {
  public:
    WorkDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "drv_container_XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        }
        path_ = pattern;
        std::filesystem::current_path(path_);
    }
    ~WorkDir() {
        std::error_code ec;
        std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
        std::filesystem::remove_all(path_, ec);
    }
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    void deploy_pinfo(const std::vector<unsigned char> &bytes) const {
        write_file(path_ / "DeployedPinfo/Drovane/Drovane.dat", bytes);
    }

  private:
    std::filesystem::path path_;
};

// Sends standard output to a file until stop(), which returns what was written.
class StdoutCapture {
  public:
    explicit StdoutCapture(std::filesystem::path file) : file_(std::move(file)) {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutCapture() { stop(); }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    std::string stop() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
        }
        return read_text(file_);
    }

  private:
    std::filesystem::path file_;
    int saved_ = -1;
};

constexpr std::chrono::seconds WAIT_LIMIT{10};

// Polls a condition that no primitive signals (a thread having ended), within a bound.
inline bool eventually(const std::function<bool()> &condition) {
    const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The queue thread lives as long as the process and may be inside a log call at any moment, so
// the process ends without destroying the statics that it uses (the doubles' tables among them).
class Exit_Without_Static_Destruction : public ::testing::Environment {
  public:
    void TearDown() override {
        const bool passed = ::testing::UnitTest::GetInstance()->Passed();
#if defined(__SANITIZE_ADDRESS__)
        // The leak check would otherwise run at exit; a leaked entry block must still fail.
        __lsan_do_leak_check();
#endif
        std::fflush(stdout);
        std::fflush(stderr);
        coverage_dump();
        std::_Exit(passed ? 0 : 1);
    }
};

// For the tests that start the queue thread.
inline void end_without_static_destruction() {
    static const auto *const environment =
        ::testing::AddGlobalTestEnvironment(new Exit_Without_Static_Destruction);
    (void)environment;
}

// Standard output without the lines the thread layer prints when the process lacks the right to
// real-time scheduling: "ERROR 1 - pthread_create" for each thread started under the default
// policy instead, and the one line that names the missing right. Tests of what the module and
// its container report compare the rest, which is the same with and without the right.
inline std::string without_rt_fallback(const std::string &text) {
    static const std::string REFUSED = "ERROR 1 - pthread_create\n";
    static const std::string MISSING_RIGHT = "Create_Thread: no right to real-time scheduling";
    std::string kept;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view line(text.data() + start, end - start);
        if (line != REFUSED && !line.starts_with(MISSING_RIGHT)) {
            kept.append(line);
        }
        start = end;
    }
    return kept;
}

inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

} // namespace container_test
