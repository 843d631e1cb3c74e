// Log records that write every call as one tagged line on standard output: replaces
// drv_log_records and drv_log_pd together, so that log calls and the module's own report lines
// share one ordered stream: "[state] <instance>:<STATE>", "[container] <text>",
// "[module <level>] <text>".
#include <cstdio>

#include "pdDrovane_ecoaLog.hpp"

namespace {
void emit(const char *tag, const char *text, int length) {
    std::printf("[%s] %.*s\n", tag, length, text);
    std::fflush(stdout);
}
} // namespace

void ecoaLog(const char *logMessage, int messageLen, logLevel_t) {
    emit("ecoaLog", logMessage, messageLen);
}
void logContainerLevelMessage(const char *logMessage, int messageLen, logLevel_t) {
    emit("container", logMessage, messageLen);
}
void logGenericContainerLevelMessage(const char *logMessage, int messageLen, logLevel_t) {
    emit("generic", logMessage, messageLen);
}
void logModuleStateChange(ECOA_Platform__module_states_type moduleState, const char *instanceName) {
    static const char *const names[] = {"IDLE", "READY", "RUNNING"};
    std::printf("[state] %s:%s\n", instanceName, moduleState < 3 ? names[moduleState] : "?");
    std::fflush(stdout);
}
void logFormattedModuleMessage(const ECOA__log log, logLevel_t logLevel, const char *,
                               const char *) {
    const int n = log.current_size < ECOA__LOG_MAXSIZE ? static_cast<int>(log.current_size)
                                                       : static_cast<int>(ECOA__LOG_MAXSIZE);
    std::printf("[module %u] %.*s\n", static_cast<unsigned>(logLevel), n, log.data);
    std::fflush(stdout);
}
