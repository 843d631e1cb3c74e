// Operations of the module type Drovane_main_t, by operation ID, and their names for log lines.
#pragma once

#include "ECOA.hpp"

enum Drovane_Drovane_main_t_ILI_ID : ECOA__int32 {
    Drovane_Drovane_main_t_ILI_INITIALIZE = 0,
    Drovane_Drovane_main_t_ILI_START = 1,
    Drovane_Drovane_main_t_ILI_STOP = 2,
    Drovane_Drovane_main_t_ILI_SHUTDOWN = 3,
};

// Every table indexed by operation ID has this many entries.
constexpr ECOA__uint32 Drovane_Drovane_main_t_ILI_COUNT = 4;
// IDs below this are the lifecycle operations; this module type has no others.
constexpr ECOA__uint32 Drovane_Drovane_main_t_ILI_LIFECYCLE_COUNT = 4;

// "Initialize", "Start", "Stop", "Shutdown" for 0..3; "Unknown" for any other ID.
const char *Drovane_Drovane_main_t_ILI_Get_ILI_Name(ECOA__uint32 iliID);
