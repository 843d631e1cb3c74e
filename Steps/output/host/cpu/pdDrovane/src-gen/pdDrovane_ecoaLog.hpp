// Container log lines of this protection domain: "$4_pdDrovane~%s/%u %u:%s".
#pragma once

#include <cstdio>

#include "ecoaLog.hpp"

void logContainerLevelMessage(const char *logMessage, int messageLen, logLevel_t logLevel);

// Formats `format` with one int into a 100-character buffer, the size of the domain's
// diagnostic texts, and logs it at LOG_LEVEL_CONTAINER_LEVEL_1 (inline, so that a test double of
// logContainerLevelMessage sees the finished text).
inline void logContainerLevelNumber(const char *format, int value) {
    char buffer[100];
    const int n = std::snprintf(buffer, sizeof buffer, format, value);
    if (n > 0) {
        const int len =
            n < static_cast<int>(sizeof buffer) ? n : static_cast<int>(sizeof buffer) - 1;
        logContainerLevelMessage(buffer, len, LOG_LEVEL_CONTAINER_LEVEL_1);
    }
}
