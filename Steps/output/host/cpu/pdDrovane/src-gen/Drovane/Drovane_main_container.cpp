/*
 * Forwards what the module asks of its container to the platform, leaving out the context
 * argument, which no function here reads. Time requests go to the ECOA time functions, log lines
 * and errors to the module logger, and file access to the instance's controller, which holds the
 * open file and its position. The property value is the exception: it is built here as bytes and
 * then decoded. Nothing here keeps state of its own between calls. A fatal error is the one path
 * that does not return to the module, because it ends the calling thread.
 */
#include "Drovane_main_container.hpp"

#include <array>
#include <cstdarg>

#include "Drovane_Drovane_main_Instance_Controller.hpp"
#include "Drovane_Manager.hpp"
#include "ECOA_time_utils.hpp"
#include "ELI_In__deserialiser.hpp"
#include "osl004_apos.hpp"
#include "osl004_apos_stdout.hpp"
#include "pdDrovane_ecoaLog.hpp"

namespace {

constexpr const char *NODE_NAME = "cpu";
constexpr const char *PD_NAME = "pdDrovane";
// An array rather than a pointer, so that sizeof gives the length of the text: 25 bytes with the
// terminator, 24 without.
constexpr const char FAULT_HANDLER_NOT_FOUND[] = "FAULT HANDLER NOT FOUND\n";
constexpr ECOA__uint32 Drovane_main_Instance_MODULE_ID = 0;

// The PINFOFile property in its serialised form: the name with its quotes, zero-filled.
constexpr char PINFO_FILE_VALUE[] = "\"Drovane.dat\"";
// Two quotes and the eleven characters of the file name make 13; the terminator is not part of the
// value.
static_assert(sizeof(PINFO_FILE_VALUE) - 1 == 13);

constexpr std::array<unsigned char, aLib__String128_MAXSIZE> serialised_PINFOFile() {
    // The empty braces zero the whole block, so the bytes after the name need no further step.
    std::array<unsigned char, aLib__String128_MAXSIZE> block{};
    // The bound stops one short of the array's size: i runs from 0 to 12 and the terminator is not
    // copied.
    for (std::size_t i = 0; i + 1 < sizeof(PINFO_FILE_VALUE); ++i) {
        block[i] = static_cast<unsigned char>(PINFO_FILE_VALUE[i]);
    }
    return block;
}

void module_line(const ECOA__log &log, logLevel_t level) {
    logFormattedModuleMessage(log, level, NODE_NAME, PD_NAME);
}

void fault_handler_not_found() {
    logContainerLevelMessage(FAULT_HANDLER_NOT_FOUND,
                             static_cast<int>(sizeof(FAULT_HANDLER_NOT_FOUND) - 1),
                             LOG_LEVEL_CONTAINER_LEVEL_1);
}

} // namespace

void Drovane_main_container__get_PINFOFile_value(Drovane_main__context *, aLib__String128 *value) {
    // The decoder advances a mutable position, so it reads from a copy.
    std::array<unsigned char, aLib__String128_MAXSIZE> block = serialised_PINFOFile();
    // A separate pointer, because the decoder needs the address of something it can move;
    // block.data() itself cannot be changed.
    unsigned char *position = block.data();
    deserialise_aLib__String128(&position, value);
}

// C varargs, so that the format attribute has the compiler check the module's formats.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void Drovane_main_container__print(Drovane_main__context *, const char *format, ...) {
    // The list is good for one pass: once the printer has consumed it, only va_end may follow, and
    // that has to happen in this same function.
    va_list args;
    va_start(args, format);
    Print_Standard_Output_V(format, args);
    va_end(args);
}

void Drovane_main_container__get_relative_local_time(Drovane_main__context *,
                                                     ECOA__hr_time *relative_local_time) {
    ECOA_get_relative_local_time(relative_local_time);
}

// The status goes back unchanged, so the caller can tell a failed reading from a good one; the
// relative local time has no such status.
ECOA__return_status Drovane_main_container__get_UTC_time(Drovane_main__context *,
                                                         ECOA__global_time *utc_time) {
    return ECOA_get_UTC_time(utc_time);
}

ECOA__return_status
Drovane_main_container__get_absolute_system_time(Drovane_main__context *,
                                                 ECOA__global_time *absolute_system_time) {
    return ECOA_get_absolute_system_time(absolute_system_time);
}

void Drovane_main_container__get_relative_local_time_resolution(
    Drovane_main__context *, ECOA__duration *relative_local_time_resolution) {
    ECOA_get_relative_local_time_resolution(relative_local_time_resolution);
}

void Drovane_main_container__get_UTC_time_resolution(Drovane_main__context *,
                                                     ECOA__duration *utc_time_resolution) {
    ECOA_get_UTC_time_resolution(utc_time_resolution);
}

void Drovane_main_container__get_absolute_system_time_resolution(
    Drovane_main__context *, ECOA__duration *absolute_system_time_resolution) {
    ECOA_get_absolute_system_time_resolution(absolute_system_time_resolution);
}

void Drovane_main_container__log_trace(Drovane_main__context *, ECOA__log log) {
    module_line(log, LOG_LEVEL_TRACE);
}

void Drovane_main_container__log_debug(Drovane_main__context *, ECOA__log log) {
    module_line(log, LOG_LEVEL_DEBUG);
}

void Drovane_main_container__log_info(Drovane_main__context *, ECOA__log log) {
    module_line(log, LOG_LEVEL_INFO);
}

void Drovane_main_container__log_warning(Drovane_main__context *, ECOA__log log) {
    module_line(log, LOG_LEVEL_WARNING);
}

// Unlike a fatal error, this returns to the module and leaves its lifecycle state as it was.
void Drovane_main_container__raise_error(Drovane_main__context *, ECOA__log log) {
    module_line(log, LOG_LEVEL_ERROR);
    // The deployment has no fault handler to take the error.
    fault_handler_not_found();
}

// The order matters: the module's own line comes first, then the state change, then the manager's
// handling, and the thread's end last, since nothing after Exit_Thread would run.
void Drovane_main_container__raise_fatal_error(Drovane_main__context *, ECOA__log log) {
    module_line(log, LOG_LEVEL_FATAL);
    // This call logs the change to IDLE; the controller's Reinitialise returns to that state
    // without a line.
    Drovane_Drovane_main_Instance_Controller__Update_Lifecycle_State(
        ECOA_Platform__module_states_type_IDLE);
    Drovane_Manager__Raise_Fatal_Error(Drovane_main_Instance_MODULE_ID);
    fault_handler_not_found();
    // This is the instance's queue thread, inside an entry point; the fresh one carries on.
    Exit_Thread(0);
}

ECOA__return_status Drovane_main_container__read_myPINFOFile(Drovane_main__context *,
                                                             ECOA__byte *memory_address,
                                                             ECOA__uint32 in_size,
                                                             ECOA__uint32 *out_size) {
    return Drovane_Drovane_main_Instance_Controller__read_myPINFOFile(memory_address, in_size,
                                                                      out_size);
}

// The new position is written even when the seek fails, so only the returned status tells whether
// it moved. A later read starts from the position tracked in the controller.
ECOA__return_status Drovane_main_container__seek_myPINFOFile(Drovane_main__context *,
                                                             ECOA__int32 offset,
                                                             ECOA__seek_whence_type whence,
                                                             ECOA__uint32 *new_position) {
    return Drovane_Drovane_main_Instance_Controller__seek_myPINFOFile(offset, whence, new_position);
}
