// Lifecycle states of a module instance.
#pragma once

#include "ECOA.hpp"

using ECOA_Platform__module_states_type = ECOA__uint32;

// A zeroed state reads as IDLE; the type is a plain integer, so other values compile too.
constexpr ECOA_Platform__module_states_type ECOA_Platform__module_states_type_IDLE = 0;
constexpr ECOA_Platform__module_states_type ECOA_Platform__module_states_type_READY = 1;
constexpr ECOA_Platform__module_states_type ECOA_Platform__module_states_type_RUNNING = 2;
