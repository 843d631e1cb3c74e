/*
 * Routes refusal lines and fatal endings to handlers installed at start-up, until then to built-in
 * ones that drop refusals and print either ending on standard error.
 */
#include "eli_report.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

void refused_unreported(const char *, int) {}

void end_said_on_error(const char *line) {
    std::fputs(line, stderr);
    std::_Exit(1);
}

ELI_Reports fallback{refused_unreported, end_said_on_error, end_said_on_error};
// Set once at start-up, possibly while another thread already fragments.
std::atomic<const ELI_Reports *> reports{&fallback};
ELI_Reports chosen{};

} // namespace

void ELI_Use_Reports(const ELI_Reports &given) {
    chosen = given;
    // Stored after the copy, so a thread that acquires this pointer sees the handlers filled in.
    reports.store(&chosen, std::memory_order_release);
}

void ELI_Report_Refused(const char *line, int length) {
    reports.load(std::memory_order_acquire)->refused(line, length);
}

void ELI_End_Said_On_Output(const char *line) {
    reports.load(std::memory_order_acquire)->end_said_on_output(line);
    // Ends the process even when the installed handler returns, so callers never continue.
    std::_Exit(1);
}

void ELI_End_Said_On_Error(const char *line) {
    reports.load(std::memory_order_acquire)->end_said_on_error(line);
    std::_Exit(1);
}
