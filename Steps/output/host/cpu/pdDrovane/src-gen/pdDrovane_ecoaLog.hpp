// Container log lines of this protection domain: "$4_pdDrovane~%s/%u %u:%s".
#pragma once

#include <cstddef>

#include "ecoaLog.hpp"

void logContainerLevelMessage(const char *logMessage, int messageLen, logLevel_t logLevel);

// The domain's forms of the log texts of ecoaLog.hpp, logged through logContainerLevelMessage.
template <std::size_t N> void logContainerLevelText(const char (&text)[N]) {
    ecoaLog__log_text(logContainerLevelMessage, text);
}
template <std::size_t Size, typename... Args>
void logContainerLevelFormat(const char *format, Args... args) {
    ecoaLog__log_format<Size>(logContainerLevelMessage, format, args...);
}
// `format` with one int, in a 100-character buffer: the size of the domain's diagnostic texts.
inline void logContainerLevelNumber(const char *format, int value) {
    logContainerLevelFormat<100>(format, value);
}
