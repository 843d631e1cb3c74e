// Counts a whole program's heap calls from the end of its start-up on: loaded with LD_PRELOAD, it
// stands in for malloc, calloc, realloc, the aligned allocations, operator new and delete and
// free in the program and every library it uses.
//
// Start-up ends at a mark seen on the way out of the process: with a service manager
// (NOTIFY_SOCKET set) the datagram "READY=1"; without one, the third platform status sent to the
// platform manager's port (DRV_ALLOC_STATUS_PORT, default 60001), which the heartbeat loop sends
// on its first pass. Calls before the mark are counted apart.
//
// DRV_ALLOC_COUNTS=<file>: the counts live in that file, mapped shared, so that they are there
// however the process ends (a signal, _exit) and can be read while it runs: Counts_File below,
// native words. DRV_ALLOC_BACKTRACE=<n>: the first n calls after the mark also write their
// call stack on standard error, for finding who allocates.
#include <arpa/inet.h>
#include <execinfo.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <new>

extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *block, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
void *__libc_valloc(std::size_t size);
void *__libc_pvalloc(std::size_t size);
void __libc_free(void *block);
}

namespace {

enum Kind : unsigned { MALLOC, CALLOC, REALLOC, ALIGNED, NEW, FREE, KINDS };
constexpr const char *KIND_NAMES[KINDS] = {"malloc",  "calloc",       "realloc",
                                           "aligned", "operator new", "free"};

// The layout of the counts file: a tag, whether the mark has been seen, then the counts by kind
// after the mark and before it.
struct Counts_File {
    std::uint64_t tag;
    std::atomic<std::uint64_t> marked;
    std::atomic<std::uint64_t> after[KINDS];
    std::atomic<std::uint64_t> before[KINDS];
};
constexpr std::uint64_t COUNTS_TAG = 0x434f4c4c41565244; // "DRVALLOC", little-endian
static_assert(sizeof(Counts_File) == 8 * (2 + 2 * KINDS));

Counts_File g_private{};
Counts_File *g_counts = &g_private;
std::atomic<long> g_traces_left{0};
std::atomic<unsigned> g_statuses{0};
bool g_ready_marks = false;
unsigned short g_status_port = 60001;
constexpr unsigned STATUS_MARK = 3;

// Set while this thread writes a call stack: what that allocates is not counted.
thread_local bool t_tracing = false;

unsigned long from_environment(const char *name, unsigned long otherwise) {
    const char *text = std::getenv(name);
    return text == nullptr || *text == '\0' ? otherwise : std::strtoul(text, nullptr, 10);
}

void write_text(const char *text) {
    const std::size_t length = std::strlen(text);
    if (write(STDERR_FILENO, text, length) < 0) {
        return;
    }
}

void trace(Kind kind, std::size_t size) {
    if (t_tracing || g_traces_left.fetch_sub(1) <= 0) {
        return;
    }
    t_tracing = true;
    char line[96];
    std::snprintf(line, sizeof line, "allocation after start-up: %s(%zu)\n", KIND_NAMES[kind],
                  size);
    write_text(line);
    void *frames[32];
    const int depth = backtrace(frames, 32);
    backtrace_symbols_fd(frames, depth, STDERR_FILENO);
    write_text("--\n");
    t_tracing = false;
}

void count(Kind kind, std::size_t size) {
    if (t_tracing) {
        return;
    }
    if (g_counts->marked.load(std::memory_order_relaxed) != 0) {
        g_counts->after[kind].fetch_add(1, std::memory_order_relaxed);
        trace(kind, size);
    } else {
        g_counts->before[kind].fetch_add(1, std::memory_order_relaxed);
    }
}

void mark() {
    g_counts->marked.store(1, std::memory_order_relaxed);
}

// Runs before the program's own constructors; what it allocates itself comes before the mark.
__attribute__((constructor)) void open_counts() {
    g_ready_marks = std::getenv("NOTIFY_SOCKET") != nullptr;
    g_status_port = static_cast<unsigned short>(from_environment("DRV_ALLOC_STATUS_PORT", 60001));
    g_traces_left = static_cast<long>(from_environment("DRV_ALLOC_BACKTRACE", 0));
    if (g_traces_left > 0) {
        // The first call loads the unwinder, which allocates: done here, before the mark.
        void *frames[4];
        backtrace(frames, 4);
    }
    const char *path = std::getenv("DRV_ALLOC_COUNTS");
    if (path == nullptr || *path == '\0') {
        return;
    }
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, sizeof(Counts_File)) != 0) {
        write_text("counting malloc: cannot open DRV_ALLOC_COUNTS\n");
        std::_Exit(99);
    }
    void *map = mmap(nullptr, sizeof(Counts_File), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
        write_text("counting malloc: cannot map DRV_ALLOC_COUNTS\n");
        std::_Exit(99);
    }
    auto *file = static_cast<Counts_File *>(map);
    for (unsigned kind = 0; kind < KINDS; ++kind) {
        file->before[kind].store(g_private.before[kind].load());
    }
    file->tag = COUNTS_TAG;
    g_counts = file;
}

