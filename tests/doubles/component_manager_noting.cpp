// The component manager, reduced to noting its calls in the APOS double's call order.
#include "doubles/component_manager_noting.hpp"

#include "Drovane_Manager.hpp"
#include "doubles/apos_core_scripted.hpp"

namespace {
bool g_initialise_result = true;
} // namespace

namespace component_manager_noting {
void set_initialise_result(bool result) {
    g_initialise_result = result;
}
} // namespace component_manager_noting

bool Drovane_Manager__Initialise() {
    apos_double::note("Drovane_Manager__Initialise");
    return g_initialise_result;
}
bool Drovane_Manager__Start() {
    apos_double::note("Drovane_Manager__Start");
    return true;
}
void Drovane_Manager__Raise_Fatal_Error(ECOA__uint32) {
    apos_double::note("Drovane_Manager__Raise_Fatal_Error");
}
