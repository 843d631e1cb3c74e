/*
 * Runs one module instance: messages handed in by other code go through a queue to a dedicated
 * thread, which calls the module's entry points and moves the lifecycle state on. Queue_Message
 * stores an entry and, if it is activating, posts a counting semaphore; ProcessQueue waits on that
 * semaphore, then receives up to and including the next activating entry. Initialise must come
 * first: it creates the queue and semaphores, opens the PINFO file and queues INITIALIZE, whose
 * handling queues START. After a fatal error, Reinitialise makes the next queue thread drop the
 * backlog. File reads and seeks share one stream and one tracked position.
 */
#include "Drovane_Drovane_main_Instance_Controller.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bounded_format.hpp"
#include "Drovane_Drovane_main_t_ILI.hpp"
#include "Drovane_main.hpp"
#include "ECOA_Platform.hpp"
#include "ECOA_file_handler.hpp"
#include "message_queue.hpp"
#include "osl004_apos.hpp"
#include "osl004_apos_liveness.hpp"
#include "pdDrovane_ecoaLog.hpp"
#include "posix_apos_send_failures.hpp"

namespace {

constexpr const char *INSTANCE_NAME = "Drovane/Drovane_main_Instance";
// Exactly 15 characters, the longest thread name Linux accepts; with one more, pthread_setname_np
// would fail and leave the old name.
constexpr const char *THREAD_NAME = "Drovane_main_MQ";
constexpr const char *PINFO_PATH = "DeployedPinfo/Drovane/Drovane.dat";
// One slot is enough for start-up, because START is queued only after INITIALIZE has been taken
// out of the queue.
constexpr int QUEUE_LENGTH = 1;
constexpr std::size_t LOG_BUFFER = 255;

// Per-operation bookkeeping beside the real queue: currentSize counts entries announced by
// Increment_FIFO and not yet received, and maxSize is the count at which isQueueFull refuses
// another.
struct fifoSizeType {
    ECOA__uint32 currentSize;
    ECOA__uint32 maxSize;
};
using Drovane_Drovane_main_Instance_FIFO_Queue_Size_List_Type =
    std::array<fifoSizeType, Drovane_Drovane_main_t_ILI_COUNT>;
// One entry per request the module can have outstanding: this module type has no requests.
using Client_Lookup_List_Type = std::array<Client_Lookup_Type, 0>;

// Null until Initialise has created the queue.
Message_Queue_ID_Type Drovane_Drovane_main_Instance__QueueID = nullptr;
// Receive buffer of the queue thread. It holds the payload pointer of the entry being handled
// until release frees it.
ILI_Message queueEntry{};
// Serialises changes to the FIFO counts; readers do without it.
int Drovane_Drovane_main_Instance_FIFOSizeListSemaphore = 0;
// Posted for activating entries only, so an entry that is not activating waits in the queue until
// an activating one follows it.
int Drovane_Drovane_main_Instance_ActivatingQueueCountingSemaphore = 0;
Drovane_Drovane_main_Instance_FIFO_Queue_Size_List_Type
    Drovane_Drovane_main_Instance_FIFOSizeList{};
// With a length of zero, the loops over this list run no iteration.
Client_Lookup_List_Type Drovane_Drovane_main_Instance_Controller_clientLookupList{};

// Read by Queue_Message on any thread, written on the queue thread.
std::atomic<ECOA__uint32> Drovane_Drovane_main_Instance_moduleState{
    ECOA_Platform__module_states_type_IDLE};
// Only the queue thread touches these; a restarted thread is created after Reinitialise wrote them.
ECOA__boolean8 Drovane_Drovane_main_Instance_ModuleDead = ECOA__FALSE;
// Entries still to be dropped after a fatal error; it has a meaning only while ModuleDead is set.
ECOA__int32 Drovane_Drovane_main_Instance_CurrentQueueSize = 0;

Drovane_main__context Drovane_Drovane_main_Instance_context{nullptr};

// Null when the file could not be opened. It stays open across a fatal error, where it is only
// rewound.
std::FILE *Drovane_Drovane_main_Instance_Controller_fp_myPINFOFile = nullptr;
// Offset of the next read. It has to agree with the stream's own position, so whoever moves one
// must move the other.
ECOA__uint32 Drovane_Drovane_main_Instance_Controller_fp_myPINFOFile_CurrentIndex = 0;
// Measured once, when the file is opened, and handed to each seek.
ECOA__uint32 DROVANE_DAT_CURRENT_SIZE = 0;

// The format must contain exactly one %s, which receives the operation's name.
void log_with_operation_name(const char *format, ECOA__int32 messageID) {
    logContainerLevelFormat<LOG_BUFFER>(
        format, Drovane_Drovane_main_t_ILI_Get_ILI_Name(static_cast<ECOA__uint32>(messageID)));
}

// An ID that passes is also a valid index into the FIFO size list, which has the same number of
// entries.
bool is_operation(ECOA__int32 id) {
    return id >= 0 && static_cast<ECOA__uint32>(id) < Drovane_Drovane_main_t_ILI_COUNT;
}

// Relies on the lifecycle operations having the lowest IDs. Another operation numbered among them
// would skip the running and queue-full checks in Queue_Message.
bool is_lifecycle(ECOA__int32 id) {
    return id >= 0 && static_cast<ECOA__uint32>(id) < Drovane_Drovane_main_t_ILI_LIFECYCLE_COUNT;
}

// isQueueFull reads the counters without the semaphore, so every access is atomic.
ECOA__uint32 load_count(ECOA__uint32 &count) {
    // Relaxed order is enough, since only the number itself is used and no other data is published
    // with it. The parameter is not const because this atomic_ref needs a modifiable object, even
    // for a load.
    return std::atomic_ref<ECOA__uint32>(count).load(std::memory_order_relaxed);
}

// Frees the payload, which must therefore come from malloc, and clears the pointer so that a
// second call on the same entry does nothing.
void release(ILI_Message *entry) {
    if (entry->messageDataPointer != nullptr) {
        std::free(entry->messageDataPointer);
        entry->messageDataPointer = nullptr;
    }
}

// The reason arrives by value, so the caller's errno is already saved when close may overwrite it.
std::FILE *refuse(int fd, int reason, int &error) {
    error = reason;
    close(fd);
    return nullptr;
}

// Opened without blocking and kept only if it is a regular file: a FIFO or a device at the path
// would otherwise hold start-up in open() or in a read, with port 60000 already bound. On a
// failure `error` holds the system's reason, or 0 for a file that is not a regular one.
std::FILE *open_regular_file(const char *path, int &error) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    struct stat status {};
    // Checks the open descriptor rather than the path, so the file examined is the one that will
    // be read, even if the path is replaced meanwhile.
    if (fstat(fd, &status) != 0) {
        return refuse(fd, errno, error);
    }
    if (!S_ISREG(status.st_mode)) {
        return refuse(fd, 0, error);
    }
    // Non-blocking mode was wanted only for the open; the other status flags are kept as they
    // were.
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        return refuse(fd, errno, error);
    }
    // On success the stream owns the descriptor and fclose would close it too. On failure the
    // descriptor is still ours, so refuse closes it.
    std::FILE *f = fdopen(fd, "rb");
    if (f == nullptr) {
        return refuse(fd, errno, error);
    }
    return f;
}

