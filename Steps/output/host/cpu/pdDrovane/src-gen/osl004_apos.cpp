#include "osl004_apos.hpp"
#include "osl004_apos_stdout.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "decimal.hpp"
#include "osl004_apos_exit.hpp"
#include "osl004_apos_print.hpp"
#include "time_units.hpp"

namespace {

std::array<sem_t, APOS_MAX_SEMAPHORES> mutexes;
// Published with release after the semaphore is initialised, so that a waiter on another thread
// that sees an ID as handed out also sees its semaphore.
std::atomic<int> mutindex{0};

// A slot is written by the creator after pthread_create and by the new thread itself before it
// runs its entry point, so that Get_My_Thread_ID works from the thread's first instruction.
std::array<std::atomic<pthread_t>, APOS_MAX_THREADS> threadLookupList{};

// A slot is claimed with one compare-and-swap before anything is written to it, so two creators
// at once (the start-up on the main thread and a module restart on the queue thread) never
// share a slot, its start record or its handle. A slot whose thread could not be started is
// given back.
std::array<std::atomic<bool>, APOS_MAX_THREADS> slotClaimed{};

struct Thread_Start {
    Thread_Entry_Point_Type entry;
    void *argument;
    int slot;
};
// The start record of a slot belongs to the creator that claimed the slot until the new thread
// has copied it (pthread_create orders the write before the thread's read); no other creator
// can reach it, because the slot is never given to a second thread.
std::array<Thread_Start, APOS_MAX_THREADS> threadStarts{};

// A thread that has ended keeps its slot, but its handle may be given to a later thread by the
// system, so an ended slot no longer answers for that handle.
std::array<std::atomic<bool>, APOS_MAX_THREADS> threadEnded{};
thread_local int mySlot = -1;

std::atomic<bool> rtRefusalReported{false};

Wait_For_Semaphore_Status_Type WFSError(int err) {
    switch (err) {
    case EINTR:
        return Wait_For_Semaphore_Invalid_Timeout;
    case ETIMEDOUT:
        return Wait_For_Semaphore_Timeout_Expired;
    case EINVAL:
        return Wait_For_Semaphore_Invalid_Param;
    default:
        return Wait_For_Semaphore_Invalid_Semaphore_ID;
    }
}

constexpr const char *STATM_PATH = "/proc/self/statm";
// The library the C library loads to unwind a thread that ends by pthread_exit.
constexpr const char *UNWINDER_LIBRARY = "libgcc_s.so.1";

// The start of a small file, terminated, read without the heap (start-up may be short of it).
bool read_file(const char *path, char *buffer, std::size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t n = read(fd, buffer, size - 1);
    close(fd);
    if (n <= 0) {
        return false;
    }
    buffer[n] = '\0';
    return true;
}

constexpr std::size_t MOUNT_PATH_MAX = 1024;

// Whether the comma-separated list of `length` characters holds `word`.
bool has_word(const char *list, std::size_t length, const char *word, std::size_t wordLength) {
    for (std::size_t at = 0; at < length;) {
        std::size_t end = at;
        while (end < length && list[end] != ',') {
            ++end;
        }
        if (end - at == wordLength && std::strncmp(list + at, word, wordLength) == 0) {
            return true;
        }
        at = end + 1;
    }
    return false;
}

// A field of a mounts line into `out` (at most `size` characters with the terminator), its
// octal escapes (\040 for a blank) undone; the rest of the line after it, or null.
const char *mount_field(const char *field, char *out, std::size_t size) {
    std::size_t n = 0;
    while (*field != ' ' && *field != '\n' && *field != '\0') {
        char c = *field++;
        if (c == '\\' && field[0] >= '0' && field[0] <= '3' && field[1] >= '0' && field[1] <= '7' &&
            field[2] >= '0' && field[2] <= '7') {
            c = static_cast<char>((field[0] - '0') * 64 + (field[1] - '0') * 8 + (field[2] - '0'));
            field += 3;
        }
        if (n + 1 >= size) {
            return nullptr;
        }
        out[n++] = c;
    }
    out[n] = '\0';
    return *field == ' ' ? field + 1 : nullptr;
}

// In one line of the mounts file, "ID PARENT MAJ:MIN ROOT MOUNT_POINT OPTIONS [TAGS...] - TYPE
// SOURCE SUPER_OPTIONS": a v1 cgroup hierarchy of the memory controller. Its mount point and
// root go to `point` and `root`.
bool is_v1_memory_mount(const char *line, char *point, char *root, std::size_t size) {
    const char *field = line;
    for (int skip = 0; skip < 3 && field != nullptr; ++skip) {
        field = std::strchr(field, ' ');
        field = field == nullptr ? nullptr : field + 1;
    }
    field = field == nullptr ? nullptr : mount_field(field, root, size);
    field = field == nullptr ? nullptr : mount_field(field, point, size);
    const char *separator = field == nullptr ? nullptr : std::strstr(field, " - ");
    if (separator == nullptr || std::strncmp(separator + 3, "cgroup ", 7) != 0) {
        return false;
    }
    const char *options = std::strchr(separator + 10, ' ');
    if (options == nullptr) {
        return false;
    }
    ++options;
    return has_word(options, std::strcspn(options, "\n"), "memory", 6);
}

// The mount point and root of the cgroup v1 memory hierarchy, from the mounts file read a
// buffer at a time (it may be long); false if it has none.
bool find_v1_memory_mount(const char *path, char *point, char *root, std::size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::array<char, 8192> buffer{};
    std::size_t held = 0;
    bool found = false;
    for (;;) {
        const ssize_t n = read(fd, buffer.data() + held, buffer.size() - 1 - held);
        if (n <= 0) {
            break;
        }
        held += static_cast<std::size_t>(n);
        buffer[held] = '\0';
        char *line = buffer.data();
        for (char *end = std::strchr(line, '\n'); end != nullptr; end = std::strchr(line, '\n')) {
            *end = '\0';
            if (is_v1_memory_mount(line, point, root, size)) {
                found = true;
                break;
            }
            line = end + 1;
        }
        if (found) {
            break;
        }
        // What is left is the start of a line; a line longer than the buffer is dropped.
        held = static_cast<std::size_t>(buffer.data() + held - line);
        if (held == buffer.size() - 1) {
            held = 0;
        }
        std::memmove(buffer.data(), line, held);
    }
    close(fd);
    return found;
}

// One number of a cgroup's interface file; false for "max" (no limit) and for a file that is
// not there (no memory controller, or not cgroup v2).
bool read_cgroup_value(const char *folder, const char *name, std::uint64_t *value) {
    std::array<char, 4096> path{};
    const int written = std::snprintf(path.data(), path.size(), "%s/%s", folder, name);
    std::array<char, 32> text{};
    return written > 0 && static_cast<std::size_t>(written) < path.size() &&
           read_file(path.data(), text.data(), text.size()) &&
           Parse_Decimal(text.data(), value, "\n ");
}

// The cgroup path of the membership line whose controller list is `controller` ("" for the
// unified hierarchy's "0::" line, else one of the comma-separated names of a v1 line), or null.
const char *find_membership(const char *membership, const char *controller) {
    const std::size_t wanted = std::strlen(controller);
    for (const char *line = membership; line != nullptr && *line != '\0';) {
        const char *end = std::strchr(line, '\n');
        const char *list = std::strchr(line, ':');
        const char *path = list == nullptr ? nullptr : std::strchr(list + 1, ':');
        if (path != nullptr && (end == nullptr || path < end)) {
            ++list;
            const auto listLength = static_cast<std::size_t>(path - list);
            if (wanted == 0 ? listLength == 0 && std::strncmp(line, "0:", 2) == 0
                            : has_word(list, listLength, controller, wanted)) {
                return path + 1;
            }
        }
        line = end == nullptr ? nullptr : end + 1;
    }
    return nullptr;
}

// The memory limits from the cgroup at `line` (its path up to the line end, below `root` of the
// hierarchy, which is mounted at `top`) up to `top`: the least that `limitName` less
// `usageName` leaves in any folder that has both.
std::uint64_t least_left_below(const char *top, const char *root, const char *line,
                               const char *limitName, const char *usageName) {
    auto length = static_cast<std::size_t>(std::strcspn(line, "\n"));
    // A mount of a folder inside the hierarchy holds only what lies below that folder.
    const std::size_t rootLength = std::strlen(root);
    if (rootLength > 1) {
        if (std::strncmp(line, root, rootLength) != 0 ||
            (line[rootLength] != '/' && rootLength != length)) {
            return UINT64_MAX;
        }
        line += rootLength;
        length -= rootLength;
    }
    std::array<char, 4096> path{};
    const int written =
        std::snprintf(path.data(), path.size(), "%s%.*s", top, static_cast<int>(length), line);
    if (written < 0 || static_cast<std::size_t>(written) >= path.size() ||
        std::strstr(path.data(), "/..") != nullptr) {
        return UINT64_MAX;
    }
    // Each cgroup from the process's own up to the top may set a limit.
    const std::size_t topLength = std::strlen(top);
    std::uint64_t left = UINT64_MAX;
    for (auto end = static_cast<std::size_t>(written);;) {
        path[end] = '\0';
        std::uint64_t most = 0;
        std::uint64_t current = 0;
        if (read_cgroup_value(path.data(), limitName, &most) &&
            read_cgroup_value(path.data(), usageName, &current)) {
            left = std::min<std::uint64_t>(left, current >= most ? 0 : most - current);
        }
        if (end <= topLength) {
            return left;
        }
        // Up one: the last name and the slash before it go.
        while (end > topLength && path[end - 1] != '/') {
            --end;
        }
        if (end > topLength) {
            --end;
        }
    }
}

bool semaphore_handed_out(int id) {
    return id >= 0 && id < mutindex.load(std::memory_order_acquire);
}

void end_of_thread() {
    Take_Back_Thread_Crash_Stack();
    if (mySlot >= 0) {
        threadEnded[static_cast<std::size_t>(mySlot)].store(true);
    }
}

void *thread_start(void *arg) {
    const Thread_Start start = *static_cast<const Thread_Start *>(arg);
    threadLookupList[static_cast<std::size_t>(start.slot)].store(pthread_self());
    mySlot = start.slot;
    Give_Thread_A_Crash_Stack();
    void *result = start.entry(start.argument);
    end_of_thread();
    return result;
}

// Without the right to real-time scheduling the platform still runs, only without its timing
// guarantees; it says so once, with the fix, rather than once per thread.
void report_missing_rt_right() {
    if (!rtRefusalReported.exchange(true)) {
        apos_print_text(
            "Create_Thread: no right to real-time scheduling (SCHED_FIFO); threads now run "
            "under the default policy without real-time priorities. To grant it, give the "
            "program CAP_SYS_NICE (setcap cap_sys_nice+ep) or raise the real-time priority "
            "limit (ulimit -r 93, or an rtprio entry in /etc/security/limits.conf)\n");
    }
}

} // namespace

