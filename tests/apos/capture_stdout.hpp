// Redirects fd 1 into a pipe for the life of the object, so that tests can read what the APOS
// layer prints, also while another thread is still printing.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "coverage/coverage_dump.hpp"

class Stdout_Capture {
  public:
    Stdout_Capture() {
        std::fflush(stdout);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        read_fd_ = fds[0];
        fcntl(read_fd_, F_SETFL, O_NONBLOCK);
        saved_ = dup(1);
        dup2(fds[1], 1);
        close(fds[1]);
    }
    ~Stdout_Capture() {
        restore();
        if (read_fd_ >= 0) {
            close(read_fd_);
        }
    }
    Stdout_Capture(const Stdout_Capture &) = delete;
    Stdout_Capture &operator=(const Stdout_Capture &) = delete;

    // Everything printed so far.
    std::string text() {
        std::fflush(stdout);
        drain();
        return buffer_;
    }
    // Waits until the captured text contains `needle`, at most `limit`.
    bool wait_for(const std::string &needle, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (text().find(needle) != std::string::npos) {
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{read_fd_, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()));
        }
    }
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, 1);
            close(saved_);
            saved_ = -1;
        }
    }

  private:
    void drain() {
        char chunk[4096];
        for (;;) {
            const ssize_t n = read(read_fd_, chunk, sizeof chunk);
            if (n <= 0) {
                return;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    int read_fd_ = -1;
    int saved_ = -1;
    std::string buffer_;
};

// What a child process printed and how it ended.
struct Child_Result {
    bool exited = false; // false: it did not end normally (a signal, or it could not start)
    int status = -1;     // its exit status when it exited
    std::string text;    // all it wrote on fd 1
    std::string err;     // all it wrote on fd 2 (also passed on to the test's own)
};

// Runs `body` in a forked child whose fd 1 is a pipe and fd 2 a file; the child ends with
// body's result as its exit status, and within 20 s (an alarm), so a hung child cannot hang the
// test.
template <class Body> Child_Result run_in_child(Body body) {
    Child_Result result;
    int out_pipe[2];
    if (pipe(out_pipe) != 0) {
        return result;
    }
    std::FILE *err_file = std::tmpfile();
    if (err_file == nullptr) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return result;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        std::fclose(err_file);
        return result;
    }
    if (child == 0) {
        alarm(20);
        close(out_pipe[0]);
        dup2(out_pipe[1], 1);
        dup2(fileno(err_file), 2);
        const int status = body();
        std::fflush(stdout);
        coverage_dump();
        _exit(status);
    }
    close(out_pipe[1]);
    char chunk[1024];
    ssize_t n;
    while ((n = read(out_pipe[0], chunk, sizeof chunk)) > 0) {
        result.text.append(chunk, static_cast<std::size_t>(n));
    }
    close(out_pipe[0]);
    int wstatus = 0;
    if (waitpid(child, &wstatus, 0) == child && WIFEXITED(wstatus)) {
        result.exited = true;
        result.status = WEXITSTATUS(wstatus);
    }
    // A sanitizer's report of the child stays visible in the test's own output.
    std::rewind(err_file);
    while (std::fgets(chunk, sizeof chunk, err_file) != nullptr) {
        result.err += chunk;
    }
    std::fclose(err_file);
    std::fputs(result.err.c_str(), stderr);
    return result;
}
