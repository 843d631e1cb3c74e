// Standard output of the process, and the layer's lines on standard error, written so that no
// caller ever waits on a reader.
//
// Until Start_Standard_Output_Writer has run (start-up, and test programs that never start it),
// and for good when the writer thread cannot be started, the calling thread writes each text
// to descriptor 1 itself, but only as far as the reader has room for it at that moment: a text
// the reader takes none of is dropped whole and counted, and the rest of one it took in part
// goes out before anything else. Once the writer runs, a write copies the text into a bounded
// buffer of STANDARD_OUTPUT_BUFFER_SIZE bytes and returns at once; the writer thread hands the
// buffer to descriptor 1 in the order the texts came. A text that does not fit is dropped whole
// and counted. Both go through the one buffer and its one report: when there is room again one
// line "Standard output: %u lines dropped, the reader was too slow\n" goes out before the next
// text. The count saturates: it says 4294967295 for that many lines or more.
//
// Output is handed on in whole lines: the reader never sees part of a line followed by another
// line. A write that fails (a reader that has gone, a file size limit) loses the lines that did
// not fit and nothing else.
//
// No write waits: a socket is sent to without waiting, and a pipe, FIFO or terminal is written
// through a non-blocking description of the process's own (the stream's own description, which
// other processes may share, is left as it is); where no such description can be opened (no
// /proc, another user's pipe, a pipe whose reader has gone, no descriptor left), the stream's
// own description, still blocking, is written only once poll() says it has room, and the open
// is tried again at most once a second.
//
// The units: the stream writer (osl004_apos_stdout_stream.*), the ring with its writer thread
// (osl004_apos_stdout.cpp, osl004_apos_stdout_ring.hpp) and the end and crash protocol
// (osl004_apos_stdout_end.cpp).
#pragma once

#include <signal.h>

#include <array>
#include <cstdarg>
#include <cstddef>

constexpr std::size_t STANDARD_OUTPUT_BUFFER_SIZE = 65536;
// The writer's stack: it formats one short report line and makes system calls, nothing more.
constexpr std::size_t STANDARD_OUTPUT_WRITER_STACK_SIZE = 65536;
// The longest text that the calling thread writes itself; a longer one is dropped and counted
// there (no text of the system comes near it).
constexpr std::size_t STANDARD_OUTPUT_DIRECT_TEXT_SIZE = 4096;

// The signals of a crash. No thread of the unit ever blocks them, so that a fault on the writer
// runs the crash's handler too (osl004_apos_exit.hpp).
constexpr std::array<int, 7> PROCESS_CRASH_SIGNALS{SIGSEGV, SIGBUS,  SIGFPE, SIGILL,
                                                   SIGABRT, SIGTRAP, SIGSYS};

// Queues `length` bytes of `text` (or writes them, without the writer). Any thread; never
// blocks on the reader. The lock it takes is held only for the copy, or for the few writes that
// never wait (the rest of an earlier text, the report, the text).
void Write_Standard_Output(const char *text, std::size_t length);
// The same for a zero-terminated text.
void Write_Standard_Output_Text(const char *text);
// The same for one log record: a text that does not end in a line end gets one, queued with it
// (the two fit together or are dropped together), so that each record is a line of its own for
// a reader that takes lines as records (a journal). An empty text writes nothing.
void Write_Standard_Output_Line(const char *text, std::size_t length);
// printf-style formatting into a 512-character line, then Write_Standard_Output. A text that
// formats to nothing writes nothing; a longer one is cut to the line.
void Print_Standard_Output(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The same for the arguments of a caller's own varargs function; leaves `args` to the caller.
void Print_Standard_Output_V(const char *format, va_list args)
    __attribute__((format(printf, 1, 0)));

// One line on standard error, if its reader has room for it now; otherwise it is lost. Any
// thread; never blocks on the reader.
void Write_Standard_Error(const char *text, std::size_t length);

// Starts the writer thread "stdout_writer" (SCHED_FIFO at the lowest priority, default scheduling
// after "ERROR %d - pthread_create\n" where refused, a stack of
// STANDARD_OUTPUT_WRITER_STACK_SIZE bytes). The thread first runs `prepare` (when given), with
// every signal but the crashes blocked; once it counts as running, it takes the signals of
// `takes` (when given) and the crashes, and no other. Call once, after the platform's own threads,
// so that it never takes a task they need. When no thread can be started it prints "Standard
// output: no writer thread, a line the reader has no room for is dropped\n", stays with the calling
// threads' own writes and returns false.
bool Start_Standard_Output_Writer(const sigset_t *takes = nullptr, void (*prepare)() = nullptr);
// Waits until everything queued has been handed to descriptor 1, at most `limitMs`
// milliseconds; without the writer, writes what is pending (the rest of a text, the drop
// report) as the reader makes room, for as long.
void Drain_Standard_Output(int limitMs);

// The end of the process, for the unit that owns it (osl004_apos_exit.hpp).
//
// Every end closes the intake (each line offered from then on is counted as dropped), hands on
// what the buffer holds for the first three quarters of its bound, then only the rest of a line
// part of which is out, counts every line it could not hand on, and writes the drop report last.
//
// Asks the writer to end the process by `signal`: it ends it so, for at most `limitMs`
// milliseconds in all, and then calls `end` with `signal` on its own thread. Only the first
// request counts. Async-signal-safe. Returns false, and does nothing, without a writer.
bool Request_Standard_Output_End(int signal, int limitMs, void (*end)(int signal));
// Ends standard output so on the calling thread, with async-signal-safe calls only, for at most
// `limitMs` milliseconds, and stops the writer (or a thread writing without it) from writing
// anything after it; for a process that is crashing. Call it from the crash's signal handler:
// of threads that crash together the first writes, and the others wait for it to end the
// process (a second longer than `limitMs`, after which they return).
void Write_Standard_Output_After_Crash(int limitMs);
// The same for the program's own end (osl004_apos_exit.hpp), on the thread that ends it.
void Finish_Standard_Output(int limitMs);
