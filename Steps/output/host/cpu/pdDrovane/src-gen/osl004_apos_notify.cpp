/*
 * Keeps one datagram socket, its destination and the watchdog interval in file-level variables
 * that the three public functions share. Initialisation fills the address first, then opens the
 * socket, then reads the watchdog variables. A descriptor of -1 is the one sign that notifications
 * are off, and both later calls test it. Nothing locks this state, so initialisation has to be
 * complete before another thread sends or asks for the interval.
 */
#include "osl004_apos_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decimal.hpp"
#include "osl004_apos_print.hpp"

namespace {

int notifySocket = -1;
sockaddr_un notifyAddress{};
// Part of the address: for an abstract name the kernel counts each byte up to this length, so the
// size of the whole structure would name another socket.
socklen_t notifyAddressLength = 0;
Time_Type watchdogInterval{0, 0};

// The socket address NOTIFY_SOCKET names: an absolute path (its terminating zero counted), or
// after '@' an abstract name, whose first byte is zero and whose length is exactly its bytes.
bool fill_address(const char *name) {
    const std::size_t length = std::strlen(name);
    notifyAddress.sun_family = AF_UNIX;
    // Strictly less, because the terminating zero needs a byte too.
    if (name[0] == '/' && length < sizeof notifyAddress.sun_path) {
        std::memcpy(notifyAddress.sun_path, name, length + 1);
        notifyAddressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1);
        return true;
    }
    // The zero byte takes the place of '@' and no terminator follows, so a name may fill the
    // array: "@abc" gives four bytes, a zero and "abc".
    if (name[0] == '@' && length > 1 && length <= sizeof notifyAddress.sun_path) {
        notifyAddress.sun_path[0] = '\0';
        std::memcpy(notifyAddress.sun_path + 1, name + 1, length - 1);
        notifyAddressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
        return true;
    }
    return false;
}

void read_watchdog() {
    std::uint64_t usec = 0;
    if (!Parse_Decimal(std::getenv("WATCHDOG_USEC"), &usec) || usec == 0) {
        return;
    }
    // A variable inherited from a supervised parent names that parent, not this process.
    const char *pid = std::getenv("WATCHDOG_PID");
    std::uint64_t owner = 0;
    // An absent WATCHDOG_PID is accepted, but one that does not parse counts as another process's.
    if (pid != nullptr &&
        (!Parse_Decimal(pid, &owner) || owner != static_cast<std::uint64_t>(getpid()))) {
        return;
    }
    const std::uint64_t seconds = usec / 1000000;
    // Capped before the cast, which would wrap a huge value to a short interval.
    watchdogInterval.Seconds = seconds > INFINITE_TIMEOUT.Seconds
                                   ? INFINITE_TIMEOUT.Seconds
                                   : static_cast<std::uint32_t>(seconds);
    // 2500000 microseconds become 2 s and 500000000 ns; the remainder keeps this below one second.
    watchdogInterval.Nanoseconds = static_cast<std::uint32_t>(usec % 1000000) * 1000;
}

} // namespace

void Initialise_Service_Notification(Initialise_Service_Notification_Status_Type *Status) {
    *Status = Initialise_Service_Notification_OK;
    const char *name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr) {
        return;
    }
    if (!fill_address(name)) {
        apos_print_text("NOTIFY_SOCKET is not a usable address - no service notification\n");
        return;
    }
    notifySocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (notifySocket < 0) {
        *Status = Initialise_Service_Notification_No_Socket;
        return;
    }
    read_watchdog();
}

void Notify_Service_Manager(const char *State, Notify_Service_Status_Type *Status) {
    if (notifySocket < 0) {
        *Status = Notify_Service_Not_Supervised;
        return;
    }
    // The heartbeat thread sends these: a service manager that is slow to read must not hold it.
    const ssize_t sent =
        sendto(notifySocket, State, std::strlen(State), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr *>(&notifyAddress), notifyAddressLength);
    if (sent < 0) {
        apos_print_error_line(errno, "sendto NOTIFY_SOCKET");
        *Status = Notify_Service_Send_Failed;
        return;
    }
    *Status = Notify_Service_OK;
}

void Get_Service_Watchdog_Interval(Time_Type *Interval) {
    *Interval = notifySocket < 0 ? Time_Type{0, 0} : watchdogInterval;
}
