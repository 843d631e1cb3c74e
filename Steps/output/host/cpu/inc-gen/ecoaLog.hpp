// Log records of the node: the line formats and their sinks (standard output, flushed at every
// line, and the monitoring channel, VC 255).
//
//   logGenericContainerLevelMessage  "$4_GENERIC~%s/%u %u:%s"     (level name, s, ns, text)
//   logModuleStateChange             "$3_%s:IDLE|READY|RUNNING"    monitoring channel only
//   logFormattedModuleMessage        "%u seconds, %u nanoseconds:0:%s:%s:%s:%s\n" by level, then
//                                    "$5_%s~%s/%u %u:%s\n" on the monitoring channel only
// The time fields are unsigned 32-bit and printed unsigned, so lines stay right after 2038.
#pragma once

#include "ECOA.hpp"
#include "ECOA_Platform.hpp"

enum logLevel_t : std::uint32_t {
    LOG_LEVEL_TRACE = 0,
    LOG_LEVEL_DEBUG = 1,
    LOG_LEVEL_INFO = 2,
    LOG_LEVEL_WARNING = 3,
    LOG_LEVEL_ERROR = 4,
    LOG_LEVEL_FATAL = 5,
    LOG_LEVEL_CONTAINER_LEVEL_1 = 6,
    LOG_LEVEL_CONTAINER_LEVEL_2 = 7,
    LOG_LEVEL_CONTAINER_LEVEL_3 = 8,
    LOG_LEVEL_CONTAINER_MONITOR = 9,
};

// Levels 6-8: monitoring channel, then standard output; 9: monitoring channel only; any other:
// standard output only. logMessage is zero-terminated; messageLen is its length.
void ecoaLog(const char *logMessage, int messageLen, logLevel_t logLevel);
void logGenericContainerLevelMessage(const char *logMessage, int messageLen, logLevel_t logLevel);
// The container format with the given tag ("$4_<tag>~..."), at most 9 characters: the one
// formatting function behind logGenericContainerLevelMessage and logContainerLevelMessage.
void logTaggedContainerLevelMessage(const char *tag, const char *logMessage, int messageLen,
                                    logLevel_t logLevel);
void logModuleStateChange(ECOA_Platform__module_states_type moduleState, const char *instanceName);
// At most current_size (and at most 256) characters of log.data are used, ending early at a zero.
void logFormattedModuleMessage(const ECOA__log log, logLevel_t logLevel, const char *nodeName,
                               const char *pdName);
