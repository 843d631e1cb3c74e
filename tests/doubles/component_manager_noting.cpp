// The component manager, reduced to noting its calls in the APOS double's call order.
#include "Drovane_Manager.hpp"
#include "doubles/apos_core_scripted.hpp"

void Drovane_Manager__Initialise() {
    apos_double::note("Drovane_Manager__Initialise");
}
bool Drovane_Manager__Start() {
    apos_double::note("Drovane_Manager__Start");
    return true;
}
void Drovane_Manager__Raise_Fatal_Error(ECOA__uint32) {
    apos_double::note("Drovane_Manager__Raise_Fatal_Error");
}
