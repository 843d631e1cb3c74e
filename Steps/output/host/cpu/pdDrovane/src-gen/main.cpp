#include <cstring>

#include "ELI_Message.hpp"
#include "pdDrovane_PD_Controller.hpp"
#include "pdDrovane_PD_Manager.hpp"
#include "pdDrovane_ecoaLog.hpp"
#include "posix_apos_binding.hpp"

int main() {
    posix_apos_binding__Initialise();
    pdDrovane_PD_Controller__Initialise();

    char buffer[255];
    std::strncpy(buffer, "alive - sent PD status\n", sizeof buffer - 1);
    buffer[sizeof buffer - 1] = '\0';
    const int size = static_cast<int>(std::strlen(buffer));

    // The pause is relative, so the period drifts by the time the loop body takes.
    for (;;) {
        pdDrovane_PD_Manager__Send_PD_Status(ELI_PD_PLATFORM_MANAGER);
        logContainerLevelMessage(buffer, size, LOG_LEVEL_CONTAINER_LEVEL_1);
        pdDrovane_delay(5, 0);
        pdDrovane_PD_Manager__Check_PDs();
    }
}
