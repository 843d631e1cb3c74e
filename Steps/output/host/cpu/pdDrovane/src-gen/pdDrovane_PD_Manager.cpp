#include "pdDrovane_PD_Manager.hpp"

#include <array>
#include <atomic>
#include <cstdio>

#include "byte_order.hpp"
#include "osl004_apos.hpp"
#include "pdDrovane_Deployment.hpp"
#include "pdDrovane_ELI_Support.hpp"
#include "pdDrovane_ecoaLog.hpp"

namespace {
constexpr ECOA__uint32 PEER_TIMEOUT_SECONDS = 5;

// The heartbeat and the receive thread share the table without a lock: every field is a word
// of its own, read and written whole.
struct PD_Availability_Type {
    ECOA__uint32 pdID;
    std::atomic<ELI_Message__PlatformStatus> pdStatus;
    std::atomic<ECOA__uint32> timestampSeconds;
    std::atomic<ECOA__uint32> timestampNanoseconds;
};

std::array<PD_Availability_Type, 2> pdDrovane_pdAvailabilityList{};

// Time stamps and time-outs of the table are elapsed time: it reads as the wall clock did at
// start-up and turns its seconds with it, but a step of the wall clock can neither hide a
// silent peer nor invent one. The table's times are never logged or sent.
ECOA__hr_time elapsed_time() {
    Time_Type now{};
    Time_Status_Type status = Time_OK;
    Get_Elapsed_Time(&now, &status);
    return ECOA__hr_time{now.Seconds, now.Nanoseconds};
}

void write_header(unsigned char *message, ECOA__uint32 id, ECOA__uint32 payloadSize) {
    drv::store_be16(message + ELI_OFFSET_ECOA_MARK, ELI_Message__ECOA_MARK);
    message[ELI_OFFSET_VERSION] = ELI_Message__VERSION;
    message[ELI_OFFSET_DOMAIN] = ELI_Message__Domain_PLATFORM;
    drv::store_be32(message + ELI_OFFSET_LOGICAL_PLATFORM, ELI_PD_THIS_DOMAIN);
    drv::store_be32(message + ELI_OFFSET_ID, id);
    drv::store_be32(message + ELI_OFFSET_PAYLOAD_SIZE, payloadSize);
    drv::store_be32(message + ELI_OFFSET_SEQUENCE_NUMBER, 0);
}
} // namespace

void pdDrovane_PD_Manager__Initialise() {
    const std::array<ECOA__uint32, 2> ids{ELI_PD_PLATFORM_MANAGER, ELI_PD_THIS_DOMAIN};
    for (std::size_t i = 0; i < pdDrovane_pdAvailabilityList.size(); ++i) {
        auto &entry = pdDrovane_pdAvailabilityList[i];
        entry.pdID = ids[i];
        entry.pdStatus = ELI_Message__PlatformStatus_DOWN;
        entry.timestampSeconds = 0;
        entry.timestampNanoseconds = 0;
    }
}

void pdDrovane_PD_Manager__Get_PD_Status(ECOA__uint32 pdID, ELI_Message__PlatformStatus *status) {
    for (const auto &entry : pdDrovane_pdAvailabilityList) {
        if (entry.pdID == pdID) {
            *status = entry.pdStatus.load(std::memory_order_relaxed);
        }
    }
}

