// Log records of the node: the line formats and their sinks (standard output, flushed at every
// line, and the monitoring channel, VC 255).
//
//   logGenericContainerLevelMessage  "$4_GENERIC~%s/%u %u:%s"     (level name, s, ns, text)
//   logModuleStateChange             "$3_%s:IDLE|READY|RUNNING"    monitoring channel only
//   logFormattedModuleMessage        "%u seconds, %u nanoseconds:0:%s:%s:%s:%s\n" by level, then
//                                    "$5_%s~%s/%u %u:%s\n" on the monitoring channel only
// The time fields are unsigned 32-bit and printed unsigned, so lines stay right after 2038.
// No call blocks beyond the write to standard output: the monitoring datagram is sent without
// blocking (VC 255) and nothing is allocated; each line is flushed as it is written.
#pragma once

#include <cstddef>
#include <cstdio>

#include "bounded_format.hpp"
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
// standard output only. logMessage is zero-terminated; messageLen is its length. The datagram
// holds the text as given; standard output adds a line end to a text that has none.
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

// ---- Log texts: how a unit of the node or of the protection domain forms what it logs ----
// Diagnostic texts are formatted into fixed buffers (100, 255 or 512 characters) and logged with
// their length, always at LOG_LEVEL_CONTAINER_LEVEL_1. The helpers are inline, so that a test
// double of the log function sees the finished text.

using ecoaLog__log_function = void (*)(const char *logMessage, int messageLen, logLevel_t level);

// A literal text, logged as it stands (without its terminator).
template <std::size_t N> void ecoaLog__log_text(ecoaLog__log_function log, const char (&text)[N]) {
    log(text, static_cast<int>(N - 1), LOG_LEVEL_CONTAINER_LEVEL_1);
}

// printf-style into a Size-character buffer; what the buffer holds is logged. A failed format
// logs nothing.
template <std::size_t Size, typename... Args>
void ecoaLog__log_format(ecoaLog__log_function log, const char *format, Args... args) {
    char buffer[Size];
    // The formats are the callers' own literals, passed through.
    const int wanted = std::snprintf(buffer, Size, format, args...);
    if (wanted >= 0) {
        log(buffer, static_cast<int>(Bounded_Length(wanted, Size)), LOG_LEVEL_CONTAINER_LEVEL_1);
    }
}

// The node's forms, logged through logGenericContainerLevelMessage ("$4_GENERIC~...").
template <std::size_t N> void logGenericContainerLevelText(const char (&text)[N]) {
    ecoaLog__log_text(logGenericContainerLevelMessage, text);
}
template <std::size_t Size, typename... Args>
void logGenericContainerLevelFormat(const char *format, Args... args) {
    ecoaLog__log_format<Size>(logGenericContainerLevelMessage, format, args...);
}
