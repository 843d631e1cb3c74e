// Standard output of the process, written so that no caller ever waits on its reader.
//
// Until Start_Standard_Output_Writer has run, a write goes straight to stdout and is flushed
// (start-up before the writer, and test programs that never start it). Once the writer runs,
// a write copies the text into a bounded buffer of STANDARD_OUTPUT_BUFFER_SIZE bytes and
// returns at once; the writer thread hands the buffer to descriptor 1 in the order the texts
// came. A text that does not fit is dropped whole and counted; when there is room again one
// line "Standard output: %u lines dropped, the reader was too slow\n" goes out before the next
// text. A write to descriptor 1 that fails (a reader that has gone, a file size limit) loses
// that text and nothing else.
#pragma once

#include <cstddef>

constexpr std::size_t STANDARD_OUTPUT_BUFFER_SIZE = 65536;

// Queues `length` bytes of `text` (or writes them at once, before the writer runs). Any thread;
// never blocks on the reader. The lock it takes is held only for the copy.
void Write_Standard_Output(const char *text, std::size_t length);
// The same for a zero-terminated text.
void Write_Standard_Output_Text(const char *text);
// printf-style formatting into a 512-character line, then Write_Standard_Output.
void Print_Standard_Output(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Starts the writer thread "stdout_writer" (SCHED_FIFO at the lowest priority, default scheduling
// after "ERROR %d - pthread_create\n" where refused) and registers Drain_Standard_Output to run at
// exit. Call once, on the main thread, before any other thread exists. Returns false, and
// stays with direct writes, when no thread can be started.
bool Start_Standard_Output_Writer();
// Waits until everything queued has been handed to descriptor 1, at most `limitMs`
// milliseconds; for the last lines of a process that ends itself.
void Drain_Standard_Output(int limitMs = 2000);
// Drains standard output (as above) and ends the process at once with `status`, without
// running exit handlers or destructors under the threads that still run.
[[noreturn]] void End_Process_After_Output(int status);
