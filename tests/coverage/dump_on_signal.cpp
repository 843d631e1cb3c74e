// Linked into pdDrovane in coverage builds only. The program mostly ends by a signal, whose
// default action writes no coverage counters, or by _Exit, which writes none either. Every end
// of the program goes through its end unit, which ends a stop or a crash with raise() once the
// signal's default action is back: linked with --wrap=raise and --wrap=_Exit, both come here
// first and write the counters. Before a stop's counters or an _Exit's, descriptors above the
// standard streams are closed so that a run under a descriptor limit can still open the
// counter files.
#include <signal.h>
#include <unistd.h>

extern "C" void __gcov_dump();
extern "C" [[noreturn]] void __real__Exit(int status);
extern "C" int __real_raise(int sig);

namespace {

void close_all_but_standard_streams() {
    for (int fd = 3; fd < 1024; ++fd) {
        close(fd);
    }
}

} // namespace

extern "C" [[noreturn]] void __wrap__Exit(int status) {
    close_all_but_standard_streams();
    __gcov_dump();
    __real__Exit(status);
}

// The end unit raises the ending signal once its default action is back and its lines are out.
// Any other raise (the failing module's forced crash, whose handler is still to run) writes no
// counters: they are written once only, and the handler's lines would be missing.
extern "C" int __wrap_raise(int sig) {
    struct sigaction action {};
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_DFL) {
        if (sig == SIGTERM || sig == SIGINT) {
            close_all_but_standard_streams();
        }
        __gcov_dump();
    }
    return __real_raise(sig);
}
