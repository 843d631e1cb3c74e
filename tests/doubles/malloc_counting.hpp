// malloc and free that count: linking drv_malloc_counting wraps every malloc, calloc, realloc
// and free call of the test's own objects (-Wl,--wrap=...), so that a test can see whether a
// unit takes anything from the heap.
#pragma once

#include <cstddef>

namespace malloc_counting {
// Calls since the last reset.
struct Counts {
    std::size_t allocations; // malloc, calloc and realloc
    std::size_t frees;       // free of a pointer other than null
};
void reset();
Counts counts();
} // namespace malloc_counting
