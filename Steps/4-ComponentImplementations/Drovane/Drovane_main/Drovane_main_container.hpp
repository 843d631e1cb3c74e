// The container interface of the module Drovane_main: what the module may ask of the platform.
// Every operation takes the module's context first and ignores it (there is one instance).
#pragma once

#include "ECOA.hpp"
#include "aLib.hpp"

// Kept by the platform to itself; never defined.
struct Drovane_main__platform_hook;

struct Drovane_main__context {
    Drovane_main__platform_hook *platform_hook;
};

// Fills *value with the PINFOFile property: "\"Drovane.dat\"" (quotes included), zero-filled.
void Drovane_main_container__get_PINFOFile_value(Drovane_main__context *context,
                                                 aLib__String128 *value);

// Clocks and their resolutions (the node's time utilities). The two getters with a status
// return 8 and a zero time when the clock fails.
void Drovane_main_container__get_relative_local_time(Drovane_main__context *context,
                                                     ECOA__hr_time *relative_local_time);
ECOA__return_status Drovane_main_container__get_UTC_time(Drovane_main__context *context,
                                                         ECOA__global_time *utc_time);
ECOA__return_status
Drovane_main_container__get_absolute_system_time(Drovane_main__context *context,
                                                 ECOA__global_time *absolute_system_time);
void Drovane_main_container__get_relative_local_time_resolution(
    Drovane_main__context *context, ECOA__duration *relative_local_time_resolution);
void Drovane_main_container__get_UTC_time_resolution(Drovane_main__context *context,
                                                     ECOA__duration *utc_time_resolution);
void Drovane_main_container__get_absolute_system_time_resolution(
    Drovane_main__context *context, ECOA__duration *absolute_system_time_resolution);

// A text of the module's own on standard output, formatted as printf does into a line of at most
// 511 characters (a longer one is cut there), exactly as the module wrote it: no stamp, no level.
void Drovane_main_container__print(Drovane_main__context *context, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// Module log lines at TRACE, DEBUG, INFO and WARNING, naming node "cpu" and domain "pdDrovane".
void Drovane_main_container__log_trace(Drovane_main__context *context, ECOA__log log);
void Drovane_main_container__log_debug(Drovane_main__context *context, ECOA__log log);
void Drovane_main_container__log_info(Drovane_main__context *context, ECOA__log log);
void Drovane_main_container__log_warning(Drovane_main__context *context, ECOA__log log);

// ERROR line, then "FAULT HANDLER NOT FOUND\n"; returns to the module.
void Drovane_main_container__raise_error(Drovane_main__context *context, ECOA__log log);
// FATAL line, the instance back to IDLE (state line), a fresh queue thread, then
// "FAULT HANDLER NOT FOUND\n"; ends the calling thread.
[[noreturn]] void Drovane_main_container__raise_fatal_error(Drovane_main__context *context,
                                                            ECOA__log log);

// Reads up to in_size bytes of the PINFO file at the tracked position: 0, or 8 when nothing was
// read (no file, end of file, read error) with *out_size 0.
ECOA__return_status Drovane_main_container__read_myPINFOFile(Drovane_main__context *context,
                                                             ECOA__byte *memory_address,
                                                             ECOA__uint32 in_size,
                                                             ECOA__uint32 *out_size);
// Moves in the PINFO file: 0, 10 outside the file, 8 when not repositioned. *new_position always
// gets the tracked position afterwards.
ECOA__return_status Drovane_main_container__seek_myPINFOFile(Drovane_main__context *context,
                                                             ECOA__int32 offset,
                                                             ECOA__seek_whence_type whence,
                                                             ECOA__uint32 *new_position);
