// ELI message format: the 20-byte header, the message domains, the platform messages and their
// payloads. Every multi-byte field is big-endian on the wire except the deploymentID of a
// platform status, which travels least significant byte first. Messages are built and read
// through the offsets below with the helpers of byte_order.hpp, never by casting a buffer.
#pragma once

#include "ECOA.hpp"

using ELI_Message__Version = ECOA__uint8;
using ELI_Message__Domain = ECOA__uint8;
using ELI_Message__PlatformStatus = ECOA__uint32;

constexpr ECOA__uint16 ELI_Message__ECOA_MARK = 0xEC0A;
constexpr ELI_Message__Version ELI_Message__VERSION = 2;

constexpr ELI_Message__Domain ELI_Message__Domain_SERVICE_OP = 1;
constexpr ELI_Message__Domain ELI_Message__Domain_PLATFORM = 2;

enum ELI_Message__PlatformMessageID : ECOA__uint32 {
    PLATFORM_STATUS = 1,
    PLATFORM_STATUS_REQUEST = 2,
    UNKNOWN_OPERATION = 3,
    VERSIONED_DATA_PULL = 4,
};

constexpr ELI_Message__PlatformStatus ELI_Message__PlatformStatus_DOWN = 0;
constexpr ELI_Message__PlatformStatus ELI_Message__PlatformStatus_UP = 1;

// euid of a VERSIONED_DATA_PULL that asks for all versioned data.
constexpr ECOA__uint32 ELI_Message__ALL_VERSIONED_DATA = 0xFFFFFFFF;

struct ELIHeader {
    ECOA__uint16 ecoaMark;
    ELI_Message__Version version;
    ELI_Message__Domain domain;
    ECOA__uint32 logicalPlatform;
    ECOA__uint32 ID;
    ECOA__uint32 payloadSize;
    ECOA__uint32 sequenceNumber;
};

constexpr ECOA__uint32 ELI_HEADER_SIZE = 20;
constexpr ECOA__uint32 ELI_OFFSET_ECOA_MARK = 0;
constexpr ECOA__uint32 ELI_OFFSET_VERSION = 2;
constexpr ECOA__uint32 ELI_OFFSET_DOMAIN = 3;
constexpr ECOA__uint32 ELI_OFFSET_LOGICAL_PLATFORM = 4;
constexpr ECOA__uint32 ELI_OFFSET_ID = 8;
constexpr ECOA__uint32 ELI_OFFSET_PAYLOAD_SIZE = 12;
constexpr ECOA__uint32 ELI_OFFSET_SEQUENCE_NUMBER = 16;

static_assert(sizeof(ELIHeader) == ELI_HEADER_SIZE);
static_assert(offsetof(ELIHeader, ecoaMark) == ELI_OFFSET_ECOA_MARK &&
              offsetof(ELIHeader, version) == ELI_OFFSET_VERSION &&
              offsetof(ELIHeader, domain) == ELI_OFFSET_DOMAIN &&
              offsetof(ELIHeader, logicalPlatform) == ELI_OFFSET_LOGICAL_PLATFORM &&
              offsetof(ELIHeader, ID) == ELI_OFFSET_ID &&
              offsetof(ELIHeader, payloadSize) == ELI_OFFSET_PAYLOAD_SIZE &&
              offsetof(ELIHeader, sequenceNumber) == ELI_OFFSET_SEQUENCE_NUMBER);

struct PlatformStatus {
    ELI_Message__PlatformStatus status;
    ECOA__uint32 deploymentID;
};
struct DeploymentChangeRequest {
    ECOA__uint32 deploymentID;
};
struct DeploymentChangeRequestAck {
    ECOA__uint32 status;
};
struct VersionedDataPull {
    ECOA__uint32 euid;
};
struct UnknownOperation {
    ECOA__uint32 euid;
};

union PlatformELIPayload {
    PlatformStatus platformStatus;
    DeploymentChangeRequest deploymentChangeRequest;
    DeploymentChangeRequestAck deploymentChangeRequestAck;
    VersionedDataPull versionedDataPull;
    UnknownOperation unknownOperation;
};

static_assert(sizeof(PlatformStatus) == 8 && offsetof(PlatformStatus, deploymentID) == 4);
static_assert(sizeof(VersionedDataPull) == 4 && sizeof(UnknownOperation) == 4);
static_assert(sizeof(PlatformELIPayload) == 8);

constexpr ECOA__uint32 ELI_PLATFORM_STATUS_SIZE = ELI_HEADER_SIZE + sizeof(PlatformStatus);
constexpr ECOA__uint32 ELI_VERSIONED_DATA_PULL_SIZE = ELI_HEADER_SIZE + sizeof(VersionedDataPull);
static_assert(ELI_PLATFORM_STATUS_SIZE == 28 && ELI_VERSIONED_DATA_PULL_SIZE == 24);

// Protection domain numbers of this deployment.
constexpr ECOA__uint32 ELI_PD_PLATFORM_MANAGER = 0;
constexpr ECOA__uint32 ELI_PD_THIS_DOMAIN = 1;