void Create_Semaphore(int Init_Value, int /*Max_Value*/,
                      Queuing_Discipline_Type /*Queuing_Discipline*/, int *Semaphore_ID,
                      Create_Semaphore_Status_Type *Status) {
    const int id = mutindex.load(std::memory_order_relaxed);
    if (id >= APOS_MAX_SEMAPHORES) {
        *Semaphore_ID = -1;
        *Status = Create_Semaphore_Max_Number_Of_Semaphores_Reached;
        return;
    }
    if (sem_init(&mutexes[static_cast<std::size_t>(id)], 0, static_cast<unsigned>(Init_Value)) !=
        0) {
        apos_print_error_line(errno, "sem_init");
    }
    *Semaphore_ID = id;
    mutindex.store(id + 1, std::memory_order_release);
    *Status = Create_Semaphore_OK;
}

void Delete_Semaphore(int /*Semaphore_ID*/, Delete_Semaphore_Status_Type *Status) {
    *Status = Delete_Semaphore_Invalid_Semaphore_ID;
}

void Wait_For_Semaphore(int Semaphore_ID, Time_Type *Timeout,
                        Wait_For_Semaphore_Status_Type *Status) {
    if (!semaphore_handed_out(Semaphore_ID)) {
        *Status = Wait_For_Semaphore_Invalid_Semaphore_ID;
        return;
    }
    sem_t *sem = &mutexes[static_cast<std::size_t>(Semaphore_ID)];
    if (Is_Infinite_Timeout(*Timeout)) {
        if (sem_wait(sem) != 0) {
            const int err = errno;
            apos_print_error_line(err, "sem_wait");
            *Status = WFSError(err);
            return;
        }
        *Status = Wait_For_Semaphore_OK;
        return;
    }
    // The deadline is on the clock that sem_timedwait measures, whatever clock the rest of the
    // layer reads.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const timespec absTimeout = Timespec_After_Ns(now, Time_Record_Ns(*Timeout));
    if (sem_timedwait(sem, &absTimeout) != 0) {
        const int err = errno;
        apos_print_error_line(err, "sem_timedwait");
        *Status = WFSError(err);
        return;
    }
    *Status = Wait_For_Semaphore_OK;
}

