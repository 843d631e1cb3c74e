// Built only by the test build.ForeignLayerHeaderDoesNotBuild, which expects it to fail: its
// target links the fragment library alone, and the ELI send header belongs to the protection
// domain core, a layer above it.
#include "fragment.hpp"
#include "pdDrovane_ELI_Support.hpp"

int layering_probe() {
    return FRAGMENT_SIZE;
}
