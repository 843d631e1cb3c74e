// In a translation unit of its own, so that a test double linked beside the static library wins.
#include "counter_start.hpp"

const std::uint32_t COUNTER_START_BELOW_WRAP = 0;
