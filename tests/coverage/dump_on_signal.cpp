// Linked into pdDrovane in coverage builds only. The program is mostly ended by a signal, whose
// default action writes no coverage counters. From before main, SIGTERM and
// SIGINT are blocked (every later thread inherits that) and a thread of this unit waits for
// them: it writes the counters outside any signal handler, so that no lock another thread holds
// can stop it, and then ends the process by the same signal, as it would have ended.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

extern "C" void __gcov_dump();
extern "C" [[noreturn]] void __real__Exit(int status);

// The program's own ends (a taken port, a domain that cannot send or receive) go through _Exit,
// which writes no counters either: linked with --wrap=_Exit, they come here first. Descriptors
// above the standard streams are closed so that a run under a descriptor limit can still open
// the counter files.
extern "C" [[noreturn]] void __wrap__Exit(int status) {
    for (int fd = 3; fd < 1024; ++fd) {
        close(fd);
    }
    __gcov_dump();
    __real__Exit(status);
}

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
