/*
 * Hands the message-format library three callbacks: one logs a refused fragment, the other two put
 * out their line and end the process with APOS_EXIT_NO_MEMORY.
 */
#include "pdDrovane_ELI_Report.hpp"

#include "ecoaLog.hpp"
#include "eli_report.hpp"
#include "osl004_apos_exit.hpp"
#include "osl004_apos_stdout.hpp"

namespace {

void refused(const char *line, int length) {
    logGenericContainerLevelMessage(line, length, LOG_LEVEL_CONTAINER_LEVEL_1);
}

void end_said_on_output(const char *line) {
    // The line is passed as an argument, so a percent sign in it is not taken as a format.
    Print_Standard_Output("%s", line);
    End_Process(APOS_EXIT_NO_MEMORY);
}

void end_said_on_error(const char *line) {
    End_Process_With_Reason(APOS_EXIT_NO_MEMORY, line);
}

} // namespace

void pdDrovane_ELI_Report__Use() {
    ELI_Use_Reports(ELI_Reports{refused, end_said_on_output, end_said_on_error});
}
