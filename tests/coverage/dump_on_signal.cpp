// Linked into pdDrovane in coverage builds only. The program never ends by itself and is ended
// by a signal, whose default action writes no coverage counters. From before main, SIGTERM and
// SIGINT are blocked (every later thread inherits that) and a thread of this unit waits for
// them: it writes the counters outside any signal handler, so that no lock another thread holds
// can stop it, and then ends the process by the same signal, as it would have ended.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

extern "C" void __gcov_dump();

namespace {

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void *dump_when_ended(void *) {
    const sigset_t set = ending_signals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    __gcov_dump();
    signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

struct Dump_On_Signal {
    Dump_On_Signal() {
        const sigset_t set = ending_signals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        pthread_t thread;
        if (pthread_create(&thread, nullptr, dump_when_ended, nullptr) == 0) {
            pthread_detach(thread);
        }
    }
} dumpOnSignal;

} // namespace
