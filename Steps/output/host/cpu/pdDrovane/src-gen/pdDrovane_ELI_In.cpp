/*
 * Routes each reassembled ELI message by the domain in its header and then, for platform messages,
 * by its ID to the PD manager or the log. The checks run from the outside in: own status, header
 * length, payload length, then the length each ID needs. The buffer goes back as soon as dispatch
 * returns, so a handler must neither keep `payload_ptr` nor release it.
 */
#include "pdDrovane_ELI_In.hpp"

#include "byte_order.hpp"
#include "pdDrovane_PD_Manager.hpp"
#include "pdDrovane_ecoaLog.hpp"
#include "reassemble.hpp"

namespace {
constexpr ECOA__uint32 PAYLOAD_WORD_SIZE = 4;

// The header is converted once, from the bytes, so that nothing wider than a byte is read
// through the buffer.
ELIHeader decode_header(const unsigned char *message) {
    ELIHeader header{};
    // Fields wider than a byte arrive in big-endian order. The caller has to ensure that a whole
    // header is present, as dispatch does.
    header.ecoaMark = drv::load_be16(message + ELI_OFFSET_ECOA_MARK);
    header.version = message[ELI_OFFSET_VERSION];
    header.domain = message[ELI_OFFSET_DOMAIN];
    header.logicalPlatform = drv::load_be32(message + ELI_OFFSET_LOGICAL_PLATFORM);
    header.ID = drv::load_be32(message + ELI_OFFSET_ID);
    header.payloadSize = drv::load_be32(message + ELI_OFFSET_PAYLOAD_SIZE);
    header.sequenceNumber = drv::load_be32(message + ELI_OFFSET_SEQUENCE_NUMBER);
    return header;
}

void dispatch(unsigned char *message, ECOA__uint32 messageSize) {
    ELI_Message__PlatformStatus pdStatus = ELI_Message__PlatformStatus_DOWN;
    pdDrovane_PD_Manager__Get_PD_Status(ELI_PD_THIS_DOMAIN, &pdStatus);
    if (pdStatus != ELI_Message__PlatformStatus_UP) {
        return;
    }
    // Reassembly delivers exactly 20 + payloadSize bytes, but nothing received is trusted for a
    // length before it is checked.
    if (message == nullptr || messageSize < ELI_HEADER_SIZE) {
        return;
    }
    ELIHeader header = decode_header(message);
    // The check above keeps this subtraction from wrapping. With 24 bytes received, 4 are left for
    // the payload, so a payloadSize of 5 is dropped. Adding the header size to payloadSize instead
    // could overflow.
    if (header.payloadSize > messageSize - ELI_HEADER_SIZE) {
        return;
    }
    unsigned char *payload_ptr = message + ELI_HEADER_SIZE;
    switch (header.domain) {
    case ELI_Message__Domain_SERVICE_OP:
        pdDrovane_processServiceOpELI(payload_ptr, &header);
        break;
    case ELI_Message__Domain_PLATFORM:
        pdDrovane_processPDELI(payload_ptr, &header);
        break;
    default:
        break;
    }
}
} // namespace

void pdDrovane_processELIMessage(unsigned char *message, ECOA__uint32 messageSize) {
    dispatch(message, messageSize);
    // Placed outside dispatch so that each of its early returns still gives the buffer back.
    Release_Assembled_Message(message);
}

void pdDrovane_processPDELI(unsigned char *payload_ptr, ELIHeader *header) {
    // The sender's ID from the header selects both the domain whose status is set and the one that
    // is answered.
    const ECOA__uint32 pdID = header->logicalPlatform;
    switch (header->ID) {
    case PLATFORM_STATUS:
        if (header->payloadSize >= PAYLOAD_WORD_SIZE) {
            pdDrovane_PD_Manager__Set_PD_Status(
                pdID, drv::load_be32(payload_ptr + offsetof(PlatformStatus, status)));
        }
        break;
    case PLATFORM_STATUS_REQUEST:
        pdDrovane_PD_Manager__Send_PD_Status(pdID);
        break;
    case UNKNOWN_OPERATION:
        logContainerLevelText("ELI_In received UNKNOWN_OPERATION error");
        break;
    case VERSIONED_DATA_PULL:
        if (header->payloadSize >= PAYLOAD_WORD_SIZE) {
            const ECOA__uint32 euid =
                drv::load_be32(payload_ptr + offsetof(VersionedDataPull, euid));
            // One reserved euid asks for all versioned data and is answered to the sender's ID;
            // any other value names a single item.
            if (euid == ELI_Message__ALL_VERSIONED_DATA) {
                pdDrovane_PD_Manager__Send_Versioned_Data(pdID);
            } else {
                pdDrovane_PD_Manager__Send_Single_Versioned_Data(euid);
            }
        }
        break;
    default:
        logContainerLevelText("ELI_In received an unhandled message type");
        break;
    }
}

void pdDrovane_processServiceOpELI(unsigned char *, ELIHeader *) {}
