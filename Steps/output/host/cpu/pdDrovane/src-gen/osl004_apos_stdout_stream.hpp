// The stream writer of standard output's unit: single writes to descriptor 1 or 2 that never
// wait for the reader, whatever the descriptor is. Every function here is async-signal-safe, so
// that a crash's handler writes through the same code as the writer thread.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>

// One write to `stream` (STDOUT_FILENO or STDERR_FILENO) that never waits for its reader: a
// socket is sent to without waiting; a pipe, FIFO or terminal gets at most PIPE_BUF bytes
// ending a line, which a pipe takes whole or not at all, through a non-blocking description of
// this process's own; a file is written as far as its size limit allows whole lines. Returns
// what write() returns, with EAGAIN when there is no room.
//
// The stream's own description is left blocking, as other processes may share it (the shell of
// a terminal, the other writers of a pipe). Where no description of this process's own can be
// opened (no /proc, another user's pipe, too many open files), the stream is asked for room
// first (poll) and written only when it has some; the open is tried again at most once a
// second (STREAM_TWIN_RETRY_MS), on the next write after that, never on every line.
ssize_t Write_Stream_Now(int stream, const char *text, std::size_t length);

// The reader had no room: nothing was written, or EAGAIN.
bool Stream_Has_No_Room(ssize_t written, int err);

// Waits until `stream` has room or `ms` milliseconds have passed.
void Wait_For_Stream_Room(int stream, int ms);

constexpr long long STREAM_TWIN_RETRY_MS = 1000;

// Makes `mutex` a lock with priority inheritance: a real-time thread that waits for it is never
// held up behind a lower-priority holder for longer than the holder's own short copy.
// Made once, before the first write (not from a signal handler, unlike the calls above).
void Make_Priority_Inheriting_Lock(pthread_mutex_t *mutex);
