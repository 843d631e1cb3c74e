// What Check_Liveness says with the fake clock set to a given second.
#pragma once

#include <cstdint>

#include "doubles/fake_clock.hpp"
#include "osl004_apos_liveness.hpp"

inline Check_Liveness_Status_Type liveness_at(std::uint32_t seconds) {
    fake_clock::set_seconds(seconds);
    Check_Liveness_Status_Type status = static_cast<Check_Liveness_Status_Type>(99);
    Check_Liveness(&status);
    return status;
}