void Post_Semaphore(int Semaphore_ID, Post_Semaphore_Status_Type *Status) {
    if (!semaphore_handed_out(Semaphore_ID)) {
        *Status = Post_Semaphore_Invalid_Semaphore_ID;
        return;
    }
    if (sem_post(&mutexes[static_cast<std::size_t>(Semaphore_ID)]) != 0) {
        apos_print_error_line(errno, "sem_post");
    }
    *Status = Post_Semaphore_OK;
}

int Scale_ThreadPriority(unsigned char Thread_Priority, int Sched_Policy) {
    const int priMin = sched_get_priority_min(Sched_Policy);
    const int priMax = sched_get_priority_max(Sched_Policy);
    return APOS_Scaled_Priority(Thread_Priority, priMin, priMax);
}

void Create_Thread(Thread_Attr_Type *Thread_Attr, Thread_Entry_Point_Type Entry_Point,
                   void *Argument, int *Thread_ID, Create_Thread_Status_Type *Status) {
    int slot = -1;
    for (int i = 0; i < APOS_MAX_THREADS; ++i) {
        bool expected = false;
        if (slotClaimed[static_cast<std::size_t>(i)].compare_exchange_strong(expected, true)) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        return;
    }
    *Thread_ID = slot;

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        apos_print_error_line(rc, "pthread_attr_init");
    }
    rc = pthread_attr_setstacksize(&attr, Thread_Attr->Stack_Size);
    if (rc != 0) {
        apos_print_error_line(rc, "pthread_attr_setstacksize");
    }
    rc = pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    if (rc != 0) {
        apos_print_error_line(rc, "pthread_attr_setschedpolicy");
    }
    rc = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    if (rc != 0) {
        apos_print_error_line(rc, "pthread_attr_setinheritsched");
    }
    sched_param param{};
    param.sched_priority = Scale_ThreadPriority(Thread_Attr->Sched_Priority, SCHED_FIFO);
    rc = pthread_attr_setschedparam(&attr, &param);
    if (rc != 0) {
        apos_print_error_line(rc, "pthread_attr_setschedparam");
    }

    // Nobody joins an APOS thread (Join_Thread is not provided), so a thread that ends releases
    // its resources at once: otherwise each restart of a thread would keep the old one's stack.
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (rc != 0) {
        apos_print_error_line(rc, "pthread_attr_setdetachstate");
    }

    Thread_Start &startRecord = threadStarts[static_cast<std::size_t>(slot)];
    startRecord = Thread_Start{Entry_Point, Argument, slot};
    void *const startArg = &startRecord;
    pthread_t handle{};
    rc = pthread_create(&handle, &attr, thread_start, startArg);
    if (rc != 0) {
        apos_print_error_line(rc, "pthread_create");
        if (rc == EPERM) {
            // Same attributes, stack size included, but the default time-sharing policy.
            report_missing_rt_right();
            sched_param other{};
            other.sched_priority = 0;
            pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
            pthread_attr_setschedparam(&attr, &other);
            rc = pthread_create(&handle, &attr, thread_start, startArg);
            if (rc != 0) {
                apos_print_error_line(rc, "pthread_create");
            }
        }
    }
    if (rc == 0) {
        threadLookupList[static_cast<std::size_t>(slot)].store(handle);
        *Status = Create_Thread_Call_OK;
    } else {
        slotClaimed[static_cast<std::size_t>(slot)].store(false);
        *Status = rc == EAGAIN ? Create_Thread_Out_Of_Memory : Create_Thread_Invalid_Param;
    }

    rc = pthread_attr_destroy(&attr);
    if (rc != 0) {
        apos_print_error_line(rc, "pthread_attr_destroy");
    }
}

