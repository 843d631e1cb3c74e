/*
 * Requests at or above an atomic size threshold get null; smaller ones go to the real allocator.
 */
#include "doubles/failing_malloc.hpp"

#include <atomic>

extern "C" void *__real_malloc(std::size_t size);
extern "C" void *__wrap_malloc(std::size_t size);

namespace {
// Starts at the largest size_t value.
std::atomic<std::size_t> g_failFrom{static_cast<std::size_t>(-1)};
}

namespace failing_malloc {
void fail_from_size(std::size_t size) {
    g_failFrom = size;
}
} // namespace failing_malloc

extern "C" void *__wrap_malloc(std::size_t size) {
    return size >= g_failFrom.load() ? nullptr : __real_malloc(size);
}
