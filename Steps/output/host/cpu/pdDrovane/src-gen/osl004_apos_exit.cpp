#include "osl004_apos_exit.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "osl004_apos_stdout.hpp"

namespace {

constexpr std::array<int, 13> STOP_SIGNALS{SIGHUP,  SIGINT,  SIGQUIT,   SIGUSR1, SIGUSR2,
                                           SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM,
                                           SIGPROF, SIGIO,   SIGPWR};

alignas(16) std::array<char, PROCESS_CRASH_STACK_SIZE> mainCrashStack;

// The real-time signals end the process by default too; the first one is the timers' own, taken
// by the timer signal thread.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : STOP_SIGNALS) {
        sigaddset(&set, signal);
    }
    for (int signal = SIGRTMIN + 1; signal <= SIGRTMAX; ++signal) {
        sigaddset(&set, signal);
    }
    return set;
}

void set_default(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// Ends the process by `signal` as if it had never been caught. Async-signal-safe.
[[noreturn]] void end_by_signal(int signal) {
    set_default(signal);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);
}

void on_stop(int signal) {
    if (!Request_Standard_Output_End(signal, PROCESS_END_OUTPUT_LIMIT_MS, end_by_signal)) {
        end_by_signal(signal);
    }
}

// The handler stays in place until the lines are out: a second thread that crashes meanwhile,
// with this signal or another, runs it too and waits for this one to end the process.
void on_crash(int signal) {
    Write_Standard_Output_After_Crash(PROCESS_END_OUTPUT_LIMIT_MS);
    set_default(signal);
    // Blocked until the handler returns: then the default action runs, for a fault at the
    // faulting instruction again.
    raise(signal);
}

void use_crash_stack(void *stack, std::size_t size) {
    stack_t alternate{};
    alternate.ss_sp = stack;
    alternate.ss_size = size;
    sigaltstack(&alternate, nullptr);
}

// The calling thread's crash stack. Plain thread-local data: a destructor would have each
// thread allocate its own exit list, and with it a malloc arena of its own.
thread_local void *threadCrashStack = nullptr;

} // namespace

void Prepare_Process_End() {
    use_crash_stack(mainCrashStack.data(), mainCrashStack.size());

    const sigset_t stops = stop_signals();
    struct sigaction stop {};
    stop.sa_handler = on_stop;
    sigfillset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    for (int signal = 1; signal < NSIG; ++signal) {
        if (sigismember(&stops, signal) == 1) {
            sigaction(signal, &stop, nullptr);
        }
    }

    struct sigaction crash {};
    crash.sa_handler = on_crash;
    sigemptyset(&crash.sa_mask);
    crash.sa_flags = SA_ONSTACK;
    for (const int signal : PROCESS_CRASH_SIGNALS) {
        sigaction(signal, &crash, nullptr);
    }

    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

void Start_Process_Output() {
    const sigset_t stops = stop_signals();
    if (!Start_Standard_Output_Writer(&stops, Give_Thread_A_Crash_Stack)) {
        pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    }
}

void Give_Thread_A_Crash_Stack() {
    if (threadCrashStack != nullptr) {
        return;
    }
    // Mapped rather than allocated, so that it costs the thread no malloc arena either.
    void *memory = mmap(nullptr, PROCESS_CRASH_STACK_SIZE, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory != MAP_FAILED) {
        threadCrashStack = memory;
        use_crash_stack(memory, PROCESS_CRASH_STACK_SIZE);
    }
}

void Take_Back_Thread_Crash_Stack() {
    if (threadCrashStack == nullptr) {
        return;
    }
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(threadCrashStack, PROCESS_CRASH_STACK_SIZE);
    threadCrashStack = nullptr;
}

void End_Process(int status) {
    Finish_Standard_Output(PROCESS_END_OUTPUT_LIMIT_MS);
    std::_Exit(status);
}

void End_Process_With_Reason(int status, const char *reason) {
    Write_Standard_Error(reason, std::strlen(reason));
    End_Process(status);
}
