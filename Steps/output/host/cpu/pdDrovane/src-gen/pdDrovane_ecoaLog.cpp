/*
 * Passes container log messages on, tagged with this domain's name.
 */
#include "pdDrovane_ecoaLog.hpp"

void logContainerLevelMessage(const char *logMessage, int messageLen, logLevel_t logLevel) {
    logTaggedContainerLevelMessage("pdDrovane", logMessage, messageLen, logLevel);
}
