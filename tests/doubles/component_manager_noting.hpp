// The component manager that notes its calls: what its initialisation reports.
#pragma once

namespace component_manager_noting {
// Drovane_Manager__Initialise reports `result` from now on (true until set).
void set_initialise_result(bool result);
} // namespace component_manager_noting
