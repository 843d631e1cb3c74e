// Every counter starts a few steps below its wrap, so that a short run crosses it.
#include "counter_start.hpp"

const std::uint32_t COUNTER_START_BELOW_WRAP = 64;
