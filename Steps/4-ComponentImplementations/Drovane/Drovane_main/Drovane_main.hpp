// Entry points of the module Drovane_main, called one at a time on its instance's queue thread.
#pragma once

#include "Drovane_main_container.hpp"

void Drovane_main__INITIALIZE__received(Drovane_main__context *context);
// Reads the PINFO file through the container, checks its header and prints its binary and its
// text content on standard output.
void Drovane_main__START__received(Drovane_main__context *context);
void Drovane_main__STOP__received(Drovane_main__context *context);
void Drovane_main__SHUTDOWN__received(Drovane_main__context *context);
