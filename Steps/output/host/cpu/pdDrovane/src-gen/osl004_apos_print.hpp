// The APOS layer's own lines on standard output: it reports its failures there directly, never
// through the log records (which sit above it). Every helper flushes, so a line is out before
// the failing call returns; none of them adds a newline that the text does not hold.
#pragma once

#include <cstdio>

// Writes `text` exactly as given (its own "\n" included) and flushes.
inline void apos_print_text(const char *text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

// "ERROR <err> - <call>\n": a system call of the layer failed with `err`.
inline void apos_print_error_line(int err, const char *call) {
    std::printf("ERROR %d - %s\n", err, call);
    std::fflush(stdout);
}

// The line of every operation that the APOS interface declares and the platform does not
// provide: "APOS interface not yet implemented\n".
inline void apos_print_not_implemented_line() {
    apos_print_text("APOS interface not yet implemented\n");
}
