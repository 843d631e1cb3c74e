// A stand-in for the module Drovane_main whose START never returns: it logs one line through
// its container and then blocks for the life of the process, so the module queue thread stays
// inside one queue entry. The program that hosts it shows what a stuck worker does to the
// service manager's watchdog.
#include <unistd.h>

#include "Drovane_main.hpp"
#include "doubles/log_text.hpp"

void Drovane_main__INITIALIZE__received(Drovane_main__context * /*context*/) {}

void Drovane_main__START__received(Drovane_main__context *context) {
    Drovane_main_container__log_info(context, log_text("hanging module: START blocks forever"));
    // A signal that the process survives ends pause(); the entry point still never returns.
    for (;;) {
        pause();
    }
}

void Drovane_main__STOP__received(Drovane_main__context * /*context*/) {}

void Drovane_main__SHUTDOWN__received(Drovane_main__context * /*context*/) {}
