#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ELI_Message.hpp"
#include "pdDrovane_Command_Line.hpp"
#include "pdDrovane_PD_Controller.hpp"
#include "pdDrovane_PD_Manager.hpp"
#include "pdDrovane_ecoaLog.hpp"
#include "osl004_apos.hpp"
#include "osl004_apos_exit.hpp"
#include "posix_apos_binding.hpp"

namespace {

// A supervisor may start the program with standard streams closed; the sockets and the PINFO
// file would then take those numbers and the log lines would go into a socket.
void open_closed_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // open() takes the lowest free number, which is this one.
            const int opened = open("/dev/null", O_RDWR);
            if (opened != fd && opened >= 0) {
                close(opened);
            }
        }
    }
}

// A log reader that goes away, or a size limit on the file standard output goes to, must cost
// lines, not the process: the failing write then reports EPIPE or EFBIG instead.
void ignore_output_signals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGXFSZ, &ignore, nullptr);
}

// The start-up, in its order: each step may rely on every step above it. A step that fails ends
// the process itself, with its line and status (osl004_apos_exit.hpp).
struct Start_Up_Step {
    const char *what;
    void (*run)();
};
constexpr Start_Up_Step START_UP[] = {
    // Every end of the process (stop signals, crashes, its own ends) through one unit, first.
    {"the process's ends", Prepare_Process_End},
    {"closed standard streams on /dev/null", open_closed_standard_streams},
    {"output signals ignored", ignore_output_signals},
    // The receive port is bound before anything can send: a second domain ends here.
    {"the channel binding", posix_apos_binding__Initialise},
    // The timer's event queue and signal thread, before the platform's other threads, so that
    // each of them inherits the timer signal blocked.
    {"the timer's signal thread", setup_signal_handler},
    // Its own steps: the availability table, the module instance, the service manager's
    // socket, the workers, the budget of partial messages, the start-up statuses.
    {"the controller", pdDrovane_PD_Controller__Initialise},
    // After the platform's own threads, so that a task limit sized for them is enough.
    {"the standard output writer", Start_Process_Output},
};

} // namespace

int main(int argc, char **argv) {
    if (const int status = pdDrovane_Command_Line__Handle(argc, argv, stdout, stderr);
        status >= 0) {
        return status;
    }
    for (const Start_Up_Step &step : START_UP) {
        step.run();
    }

    char buffer[255];
    std::strncpy(buffer, "alive - sent PD status\n", sizeof buffer - 1);
    buffer[sizeof buffer - 1] = '\0';
    const int size = static_cast<int>(std::strlen(buffer));

    // The pause is relative, so the period drifts by the time the loop body takes.
    for (;;) {
        pdDrovane_PD_Manager__Send_PD_Status(ELI_PD_PLATFORM_MANAGER);
        logContainerLevelMessage(buffer, size, LOG_LEVEL_CONTAINER_LEVEL_1);
        pdDrovane_PD_Controller__Notify_Service_Manager();
        pdDrovane_PD_Controller__Heartbeat_Pause(5, 0);
        pdDrovane_PD_Manager__Check_PDs();
    }
}
