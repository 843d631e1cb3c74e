/*
 * Counts heap calls on their way to the real allocator: the linker's --wrap option routes malloc
 * to __wrap_malloc, which counts and then forwards to __real_malloc. The atomic counters are
 * shared by all threads, so a test resets them, runs its code and then reads them.
 */
#include "doubles/malloc_counting.hpp"

#include <atomic>

extern "C" {
void *__real_malloc(std::size_t size);
void *__real_calloc(std::size_t n, std::size_t size);
void *__real_realloc(void *p, std::size_t size);
void __real_free(void *p);
void *__wrap_malloc(std::size_t size);
void *__wrap_calloc(std::size_t n, std::size_t size);
void *__wrap_realloc(void *p, std::size_t size);
void __wrap_free(void *p);
}

namespace {
std::atomic<std::size_t> g_allocations{0};
std::atomic<std::size_t> g_frees{0};
} // namespace

namespace malloc_counting {
void reset() {
    g_allocations = 0;
    g_frees = 0;
}
Counts counts() {
    return {g_allocations.load(), g_frees.load()};
}
} // namespace malloc_counting

extern "C" void *__wrap_malloc(std::size_t size) {
    ++g_allocations;
    return __real_malloc(size);
}
extern "C" void *__wrap_calloc(std::size_t n, std::size_t size) {
    ++g_allocations;
    return __real_calloc(n, size);
}
extern "C" void *__wrap_realloc(void *p, std::size_t size) {
    ++g_allocations;
    return __real_realloc(p, size);
}
extern "C" void __wrap_free(void *p) {
    // free(nullptr) is legal and releases nothing, so it is forwarded uncounted.
    if (p != nullptr) {
        ++g_frees;
    }
    __real_free(p);
}
