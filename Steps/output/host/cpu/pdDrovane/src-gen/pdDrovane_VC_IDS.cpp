#include "pdDrovane_VC_IDS.hpp"

#include <cstdio>

#include "ELI_Message.hpp"
#include "pdDrovane_ecoaLog.hpp"

namespace {
constexpr ECOA__uint32 VC_NONE = 0;
constexpr ECOA__uint32 VC_TO_PLATFORM_MANAGER = 1;

void log_no_channel(const char *format, ECOA__uint32 pdID) {
    char buffer[100];
    const int n = std::snprintf(buffer, sizeof buffer, format, static_cast<int>(pdID));
    if (n > 0) {
        const int len =
            n < static_cast<int>(sizeof buffer) ? n : static_cast<int>(sizeof buffer) - 1;
        logContainerLevelMessage(buffer, len, LOG_LEVEL_CONTAINER_LEVEL_1);
    }
}
} // namespace

ECOA__uint32 Get_Send_VC_ID(ECOA__uint32 pdID) {
    if (pdID == ELI_PD_PLATFORM_MANAGER) {
        return VC_TO_PLATFORM_MANAGER;
    }
    log_no_channel("ERROR - failed to Get_Send_VC_ID for PD - %d\n", pdID);
    return VC_NONE;
}

ECOA__uint32 Get_Receive_VC_ID(ECOA__uint32 pdID) {
    log_no_channel("ERROR - failed to Get_Receive_VC_ID for PD - %d\n", pdID);
    return VC_NONE;
}
