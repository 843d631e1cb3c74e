// An entry of a module instance queue.
#pragma once

#include "ECOA.hpp"

struct ILI_Message {
    ECOA__int32 messageID;
    ECOA__uint32 sourceID;
    ECOA__uint32 sequenceNumber;
    ECOA__boolean8 isActivating;
    void *messageDataPointer; // heap block owned by the entry, or null
};

// 20 bytes on the 32-bit target.
static_assert(offsetof(ILI_Message, isActivating) == 12);
static_assert(offsetof(ILI_Message, messageDataPointer) == 16);
static_assert(sizeof(ILI_Message) == 16 + sizeof(void *));
