// drovane-pm: plays the platform manager (protection domain 0) for pdDrovane. Receives on UDP
// 127.0.0.1:60001 and sends to 127.0.0.1:60000 unless told other endpoints, announces itself up
// at a period, and takes commands on standard input or from the command line.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "pm_command_line.hpp"
#include "pm_session.hpp"

namespace {

// Runs a PmSession from one loop that serves its socket, standard input and its timing. Each round
// asks the session how long it may wait, sleeps in ppoll, then passes on received data and
// completed input lines before session_run. The loop ends when the session sets quit or a signal
// sets g_stop.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

void print_line(std::FILE *to, const std::string &line) {
    std::fputs(line.c_str(), to);
    std::fflush(to);
}

} // namespace

int main(int argc, char **argv) {
    drv::tools::PmSession st;
    if (const int rc = drv::tools::parse_pm_command_line(argc, argv, &st.s); rc != 0) {
        return rc;
    }
    st.hooks.out = [](const std::string &line) { print_line(stdout, line); };
    st.hooks.err = [](const std::string &line) { print_line(stderr, line); };
    sigset_t waitMask = tool::take_stop_signals_in_waits(on_signal);
    if (!drv::tools::start_session(st)) {
        return 1;
    }

    std::string pending;
    bool stdinOpen = true;
    while (!st.quit && g_stop == 0) {
        std::array<pollfd, 2> fds{};
        fds[0] = {st.sock, POLLIN, 0};
        // ppoll skips a negative descriptor. After end of input the session therefore goes on,
        // without a closed input waking each wait at once.
        fds[1] = {stdinOpen ? STDIN_FILENO : -1, POLLIN, 0};
        const double wait = drv::tools::session_wait(st);
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(wait);
        // Splits the seconds: 2.5 becomes 2 s and 500000000 ns. wait must not be negative, as
        // ppoll refuses such a timeout.
        timeout.tv_nsec = static_cast<long>((wait - static_cast<double>(timeout.tv_sec)) * 1e9);
        const int ready = ppoll(fds.data(), fds.size(), &timeout, &waitMask);
        if (ready < 0 && errno != EINTR) {
            std::fprintf(stderr, "drovane-pm: poll: %s\n", std::strerror(errno));
            return 1;
        }
        drv::tools::session_receive(st, ready > 0 && (fds[0].revents & POLLIN) != 0);
        // A closed pipe may report POLLHUP without POLLIN; read then returns 0, which marks the
        // end.
        if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            std::array<char, 4096> chunk{};
            const ssize_t n = read(STDIN_FILENO, chunk.data(), chunk.size());
            if (n <= 0) {
                stdinOpen = false;
                // Takes a last line that has no line end.
                if (!pending.empty()) {
                    drv::tools::take_input_line(st, pending);
                    pending.clear();
                }
            } else {
                pending.append(chunk.data(), static_cast<std::size_t>(n));
                std::size_t eol;
                // After "ab\ncd" the session gets "ab", and "cd" waits for the next read.
                while ((eol = pending.find('\n')) != std::string::npos) {
                    drv::tools::take_input_line(st, pending.substr(0, eol));
                    pending.erase(0, eol + 1);
                }
            }
        }
        drv::tools::session_run(st);
    }
    std::printf("drovane-pm: stopped\n");
    std::fflush(stdout);
    // The session's own status outranks bad input, which gives 2.
    return st.exitStatus != 0 ? st.exitStatus : st.badInput ? 2 : 0;
}