// A single-fragment platform status: a 4-byte fragment header, then the ELI header with the
// mark 0xEC0A, the platform domain (2) and message ID 1.
bool is_platform_status(const void *buffer, std::size_t length, const sockaddr *to) {
    if (to == nullptr || to->sa_family != AF_INET || length < 4 + 20) {
        return false;
    }
    sockaddr_in address{};
    std::memcpy(&address, to, sizeof address);
    if (ntohs(address.sin_port) != g_status_port) {
        return false;
    }
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    const unsigned char *eli = bytes + 4;
    return eli[0] == 0xEC && eli[1] == 0x0A && eli[3] == 2 && eli[8] == 0 && eli[9] == 0 &&
           eli[10] == 0 && eli[11] == 1;
}

bool is_ready(const void *buffer, std::size_t length) {
    static constexpr char READY[] = "READY=1";
    return length >= sizeof READY - 1 && std::memcmp(buffer, READY, sizeof READY - 1) == 0;
}

using Sendto = ssize_t (*)(int, const void *, std::size_t, int, const sockaddr *, socklen_t);

// A datagram on its way out: the mark, once it is the one that ends start-up.
void see_datagram(const void *buffer, std::size_t length, const sockaddr *to) {
    if (g_counts->marked.load(std::memory_order_relaxed) == 0) {
        if (g_ready_marks ? is_ready(buffer, length)
                          : is_platform_status(buffer, length, to) &&
                                g_statuses.fetch_add(1) + 1 == STATUS_MARK) {
            mark();
        }
    }
}

using Syscall = long (*)(long, ...);

} // namespace

extern "C" ssize_t sendto(int fd, const void *buffer, std::size_t length, int flags,
                          const sockaddr *to, socklen_t toLength) {
    static const auto real = reinterpret_cast<Sendto>(dlsym(RTLD_NEXT, "sendto"));
    const ssize_t sent = real(fd, buffer, length, flags, to, toLength);
    const int err = errno;
    see_datagram(buffer, length, to);
    errno = err;
    return sent;
}

// The program's datagrams go out through syscall(SYS_sendto, ...) as well. The call's six
// argument words are passed on whatever the call's own number of them, as the C library's
// syscall reads them.
extern "C" long syscall(long number, ...) {
    std::va_list list;
    va_start(list, number);
    std::array<long, 6> a{};
    for (long &word : a) {
        word = va_arg(list, long);
    }
    va_end(list);
    static const auto real = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
    const long result = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    const int err = errno;
    if (number == SYS_sendto) {
        see_datagram(reinterpret_cast<const void *>(a[1]), static_cast<std::size_t>(a[2]),
                     reinterpret_cast<const sockaddr *>(a[4]));
    }
    errno = err;
    return result;
}

extern "C" void *malloc(std::size_t size) {
    count(MALLOC, size);
    return __libc_malloc(size);
}
extern "C" void *calloc(std::size_t n, std::size_t size) {
    count(CALLOC, n * size);
    return __libc_calloc(n, size);
}
extern "C" void *realloc(void *block, std::size_t size) {
    count(REALLOC, size);
    return __libc_realloc(block, size);
}
extern "C" void *memalign(std::size_t alignment, std::size_t size) {
    count(ALIGNED, size);
    return __libc_memalign(alignment, size);
}
extern "C" void *aligned_alloc(std::size_t alignment, std::size_t size) {
    count(ALIGNED, size);
    return __libc_memalign(alignment, size);
}
extern "C" int posix_memalign(void **block, std::size_t alignment, std::size_t size) {
    count(ALIGNED, size);
    void *got = __libc_memalign(alignment, size);
    if (got == nullptr) {
        return ENOMEM;
    }
    *block = got;
    return 0;
}
extern "C" void *valloc(std::size_t size) {
    count(ALIGNED, size);
    return __libc_valloc(size);
}
extern "C" void *pvalloc(std::size_t size) {
    count(ALIGNED, size);
    return __libc_pvalloc(size);
}
extern "C" void free(void *block) {
    if (block != nullptr) {
        count(FREE, 0);
    }
    __libc_free(block);
}

namespace {
void *new_block(std::size_t size, std::size_t alignment) {
    count(NEW, size);
    void *got = alignment == 0 ? __libc_malloc(size == 0 ? 1 : size)
                               : __libc_memalign(alignment, size == 0 ? 1 : size);
    return got;
}
void delete_block(void *block) {
    if (block != nullptr) {
        count(FREE, 0);
    }
    __libc_free(block);
}
} // namespace

void *operator new(std::size_t size) {
    void *got = new_block(size, 0);
    if (got == nullptr) {
        throw std::bad_alloc();
    }
    return got;
}
void *operator new[](std::size_t size) {
    return operator new(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return new_block(size, 0);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    return new_block(size, 0);
}
void *operator new(std::size_t size, std::align_val_t alignment) {
    void *got = new_block(size, static_cast<std::size_t>(alignment));
    if (got == nullptr) {
        throw std::bad_alloc();
    }
    return got;
}
void *operator new[](std::size_t size, std::align_val_t alignment) {
    return operator new(size, alignment);
}
void operator delete(void *block) noexcept {
    delete_block(block);
}
void operator delete[](void *block) noexcept {
    delete_block(block);
}
void operator delete(void *block, std::size_t) noexcept {
    delete_block(block);
}
void operator delete[](void *block, std::size_t) noexcept {
    delete_block(block);
}
void operator delete(void *block, std::align_val_t) noexcept {
    delete_block(block);
}
void operator delete[](void *block, std::align_val_t) noexcept {
    delete_block(block);
}
void operator delete(void *block, std::size_t, std::align_val_t) noexcept {
    delete_block(block);
}
void operator delete[](void *block, std::size_t, std::align_val_t) noexcept {
    delete_block(block);
}
