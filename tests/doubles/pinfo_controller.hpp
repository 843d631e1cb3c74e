#pragma once

#include <cstdio>

#include "ECOA.hpp"

namespace pinfo_double {
// The stream the container reads next, from its start; `size` is its length in bytes.
void use_file(std::FILE *file, ECOA__uint32 size);
} // namespace pinfo_double