// The unwinder's handle, kept open for the life of the process (at file scope: a function's
// static would take the C++ runtime's initialisation guard, which the program does not link).
namespace {
void *unwinderHandle = nullptr;
} // namespace

bool Keep_Spare_Thread_Stack(std::uint32_t Stack_Size) {
    // A thread that ends by pthread_exit unwinds its stack, and the first one loads the unwinder
    // (libgcc_s) for it, from the heap. The spare thread ends so, to have that done now and not
    // at a restart, but only where the library can be opened: where it cannot (no descriptor
    // left, no memory), pthread_exit would end the process, and the spare thread just returns.
    if (unwinderHandle == nullptr) {
        unwinderHandle = dlopen(UNWINDER_LIBRARY, RTLD_NOW);
    }
    void *const unwinder = unwinderHandle;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return false;
    }
    pthread_t handle{};
    void *(*const body)(void *) =
        unwinder != nullptr ? [](void *) -> void * { pthread_exit(nullptr); }
                            : [](void *) -> void                         *{ return nullptr; };
    const bool started = pthread_attr_setstacksize(&attr, Stack_Size) == 0 &&
                         pthread_create(&handle, &attr, body, nullptr) == 0;
    pthread_attr_destroy(&attr);
    // Joined, its stack is free for the next thread of its size.
    return started && pthread_join(handle, nullptr) == 0;
}

