// The main of every GoogleTest binary. The units under test keep process-wide state (pools,
// tables, the standard output writer, signal dispositions) made once at start-up, so each case
// needs a process of its own, as CTest gives it. Run by hand with more than one case selected,
// the binary therefore runs each selected case in a child process of its own: itself again,
// with --gtest_filter=<that case> and the other arguments as given, bounded in time. It prints
// one result line per case (the child's output too, where the case did not pass) and a summary,
// and ends with 1 if any case failed or timed out, else 0.
//
// With at most one case selected (a filter without wildcards or a list, as CTest runs each
// case), when listing (--gtest_list_tests, as gtest_discover_tests does) or asking for help, it
// is GoogleTest's own main.
#pragma once

struct Process_Main_Command {
    // A command that runs the child in a private network namespace (tests that bind the fixed
    // UDP ports), or "": used where that file exists.
    const char *wrapper;
    // The emulator that runs a cross-built binary, its words separated by ';' (a CMake list),
    // or "": used where its program is found, so that the same binary also runs on its target.
    const char *emulator;
    // How long one case may take, child start included.
    int caseTimeoutSeconds;
};

int Run_Tests_In_Processes(int argc, char **argv, const Process_Main_Command &command);