// The path is relative: which file that was depends on the working directory, which the log
// line does not say (its text is fixed). Standard error gets the whole story in one line, never
// waiting on its reader.
void report_pinfo_open_failure(int error) {
    std::array<char, PATH_MAX> folder{};
    // If the folder cannot be determined, the reason takes its place in the line, so the report is
    // still written.
    if (getcwd(folder.data(), folder.size()) == nullptr) {
        std::snprintf(folder.data(), folder.size(), "? (%s)", std::strerror(errno));
    }
    std::array<char, PATH_MAX + 256> line{};
    const int n = std::snprintf(line.data(), line.size(),
                                "pdDrovane: cannot open the PINFO file %s from the working "
                                "directory %s: %s\n",
                                PINFO_PATH, folder.data(),
                                error != 0 ? std::strerror(error) : "not a regular file");
    const std::size_t length = Bounded_Length(n, line.size());
    if (length == 0) {
        return;
    }
    // A line cut short still ends its line.
    if (length < static_cast<std::size_t>(n)) {
        // Replaces the last character kept instead of adding one, so the length stays within the
        // buffer.
        line[length - 1] = '\n';
    }
    apos_send_failures::Write_Error_Line(line.data(), length);
}

// A missing file does not stop start-up: the failure is reported, the stream stays null and the
// module still runs.
void open_pinfo_file() {
    int error = 0;
    std::FILE *f = open_regular_file(PINFO_PATH, error);
    if (f == nullptr) {
        logContainerLevelFormat<LOG_BUFFER>("FAILED TO OPEN PINFO FILE: %s\n", PINFO_PATH);
        report_pinfo_open_failure(error);
        return;
    }
    Drovane_Drovane_main_Instance_Controller_fp_myPINFOFile = f;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long end = std::ftell(f);
        // ftell gives -1 on failure, which would become 4294967295 as an unsigned size; anything
        // not positive is stored as 0.
        DROVANE_DAT_CURRENT_SIZE = end > 0 ? static_cast<ECOA__uint32>(end) : 0;
    }
    // Back to the start, to match the tracked position of 0 after the move to the end.
    std::fseek(f, 0, SEEK_SET);
}

