// Stands in for the module instance controller under the PINFO reader target: the container's
// read and seek go to the real node file operations on a stream over the current fuzz input,
// in place of the deployed file that the controller opens once per process.
#include "doubles/pinfo_controller.hpp"

#include <cstdio>

#include "Drovane_Drovane_main_Instance_Controller.hpp"
#include "Drovane_Manager.hpp"
#include "ECOA_file_handler.hpp"

namespace {
std::FILE *g_file = nullptr;
ECOA__uint32 g_index = 0;
ECOA__uint32 g_size = 0;
ECOA__uint32 g_state = 0;
} // namespace

namespace pinfo_double {
void use_file(std::FILE *file, ECOA__uint32 size) {
    g_file = file;
    g_index = 0;
    g_size = size;
}
} // namespace pinfo_double

ECOA__return_status Drovane_Drovane_main_Instance_Controller__read_myPINFOFile(
    ECOA__byte *memory_address, ECOA__uint32 in_size, ECOA__uint32 *out_size) {
    return ECOA_read_file(g_file, memory_address, in_size, out_size, &g_index);
}

ECOA__return_status Drovane_Drovane_main_Instance_Controller__seek_myPINFOFile(
    ECOA__int32 offset, ECOA__seek_whence_type whence, ECOA__uint32 *new_position) {
    const ECOA__return_status status = ECOA_seek_file(g_file, offset, whence, &g_index, &g_size);
    *new_position = g_index;
    return status;
}

void Drovane_Drovane_main_Instance_Controller__Get_Lifecycle_State(ECOA__uint32 *moduleState) {
    *moduleState = g_state;
}
void Drovane_Drovane_main_Instance_Controller__Update_Lifecycle_State(ECOA__uint32 moduleState) {
    g_state = moduleState;
}

// START never raises an error, whatever the file holds: reaching here is a finding.
void Drovane_Manager__Raise_Fatal_Error(ECOA__uint32) {
    __builtin_trap();
}