void pdDrovane_PD_Manager__Set_PD_Status(ECOA__uint32 pdID, ELI_Message__PlatformStatus status) {
    for (auto &entry : pdDrovane_pdAvailabilityList) {
        if (entry.pdID != pdID) {
            continue;
        }
        const ELI_Message__PlatformStatus previousState =
            entry.pdStatus.exchange(status, std::memory_order_relaxed);
        const ECOA__hr_time now = elapsed_time();
        entry.timestampSeconds.store(now.seconds, std::memory_order_relaxed);
        entry.timestampNanoseconds.store(now.nanoseconds, std::memory_order_relaxed);

        if (pdID == ELI_PD_THIS_DOMAIN) {
            if (previousState != status) {
                pdDrovane_PD_Manager__Send_PD_Status(ELI_PD_PLATFORM_MANAGER);
            }
        } else if (previousState == ELI_Message__PlatformStatus_DOWN &&
                   status == ELI_Message__PlatformStatus_UP) {
            pdDrovane_PD_Manager__Send_PD_Status(pdID);
            logContainerLevelNumber("PD %d is now up\n", static_cast<int>(pdID));
            // The platform manager holds no versioned data to pull.
            if (pdID != ELI_PD_PLATFORM_MANAGER) {
                pdDrovane_PD_Manager__Send_Versioned_Data_Request(pdID);
            }
        }
    }
}

void pdDrovane_PD_Manager__Send_PD_Status(ECOA__uint32 pdID) {
    std::array<unsigned char, ELI_PLATFORM_STATUS_SIZE> message{};
    write_header(message.data(), PLATFORM_STATUS, ELI_PLATFORM_STATUS_SIZE - ELI_HEADER_SIZE);
    ELI_Message__PlatformStatus ownStatus = ELI_Message__PlatformStatus_DOWN;
    pdDrovane_PD_Manager__Get_PD_Status(ELI_PD_THIS_DOMAIN, &ownStatus);
    unsigned char *payload = message.data() + ELI_HEADER_SIZE;
    drv::store_be32(payload + offsetof(PlatformStatus, status), ownStatus);
    // The one field of the protocol that travels least significant byte first.
    drv::store_le32(payload + offsetof(PlatformStatus, deploymentID), pdDrovane_DEPLOYMENT_ID);
    pdDrovane_ELI_Support__SendPDELIMessage(message.data(), static_cast<int>(message.size()), pdID);
}

void pdDrovane_PD_Manager__Send_Versioned_Data_Request(ECOA__uint32 pdID) {
    std::array<unsigned char, ELI_VERSIONED_DATA_PULL_SIZE> message{};
    write_header(message.data(), VERSIONED_DATA_PULL,
                 ELI_VERSIONED_DATA_PULL_SIZE - ELI_HEADER_SIZE);
    drv::store_be32(message.data() + ELI_HEADER_SIZE + offsetof(VersionedDataPull, euid),
                    ELI_Message__ALL_VERSIONED_DATA);
    pdDrovane_ELI_Support__SendPDELIMessage(message.data(), static_cast<int>(message.size()), pdID);
}

void pdDrovane_PD_Manager__Send_Versioned_Data(ECOA__uint32) {}

void pdDrovane_PD_Manager__Send_Single_Versioned_Data(ECOA__uint32) {}

void pdDrovane_PD_Manager__Check_PDs() {
    const ECOA__hr_time current_time = elapsed_time();
    for (const auto &entry : pdDrovane_pdAvailabilityList) {
        if (entry.pdID == ELI_PD_THIS_DOMAIN) {
            continue;
        }
        // Whole seconds only: more than 5 seconds means at least 6 on the clock. By difference,
        // so that the wrap of the 32-bit seconds changes nothing; signed, so that a status
        // stamped by the receive thread after this check read the clock is no time-out.
        const ECOA__uint32 lastHeard = entry.timestampSeconds.load(std::memory_order_relaxed);
        const auto sinceHeard = static_cast<std::int32_t>(current_time.seconds - lastHeard);
        if (entry.pdStatus.load(std::memory_order_relaxed) == ELI_Message__PlatformStatus_UP &&
            sinceHeard > static_cast<std::int32_t>(PEER_TIMEOUT_SECONDS)) {
            logContainerLevelNumber("PD Timeout for PD %d\n", static_cast<int>(entry.pdID));
            pdDrovane_PD_Manager__Set_PD_Status(entry.pdID, ELI_Message__PlatformStatus_DOWN);
        }
    }
}
