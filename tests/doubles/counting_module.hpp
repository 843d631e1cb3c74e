// A module in place of Drovane_main: counts the calls of each entry point, runs a hook that the
// test sets (on the queue thread), and lets the test wait for a count.
#pragma once

#include <chrono>
#include <functional>

#include "Drovane_main_container.hpp"

namespace counting_module {

enum Entry : int { INITIALIZE = 0, START = 1, STOP = 2, SHUTDOWN = 3 };

// Set before the queue thread starts; called inside the entry point, after it was counted.
void set_hook(Entry entry, std::function<void(Drovane_main__context *)> hook);
int calls(Entry entry);
// Waits until the entry point has been entered at least n times; true if it was.
bool wait_for_calls(Entry entry, int n, std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace counting_module
