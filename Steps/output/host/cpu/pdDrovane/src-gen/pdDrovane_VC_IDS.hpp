// Virtual channels of the protection domains this domain talks to.
#pragma once

#include "ECOA.hpp"

// 1 for the platform manager (0); any other domain: 0 after
// "ERROR - failed to Get_Send_VC_ID for PD - %d\n".
ECOA__uint32 Get_Send_VC_ID(ECOA__uint32 pdID);
// Receiving is done on channel 2 directly: always 0 after
// "ERROR - failed to Get_Receive_VC_ID for PD - %d\n".
ECOA__uint32 Get_Receive_VC_ID(ECOA__uint32 pdID);
