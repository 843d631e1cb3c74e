// Availability table of the protection domains: 0 the platform manager, 1 this domain.
//
// The table is shared by the heartbeat and the ELI receive thread without a lock; each field is
// one 32-bit word read or written whole.
#pragma once

#include "ECOA.hpp"
#include "ELI_Message.hpp"

// Both domains down, time-stamps 0. Start-up, before any other operation.
void pdDrovane_PD_Manager__Initialise();

// Copies the status of pdID; leaves *status as it was when pdID is not in the table, so callers
// start from ELI_Message__PlatformStatus_DOWN.
void pdDrovane_PD_Manager__Get_PD_Status(ECOA__uint32 pdID, ELI_Message__PlatformStatus *status);

// Records status and the elapsed time (Get_Elapsed_Time) for pdID (unknown pdID: nothing happens).
// pdID 1: any change sends this domain's PLATFORM_STATUS to the platform manager.
// A peer going from 0 to 1: PLATFORM_STATUS back to it, "PD %d is now up\n", and unless it is
// the platform manager a VERSIONED_DATA_PULL for all versioned data. Any other change is only
// recorded.
void pdDrovane_PD_Manager__Set_PD_Status(ECOA__uint32 pdID, ELI_Message__PlatformStatus status);

// Builds the 28-byte PLATFORM_STATUS carrying this domain's status and sends it to pdID.
void pdDrovane_PD_Manager__Send_PD_Status(ECOA__uint32 pdID);
// Builds the 24-byte VERSIONED_DATA_PULL (euid 0xFFFFFFFF) and sends it to pdID.
void pdDrovane_PD_Manager__Send_Versioned_Data_Request(ECOA__uint32 pdID);
// No versioned data in this assembly: both do nothing.
void pdDrovane_PD_Manager__Send_Versioned_Data(ECOA__uint32 pdID);
void pdDrovane_PD_Manager__Send_Single_Versioned_Data(ECOA__uint32 euid);

// A peer that is up and whose last status is more than 5 whole seconds of elapsed time old:
// "PD Timeout for PD %d\n" and marked down. Sends nothing.
void pdDrovane_PD_Manager__Check_PDs();
