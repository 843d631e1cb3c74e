// A log that drops every call: replaces drv_log_records and drv_log_pd where a benchmark measures
// its units, not the log.
#include "pdDrovane_ecoaLog.hpp"

void ecoaLog(const char *, int, logLevel_t) {}
void logTaggedContainerLevelMessage(const char *, const char *, int, logLevel_t) {}
void logGenericContainerLevelMessage(const char *, int, logLevel_t) {}
void logContainerLevelMessage(const char *, int, logLevel_t) {}
void logModuleStateChange(ECOA_Platform__module_states_type, const char *) {}
void logFormattedModuleMessage(const ECOA__log, logLevel_t, const char *, const char *) {}
