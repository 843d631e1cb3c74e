// Container log lines of this protection domain: "$4_pdDrovane~%s/%u %u:%s".
#pragma once

#include "ecoaLog.hpp"

void logContainerLevelMessage(const char *logMessage, int messageLen, logLevel_t logLevel);
