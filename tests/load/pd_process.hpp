// One pdDrovane process for a load run: started in a fresh working directory that holds the
// deployed PINFO file, its standard output drained by a thread of its own (lines counted and
// grouped by text, the start-up lines kept), and what /proc says about it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace load {

struct Task {
    pid_t tid;
    std::string name;
    char state; // R, S, D, Z, ... from /proc/<pid>/task/<tid>/stat
};

class PdProcess {
  public:
    // `program` is the executable; `pinfo` the bytes of DeployedPinfo/Drovane/Drovane.dat.
    PdProcess(const std::string &program, const std::vector<unsigned char> &pinfo);
    ~PdProcess(); // kills the process group and removes the working directory
    PdProcess(const PdProcess &) = delete;
    PdProcess &operator=(const PdProcess &) = delete;

    pid_t pid() const { return pid_; }
    bool alive() const;
    std::vector<Task> tasks() const;
    long rss_kib() const; // VmRSS, -1 if unreadable

    std::uint64_t lines() const { return lines_.load(); }
    // Occurrences of each line text, with the "$4_...~Level1/<s> <ns>:" prefix taken off.
    std::map<std::string, std::uint64_t> line_counts() const;
    std::string first_output() const; // the first 16 KiB of standard output
    bool output_contains(const std::string &text) const;

  private:
    void drain(int fd);

    pid_t pid_ = -1;
    std::string dir_;
    std::thread reader_;
    std::atomic<std::uint64_t> lines_{0};
    mutable std::mutex mutex_;
    std::map<std::string, std::uint64_t> counts_;
    std::string head_;
};

// Key of a printed line in line_counts(): the text after a "$4_...:" prefix, every run of
// digits as one '#', at most 120 characters.
std::string line_key(const std::string &line);

// The bytes of the PINFO file that the generator writes.
std::vector<unsigned char> standard_pinfo();

} // namespace load