// The entry point runs before the state changes, so while START is still being handled the module
// does not yet count as RUNNING and ordinary operations are refused. An ID without a case is
// ignored; the caller releases its payload either way.
void dispatch(ILI_Message &entry) {
    Drovane_main__context *context = &Drovane_Drovane_main_Instance_context;
    switch (entry.messageID) {
    case Drovane_Drovane_main_t_ILI_INITIALIZE:
        Drovane_main__INITIALIZE__received(context);
        Drovane_Drovane_main_Instance_Controller__Update_Lifecycle_State(
            ECOA_Platform__module_states_type_READY);
        // Called on the queue thread itself. INITIALIZE was copied out of the queue before
        // dispatch, so its slot is free again, and the send refuses rather than waits if another
        // entry has taken it.
        Drovane_Drovane_main_Instance_Controller__START_received();
        break;
    case Drovane_Drovane_main_t_ILI_START:
        Drovane_main__START__received(context);
        Drovane_Drovane_main_Instance_Controller__Update_Lifecycle_State(
            ECOA_Platform__module_states_type_RUNNING);
        break;
    case Drovane_Drovane_main_t_ILI_STOP:
        Drovane_main__STOP__received(context);
        Drovane_Drovane_main_Instance_Controller__Update_Lifecycle_State(
            ECOA_Platform__module_states_type_READY);
        break;
    case Drovane_Drovane_main_t_ILI_SHUTDOWN:
        Drovane_main__SHUTDOWN__received(context);
        Drovane_Drovane_main_Instance_Controller__Update_Lifecycle_State(
            ECOA_Platform__module_states_type_IDLE);
        break;
    default:
        break;
    }
}

// The entry may live on the stack because the queue copies its bytes. It is marked activating so
// that the queue thread wakes for it.
void queue_lifecycle(ECOA__int32 id) {
    ILI_Message entry{};
    entry.messageID = id;
    entry.messageDataPointer = nullptr;
    Drovane_Drovane_main_Instance_Controller__Queue_Message(&entry, ECOA__TRUE);
}

} // namespace

// The order matters: the semaphores must exist before INITIALIZE is queued, since queueing uses
// both, and the PINFO file is opened before any entry point can ask for it. Only a missing queue
// makes this return false; a failed semaphore or file is logged and start-up goes on.
bool Drovane_Drovane_main_Instance_Controller__Initialise() {
    // Threads created from here on inherit the name, the queue thread among them.
    pthread_setname_np(pthread_self(), THREAD_NAME);

    Create_Message_Queue_Status_Type cmqStatus = Create_Message_Queue_Failed;
    Create_Message_Queue(QUEUE_LENGTH, static_cast<int>(sizeof(ILI_Message)),
                         &Drovane_Drovane_main_Instance__QueueID, &cmqStatus);
    // Every entry, INITIALIZE first, goes through the queue: without it there is no module.
    if (cmqStatus != Create_Message_Queue_OK) {
        return false;
    }

    for (auto &entry : Drovane_Drovane_main_Instance_Controller_clientLookupList) {
        entry.ID = Client_Lookup_FREE;
        entry.clientInfo = Client_Info_Type{};
    }
    for (auto &fifo : Drovane_Drovane_main_Instance_FIFOSizeList) {
        fifo.currentSize = 0;
        // At most one waiting entry per operation: a count of 0 lets a message in, a count of 1
        // refuses the next.
        fifo.maxSize = 1;
    }

    Create_Semaphore_Status_Type csStatus{};
    Create_Semaphore(1, 1, Queuing_Discipline_FIFO,
                     &Drovane_Drovane_main_Instance_FIFOSizeListSemaphore, &csStatus);
    if (csStatus != Create_Semaphore_OK) {
        logContainerLevelText(
            "ERROR - creating Drovane_Drovane_main_Instance_FIFOSizeListSemaphore\n");
    }
    Create_Semaphore(0, 1, Queuing_Discipline_FIFO,
                     &Drovane_Drovane_main_Instance_ActivatingQueueCountingSemaphore, &csStatus);
    if (csStatus != Create_Semaphore_OK) {
        logContainerLevelText("ERROR creating Activating Queue Counting Semaphore\n");
    }

    open_pinfo_file();

    Drovane_Drovane_main_Instance_Controller__INITIALIZE_received();
    return true;
}

