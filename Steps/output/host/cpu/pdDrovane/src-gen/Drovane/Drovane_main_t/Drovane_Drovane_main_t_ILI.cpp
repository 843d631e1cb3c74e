/*
 * Looks up operation names for log lines in an array whose order must follow the enum values,
 * since the ID is the index.
 */
#include "Drovane_Drovane_main_t_ILI.hpp"

#include <array>

namespace {

constexpr std::array<const char *, Drovane_Drovane_main_t_ILI_COUNT>
    Drovane_Drovane_main_t_ILI_Names_Array = {"Initialize", "Start", "Stop", "Shutdown"};

} // namespace

const char *Drovane_Drovane_main_t_ILI_Get_ILI_Name(ECOA__uint32 iliID) {
    if (iliID >= Drovane_Drovane_main_t_ILI_Names_Array.size()) {
        return "Unknown";
    }
    return Drovane_Drovane_main_t_ILI_Names_Array[iliID];
}
