// Who waits for the answer to a request of a module instance.
#pragma once

#include "ECOA.hpp"

using Client_Type = ECOA__uint32;

struct Client_Info_Type {
    Client_Type type;
    ECOA__uint32 ID;
    ECOA__uint32 serviceUID;
    ECOA__uint32 localSeqNum;
    ECOA__uint32 globalSeqNum;
};

struct Client_Lookup_Type {
    ECOA__uint32 ID; // 0xFFFFFFFF marks a free entry
    Client_Info_Type clientInfo;
};

constexpr ECOA__uint32 Client_Lookup_FREE = 0xFFFFFFFF;

static_assert(sizeof(Client_Info_Type) == 20 && sizeof(Client_Lookup_Type) == 24);