// Never returns. One semaphore post pays for one batch: with entries A (not activating) and B
// (activating) waiting in that order, the post for B releases the thread, which handles A, then B,
// and waits again.
void *Drovane_Drovane_main_Instance_Controller__ProcessQueue(void *) {
    // A thread started again after a fatal error takes over from one that ended inside an entry
    // point, whose mark would otherwise stay.
    Mark_Work_Done(Liveness_Worker_Module_Queue);
    for (;;) {
        ECOA__boolean8 lastActivating = ECOA__FALSE;
        Time_Type timeout = INFINITE_TIMEOUT;
        Wait_For_Semaphore_Status_Type wfsStatus{};
        Wait_For_Semaphore(Drovane_Drovane_main_Instance_ActivatingQueueCountingSemaphore, &timeout,
                           &wfsStatus);

        while (lastActivating == ECOA__FALSE) {
            Receive_Message_Queue_Status_Type rmqStatus = Receive_Message_Queue_Failed;
            Receive_Message_Queue(Drovane_Drovane_main_Instance__QueueID, &queueEntry,
                                  static_cast<int>(sizeof(ILI_Message)), &rmqStatus);
            if (rmqStatus != Receive_Message_Queue_OK) {
                // Tries again without clearing the debt: the batch ends only when an activating
                // entry has really been received.
                continue;
            }
            // The mark covers only the handling of an entry, not the time spent blocked waiting
            // for one.
            Mark_Work_Started(Liveness_Worker_Module_Queue);
            lastActivating = queueEntry.isActivating;
            // Done before dispatch, so the same operation can be queued again while its entry
            // point is still running. Dropped entries are counted down here too.
            Drovane_Drovane_main_Instance_Controller__Decrement_FIFO(queueEntry.messageID);

            // Drops the backlog left by a fatal error. With one entry stored at that moment, the
            // first receive lowers the count from 1 to 0 and is not dispatched; the second finds
            // 0, clears the mark and is dispatched normally.
            if (Drovane_Drovane_main_Instance_ModuleDead != ECOA__FALSE) {
                if (Drovane_Drovane_main_Instance_CurrentQueueSize == 0) {
                    Drovane_Drovane_main_Instance_ModuleDead = ECOA__FALSE;
                } else {
                    --Drovane_Drovane_main_Instance_CurrentQueueSize;
                }
            }
            if (Drovane_Drovane_main_Instance_ModuleDead == ECOA__FALSE) {
                dispatch(queueEntry);
            }
            release(&queueEntry);
            Mark_Work_Done(Liveness_Worker_Module_Queue);
        }
    }
}

