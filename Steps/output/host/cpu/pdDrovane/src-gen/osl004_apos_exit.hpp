// Every end of the process goes through here, so that each one says what it has to say on
// standard output first and ends with the status a supervisor expects:
//
// - the program's own ends (End_Process): standard output hands on what it holds, for at most
//   PROCESS_END_OUTPUT_LIMIT_MS, and the process exits with the given status at once, running no
//   exit handlers or destructors under the threads that still run;
// - a stop, by any signal whose default action ends the process but the crashes below and the
//   two ignored ones (SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
//   SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR and the real-time signals above SIGRTMIN, which
//   carries the timers' expiries): standard output takes no more lines, hands on what it holds,
//   for at most PROCESS_END_OUTPUT_LIMIT_MS, and the process then ends by
//   that signal with its default action (a core dump for SIGQUIT and SIGXCPU), so that a
//   supervisor sees which signal it was;
// - a crash (PROCESS_CRASH_SIGNALS: SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS),
//   on any thread, the standard output writer's included: the bytes standard output holds are
//   written with async-signal-safe calls only, then the signal's default action runs, its core
//   dump and exit status included. The handler stays in place until then, so a second thread
//   that crashes meanwhile, with the same signal or another, waits for the first.
// Each end counts every line the bound leaves it no time for and writes the drop report last
// (osl004_apos_stdout.hpp).
// SIGPIPE and SIGXFSZ, which a reader that has gone and a file size limit raise, cost lines, not
// the process (main ignores them). SIGKILL cannot be caught.
#pragma once

// The exit statuses of the program's own ends, for a supervisor: a buffer that cannot be
// allocated, the receive port taken (or no receive socket could be made), and a domain that
// could not send or receive at all.
constexpr int APOS_EXIT_NO_MEMORY = 1;
constexpr int APOS_EXIT_BIND_FAILED = 2;
constexpr int APOS_EXIT_NOT_UP = 3;

constexpr int PROCESS_END_OUTPUT_LIMIT_MS = 2000;
// The stack that a crash report runs on, so that a thread that overran its own stack still
// gets its lines out.
constexpr unsigned PROCESS_CRASH_STACK_SIZE = 65536;

// First thing in main, before any other thread exists: installs the handlers, gives the main
// thread its crash stack and blocks the stop signals in it, so that the threads it starts leave
// them to the standard output writer and a stop never cuts a protocol thread's wait.
void Prepare_Process_End();
// After the platform's own threads: starts the standard output writer, with a crash stack of
// its own; it takes the stop signals once it runs, so that one already pending is drained like
// any other. Without it, the stop signals are taken on the calling thread and end the process
// at once.
void Start_Process_Output();
// Gives the calling thread a crash stack of its own; a thread that ends gives it back (a
// restarted module queue thread must not leave one behind each time).
void Give_Thread_A_Crash_Stack();
void Take_Back_Thread_Crash_Stack();

[[noreturn]] void End_Process(int status);
// The same, after `reason` (one line, its "\n" included) on standard error, written only if its
// reader has room for it then.
[[noreturn]] void End_Process_With_Reason(int status, const char *reason);
