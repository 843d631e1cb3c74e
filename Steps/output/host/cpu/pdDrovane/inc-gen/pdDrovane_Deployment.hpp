// Settings of this deployment shared with the platform manager.
#pragma once

#include "ECOA.hpp"

// Carried by every PLATFORM_STATUS, least significant byte first.
constexpr ECOA__uint32 pdDrovane_DEPLOYMENT_ID = 0x44525631;