// Takes over the payload. A refused message has it freed here and its pointer cleared; for a
// queued one the queue thread frees it after dispatch. In neither case may the caller free or use
// it afterwards.
ECOA__return_status
Drovane_Drovane_main_Instance_Controller__Queue_Message(ILI_Message *iliMessage,
                                                        ECOA__boolean8 isActivating) {
    iliMessage->isActivating = isActivating;
    const ECOA__int32 id = iliMessage->messageID;

    if (!is_operation(id)) {
        logContainerLevelText("ERROR - Failed to queue message in "
                              "Drovane_Drovane_main_Instance_Controller__Queue_Message\n");
        release(iliMessage);
        return ECOA__return_status_NOT_QUEUED;
    }

    Send_Message_Queue_Status_Type smqStatus = Send_Message_Queue_Failed;
    Post_Semaphore_Status_Type psStatus{};
    if (is_lifecycle(id)) {
        // Accepted in every state and never refused: an entry that does not fit is lost, and the
        // posted count makes the queue thread wait in its next receive.
        Drovane_Drovane_main_Instance_Controller__Increment_FIFO(id);
        Send_Message_Queue(Drovane_Drovane_main_Instance__QueueID, iliMessage,
                           static_cast<int>(sizeof(ILI_Message)), &smqStatus);
        Post_Semaphore(Drovane_Drovane_main_Instance_ActivatingQueueCountingSemaphore, &psStatus);
        return ECOA__return_status_OK;
    }

    if (Drovane_Drovane_main_Instance_moduleState.load(std::memory_order_relaxed) !=
        ECOA_Platform__module_states_type_RUNNING) {
        log_with_operation_name("%s in Drovane Drovane_main_Instance not queued as not running\n",
                                id);
    } else if (Drovane_Drovane_main_Instance_Controller_isQueueFull(
                   static_cast<ECOA__uint32>(id)) != ECOA__FALSE) {
        log_with_operation_name("Queue Full for %s in Drovane Drovane_main_Instance\n", id);
    } else {
        // Counted before the send, because the queue thread may receive the entry at once. Were
        // its decrement to come first, the count would wrap from 0 to 4294967295 and the operation
        // would look full until the increment arrived.
        Drovane_Drovane_main_Instance_Controller__Increment_FIFO(id);
        Send_Message_Queue(Drovane_Drovane_main_Instance__QueueID, iliMessage,
                           static_cast<int>(sizeof(ILI_Message)), &smqStatus);
        if (smqStatus == Send_Message_Queue_OK) {
            if (isActivating != ECOA__FALSE) {
                Post_Semaphore(Drovane_Drovane_main_Instance_ActivatingQueueCountingSemaphore,
                               &psStatus);
            }
            return ECOA__return_status_OK;
        }
        // Nothing was queued: neither the count nor a wake-up of the queue thread may stay.
        Drovane_Drovane_main_Instance_Controller__Decrement_FIFO(id);
        logContainerLevelText("ERROR - Failed to queue message in "
                              "Drovane_Drovane_main_Instance_Controller__Queue_Message\n");
    }
    release(iliMessage);
    return ECOA__return_status_NOT_QUEUED;
}

void Drovane_Drovane_main_Instance_Controller__INITIALIZE_received() {
    queue_lifecycle(Drovane_Drovane_main_t_ILI_INITIALIZE);
}

void Drovane_Drovane_main_Instance_Controller__START_received() {
    queue_lifecycle(Drovane_Drovane_main_t_ILI_START);
}

// Runs on the failing queue thread, before its replacement is created, and leaves the queue's
// contents in place for that thread to drain.
void Drovane_Drovane_main_Instance_Controller__Reinitialise() {
    // The fatal-error path has already logged IDLE.
    Drovane_Drovane_main_Instance_moduleState.store(ECOA_Platform__module_states_type_IDLE,
                                                    std::memory_order_relaxed);
    Drovane_Drovane_main_Instance_ModuleDead = ECOA__TRUE;
    // Only entries stored at this moment are dropped; later ones are dispatched. The FIFO counts
    // are deliberately not reset, since each dropped entry still lowers its own count when
    // received, and a count already at 0 would wrap.
    Drovane_Drovane_main_Instance_CurrentQueueSize =
        Get_Queue_Size(Drovane_Drovane_main_Instance__QueueID);
    Drovane_Drovane_main_Instance_Controller_fp_myPINFOFile_CurrentIndex = 0;
    // The stream follows the tracked position, else the next read would not start at 0.
    if (Drovane_Drovane_main_Instance_Controller_fp_myPINFOFile != nullptr) {
        std::fseek(Drovane_Drovane_main_Instance_Controller_fp_myPINFOFile, 0, SEEK_SET);
    }
}

void Drovane_Drovane_main_Instance_Controller__Get_Lifecycle_State(ECOA__uint32 *moduleState) {
    *moduleState = Drovane_Drovane_main_Instance_moduleState.load(std::memory_order_relaxed);
}

// Stores the state before logging it, and logs each call even if the state is unchanged.
void Drovane_Drovane_main_Instance_Controller__Update_Lifecycle_State(ECOA__uint32 moduleState) {
    Drovane_Drovane_main_Instance_moduleState.store(moduleState, std::memory_order_relaxed);
    logModuleStateChange(moduleState, INSTANCE_NAME);
}

