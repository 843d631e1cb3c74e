// A stand-in for the module Drovane_main whose lifecycle a test drives from outside, for as long
// as the program runs: with DRV_LIFECYCLE_FIFO=<fifo> set, a thread of this double reads one
// command a byte from that FIFO and queues the lifecycle entry it names, as a test of the
// controller does:
//
//   I  INITIALIZE (READY, then START follows by itself)    T  STOP
//   S  START                                               D  SHUTDOWN
//   F  START, whose entry point raises a fatal error (IDLE, the queue thread started again)
//   E  START, whose entry point raises an error (and returns)
//
// Every START reads the PINFO file through the container and reports the byte count; one that
// does not fail seeks back to the start, so that the next one reads it whole. One that raises a
// fatal error leaves the position at the end: only the controller's restart puts it back.
// Without the variable the module only reports its entry points.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "Drovane_Drovane_main_Instance_Controller.hpp"
#include "Drovane_Drovane_main_t_ILI.hpp"
#include "Drovane_main.hpp"
#include "doubles/log_text.hpp"
#include "osl004_apos_stdout.hpp"

namespace {

enum Armed : int { ARMED_NONE, ARMED_FATAL, ARMED_ERROR };

std::atomic<int> armed{ARMED_NONE};

constexpr std::size_t DRIVER_STACK_SIZE = 256 * 1024;

void queue(ECOA__int32 id) {
    ILI_Message entry{};
    entry.messageID = id;
    entry.messageDataPointer = nullptr;
    Drovane_Drovane_main_Instance_Controller__Queue_Message(&entry, ECOA__TRUE);
}

void take(char command) {
    switch (command) {
    case 'I':
        queue(Drovane_Drovane_main_t_ILI_INITIALIZE);
        break;
    case 'S':
        queue(Drovane_Drovane_main_t_ILI_START);
        break;
    case 'T':
        queue(Drovane_Drovane_main_t_ILI_STOP);
        break;
    case 'D':
        queue(Drovane_Drovane_main_t_ILI_SHUTDOWN);
        break;
    case 'F':
        armed.store(ARMED_FATAL);
        queue(Drovane_Drovane_main_t_ILI_START);
        break;
    case 'E':
        armed.store(ARMED_ERROR);
        queue(Drovane_Drovane_main_t_ILI_START);
        break;
    case '\n':
        break;
    default:
        Print_Standard_Output("lifecycle module: unknown command %d\n", command);
        break;
    }
}

void *drive(void *argument) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(argument));
    for (;;) {
        char command = 0;
        const ssize_t n = read(fd, &command, 1);
        if (n == 1) {
            take(command);
        } else if (n == 0 || errno != EINTR) {
            return nullptr;
        }
    }
}

// Before main: the driver's thread and its stack are there before start-up ends, and it takes
// no signal the program means for its own threads (it blocks them all).
bool start_driver() {
    const char *path = std::getenv("DRV_LIFECYCLE_FIFO");
    if (path == nullptr) {
        return false;
    }
    // Read and write: the open does not wait for a writer, and no writer's close is an end.
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, DRIVER_STACK_SIZE);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t handle{};
    const bool started =
        pthread_create(&handle, &attr, drive, reinterpret_cast<void *>(std::intptr_t{fd})) == 0;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (started) {
        pthread_setname_np(handle, "lifecycle");
    } else {
        close(fd);
    }
    return started;
}

const bool g_driver_started = start_driver();

} // namespace

void Drovane_main__INITIALIZE__received(Drovane_main__context * /*context*/) {
    Print_Standard_Output("lifecycle module: INITIALIZE%s\n",
                          g_driver_started ? "" : " (no driver)");
}

void Drovane_main__START__received(Drovane_main__context *context) {
    const int what = armed.exchange(ARMED_NONE);
    ECOA__byte buffer[128] = {};
    ECOA__uint32 size = 0;
    const ECOA__return_status status =
        Drovane_main_container__read_myPINFOFile(context, buffer, sizeof buffer, &size);
    Print_Standard_Output("lifecycle module: START read %u bytes, status %u\n",
                          static_cast<unsigned>(size), static_cast<unsigned>(status));
    if (what == ARMED_FATAL) {
        Print_Standard_Output("lifecycle module: raising a fatal error\n");
        Drovane_main_container__raise_fatal_error(context, log_text("fatal error on request"));
    }
    ECOA__uint32 position = 0;
    Drovane_main_container__seek_myPINFOFile(context, 0, ECOA__seek_whence_type_SEEK_SET,
                                             &position);
    if (what == ARMED_ERROR) {
        Print_Standard_Output("lifecycle module: raising an error\n");
        Drovane_main_container__raise_error(context, log_text("error on request"));
    }
}

void Drovane_main__STOP__received(Drovane_main__context * /*context*/) {
    Print_Standard_Output("lifecycle module: STOP\n");
}

void Drovane_main__SHUTDOWN__received(Drovane_main__context * /*context*/) {
    Print_Standard_Output("lifecycle module: SHUTDOWN\n");
}
