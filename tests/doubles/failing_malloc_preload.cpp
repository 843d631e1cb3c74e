// malloc that fails on a schedule, for a whole program: loaded with LD_PRELOAD, it stands in
// for the C library's malloc in the program and every library it uses, start-up code included.
// DRV_MALLOC_FAIL_EVERY=N fails every N-th call, DRV_MALLOC_FAIL_AT=K the K-th call only
// (counting from 1, every call of the process); without either it is the C library's malloc.
#include <atomic>
#include <cstddef>
#include <cstdlib>

extern "C" void *__libc_malloc(std::size_t size);

namespace {

std::atomic<unsigned long> g_calls{0};

// Read at the first call: the environment is in place before any code of the process runs.
unsigned long from_environment(const char *name) {
    const char *text = std::getenv(name);
    return text == nullptr ? 0 : std::strtoul(text, nullptr, 10);
}

struct Schedule {
    unsigned long every;
    unsigned long at;
};

const Schedule &schedule() {
    static const Schedule s{from_environment("DRV_MALLOC_FAIL_EVERY"),
                            from_environment("DRV_MALLOC_FAIL_AT")};
    return s;
}

} // namespace

extern "C" void *malloc(std::size_t size) {
    const unsigned long call = ++g_calls;
    const Schedule &s = schedule();
    if ((s.every != 0 && call % s.every == 0) || call == s.at) {
        return nullptr;
    }
    return __libc_malloc(size);
}
