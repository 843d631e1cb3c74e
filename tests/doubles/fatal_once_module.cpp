// A stand-in for the module Drovane_main that raises one fatal error when it is first started,
// so that a whole pdDrovane exercises the restart path: the IDLE line, the controller put back,
// a fresh queue thread, the failing one ended. Every later START reads its PINFO file through
// the container and reports the byte count, as a module that behaves.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "Drovane_main.hpp"
#include "doubles/log_text.hpp"
#include "osl004_apos_stdout.hpp"

namespace {

std::atomic<int> starts{0};
constexpr int CRASH_BURST_LINES = 5000;
constexpr int CRASH_WAIT_S = 30;

void wait_for_file(const char *path) {
    const timespec pause{0, 10000000};
    for (int i = 0; path != nullptr && i < CRASH_WAIT_S * 100 && access(path, F_OK) != 0; ++i) {
        nanosleep(&pause, nullptr);
    }
}

} // namespace

void Drovane_main__INITIALIZE__received(Drovane_main__context * /*context*/) {}

void Drovane_main__START__received(Drovane_main__context *context) {
    if (starts.fetch_add(1) == 0) {
        const char *crash = std::getenv("DRV_FAULT_CRASH");
        if (crash != nullptr) {
            const int signal = std::atoi(crash);
            wait_for_file(std::getenv("DRV_FAULT_CRASH_WHEN"));
            for (int i = 0; i < CRASH_BURST_LINES; ++i) {
                Print_Standard_Output("fatal-once module: line %d\n", i);
            }
            Print_Standard_Output("fatal-once module: crashing with signal %d\n", signal);
            raise(signal);
        }
        // DRV_FAULT_FATAL_WHEN=<file>: the error waits for that file, so that a test can have the
        // restart come after the end of start-up.
        wait_for_file(std::getenv("DRV_FAULT_FATAL_WHEN"));
        Print_Standard_Output("fatal-once module: raising a fatal error at its first START\n");
        Drovane_main_container__raise_fatal_error(context, log_text("first START fails"));
    }
    ECOA__byte buffer[128] = {};
    ECOA__uint32 size = 0;
    const ECOA__return_status status =
        Drovane_main_container__read_myPINFOFile(context, buffer, sizeof buffer, &size);
    Print_Standard_Output("fatal-once module: START read %u bytes, status %u\n",
                          static_cast<unsigned>(size), static_cast<unsigned>(status));
}

void Drovane_main__STOP__received(Drovane_main__context * /*context*/) {}

void Drovane_main__SHUTDOWN__received(Drovane_main__context * /*context*/) {}