namespace {
// Adds `delta` (modulo 2^32) to the count of operation ID under the FIFO size list semaphore.
void adjust_fifo(int ID, ECOA__uint32 delta) {
    // An unknown ID is ignored, which also keeps the index below inside the list.
    if (!is_operation(ID)) {
        return;
    }
    Time_Type timeout = INFINITE_TIMEOUT;
    Wait_For_Semaphore_Status_Type wfsStatus{};
    Post_Semaphore_Status_Type psStatus{};
    Wait_For_Semaphore(Drovane_Drovane_main_Instance_FIFOSizeListSemaphore, &timeout, &wfsStatus);
    // Atomic despite the semaphore, because isQueueFull reads the count without taking it.
    std::atomic_ref<ECOA__uint32>(
        Drovane_Drovane_main_Instance_FIFOSizeList[static_cast<std::size_t>(ID)].currentSize)
        .fetch_add(delta, std::memory_order_relaxed);
    Post_Semaphore(Drovane_Drovane_main_Instance_FIFOSizeListSemaphore, &psStatus);
}
} // namespace

void Drovane_Drovane_main_Instance_Controller__Increment_FIFO(int ID) {
    adjust_fifo(ID, 1);
}

void Drovane_Drovane_main_Instance_Controller__Decrement_FIFO(int ID) {
    // Adding 4294967295 modulo 2^32 subtracts one: 1 + 4294967295 gives 0.
    adjust_fifo(ID, static_cast<ECOA__uint32>(-1));
}

// An unknown operation counts as full, so it is refused. The answer is a snapshot that reserves
// nothing; the status of the send decides in the end.
ECOA__boolean8 Drovane_Drovane_main_Instance_Controller_isQueueFull(ECOA__uint32 iliID) {
    if (iliID >= Drovane_Drovane_main_Instance_FIFOSizeList.size()) {
        return ECOA__TRUE;
    }
    fifoSizeType &fifo = Drovane_Drovane_main_Instance_FIFOSizeList[iliID];
    return load_count(fifo.currentSize) >= fifo.maxSize ? ECOA__TRUE : ECOA__FALSE;
}

// A lookup consumes the entry: it is freed for the next request, so the same ID is found once.
// Without a match, *clientInfo stays as it was.
void Drovane_Drovane_main_Instance_Controller__Get_Client_Lookup(ECOA__uint32 ID,
                                                                 Client_Info_Type *clientInfo) {
    for (auto &entry : Drovane_Drovane_main_Instance_Controller_clientLookupList) {
        if (entry.ID == ID) {
            entry.ID = Client_Lookup_FREE;
            *clientInfo = entry.clientInfo;
            return;
        }
    }
}

// Stores into the first free entry, and stores nothing when none is free. localSeqNum must differ
// from Client_Lookup_FREE, or the entry would still look free and be overwritten.
void Drovane_Drovane_main_Instance_Controller__Set_Client_Lookup(Client_Info_Type *clientInfo) {
    for (auto &entry : Drovane_Drovane_main_Instance_Controller_clientLookupList) {
        if (entry.ID == Client_Lookup_FREE) {
            entry.ID = clientInfo->localSeqNum;
            entry.clientInfo = *clientInfo;
            return;
        }
    }
}

// The position is passed by address so that the read can advance it, and successive reads continue
// where the last one ended.
ECOA__return_status Drovane_Drovane_main_Instance_Controller__read_myPINFOFile(
    ECOA__byte *memory_address, ECOA__uint32 in_size, ECOA__uint32 *out_size) {
    return ECOA_read_file(Drovane_Drovane_main_Instance_Controller_fp_myPINFOFile, memory_address,
                          in_size, out_size,
                          &Drovane_Drovane_main_Instance_Controller_fp_myPINFOFile_CurrentIndex);
}

ECOA__return_status Drovane_Drovane_main_Instance_Controller__seek_myPINFOFile(
    ECOA__int32 offset, ECOA__seek_whence_type whence, ECOA__uint32 *new_position) {
    // The position is copied out after the call whatever the status, so a failed seek still tells
    // the caller where the file stands.
    const ECOA__return_status status =
        ECOA_seek_file(Drovane_Drovane_main_Instance_Controller_fp_myPINFOFile, offset, whence,
                       &Drovane_Drovane_main_Instance_Controller_fp_myPINFOFile_CurrentIndex,
                       &DROVANE_DAT_CURRENT_SIZE);
    *new_position = Drovane_Drovane_main_Instance_Controller_fp_myPINFOFile_CurrentIndex;
    return status;
}
