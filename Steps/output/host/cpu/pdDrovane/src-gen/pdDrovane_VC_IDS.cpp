/*
 * Maps a protection domain to its virtual channel number, logging an error when there is none.
 */
#include "pdDrovane_VC_IDS.hpp"

#include <cstdio>

#include "ELI_Message.hpp"
#include "pdDrovane_ecoaLog.hpp"

namespace {
// Domain and channel numbers are separate ranges: 0 is the platform manager as a domain, but no
// channel here.
constexpr ECOA__uint32 VC_NONE = 0;
constexpr ECOA__uint32 VC_TO_PLATFORM_MANAGER = 1;

} // namespace

ECOA__uint32 Get_Send_VC_ID(ECOA__uint32 pdID) {
    if (pdID == ELI_PD_PLATFORM_MANAGER) {
        return VC_TO_PLATFORM_MANAGER;
    }
    logContainerLevelNumber("ERROR - failed to Get_Send_VC_ID for PD - %d\n",
                            static_cast<int>(pdID));
    return VC_NONE;
}

ECOA__uint32 Get_Receive_VC_ID(ECOA__uint32 pdID) {
    logContainerLevelNumber("ERROR - failed to Get_Receive_VC_ID for PD - %d\n",
                            static_cast<int>(pdID));
    return VC_NONE;
}