void Exit_Thread(int /*Termination_Value*/) {
    end_of_thread();
    pthread_exit(nullptr);
}

void Sleep(Timeout_Type *Timeout, Sleep_Status_Type *Status) {
    timespec duration{};
    duration.tv_sec = static_cast<time_t>(Timeout->Seconds);
    duration.tv_nsec = static_cast<long>(Timeout->Nanoseconds);
    // An interrupted sleep is not resumed and a refused duration is not reported.
    nanosleep(&duration, nullptr);
    *Status = Sleep_Call_OK;
}

int Get_My_Thread_ID() {
    const pthread_t self = pthread_self();
    for (int i = 0; i < APOS_MAX_THREADS; ++i) {
        const pthread_t slot = threadLookupList[static_cast<std::size_t>(i)].load();
        if (slot != pthread_t{} && !threadEnded[static_cast<std::size_t>(i)].load() &&
            pthread_equal(slot, self)) {
            return i;
        }
    }
    apos_print_text("ERROR - APOS failed to Get_My_Thread_ID\n");
    return 0;
}

std::uint64_t Address_Space_Left() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return UINT64_MAX;
    }
    const auto most = static_cast<std::uint64_t>(limit.rlim_cur);
    // The first field of statm: the pages mapped, as the limit counts them.
    std::array<char, 64> line{};
    std::uint64_t pages = 0;
    if (!read_file(STATM_PATH, line.data(), line.size()) ||
        !Parse_Decimal(line.data(), &pages, "\n ")) {
        return most / 2;
    }
    const std::uint64_t inUse = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    return inUse >= most ? 0 : most - inUse;
}

std::uint64_t Cgroup_Memory_Left(const char *Cgroup_File, const char *Cgroup_Root,
                                 const char *Mountinfo_File) {
    std::array<char, 4096> membership{};
    if (!read_file(Cgroup_File, membership.data(), membership.size())) {
        return UINT64_MAX;
    }
    std::uint64_t left = UINT64_MAX;
    const char *line = find_membership(membership.data(), "");
    if (line != nullptr) {
        left =
            std::min(left, least_left_below(Cgroup_Root, "", line, "memory.max", "memory.current"));
    }
    line = find_membership(membership.data(), "memory");
    std::array<char, MOUNT_PATH_MAX> mountPoint{};
    std::array<char, MOUNT_PATH_MAX> mountRoot{};
    if (line != nullptr && find_v1_memory_mount(Mountinfo_File, mountPoint.data(), mountRoot.data(),
                                                mountPoint.size())) {
        left = std::min(left, least_left_below(mountPoint.data(), mountRoot.data(), line,
                                               "memory.limit_in_bytes", "memory.usage_in_bytes"));
    }
    return left;
}

void Suspend_Self() {
    apos_print_not_implemented_line();
}
void Raise_Application_Error(int, unsigned char *, RAE_Status_Type *) {
    apos_print_not_implemented_line();
}
void Log_Error(unsigned char *, LE_Status_Type *) {
    apos_print_not_implemented_line();
}
void Create_Mutex(Queuing_Discipline_Type, int *, Create_Mutex_Status_Type *) {
    apos_print_not_implemented_line();
}
void Delete_Mutex(int, Delete_Mutex_Status_Type *) {
    apos_print_not_implemented_line();
}
void Lock_Mutex(int, Time_Type *, Lock_Mutex_Status_Type *) {
    apos_print_not_implemented_line();
}
void Unlock_Mutex(int, Unlock_Mutex_Status_Type *) {
    apos_print_not_implemented_line();
}
void Ada_Destroy_Thread(int, Destroy_Thread_Status_Type *) {
    apos_print_not_implemented_line();
}
void Destroy_Thread(int, Destroy_Thread_Status_Type *) {
    apos_print_not_implemented_line();
}
void Yield_Thread() {
    apos_print_not_implemented_line();
}
void Join_Thread(int, int *, Join_Thread_Status_Type *) {
    apos_print_not_implemented_line();
}
void Get_Scheduling_Parameters(int, Sched_Policy_Type *, unsigned char *,
                               Get_Scheduling_Parameters_Status_Type *) {
    apos_print_not_implemented_line();
}
void Set_Scheduling_Parameters(int, Sched_Policy_Type, unsigned char,
                               Set_Scheduling_Parameters_Status_Type *) {
    apos_print_not_implemented_line();
}
void Set_Scheduling_Priority(int, unsigned char, Set_Scheduling_Priority_Status_Type *) {
    apos_print_not_implemented_line();
}
int Ada_Get_My_Thread_ID() {
    apos_print_not_implemented_line();
    return 0;
}
