// Notifications to the service manager that started the process (its readiness and watchdog
// protocol): each is one datagram of "NAME=VALUE" lines, sent to the AF_UNIX datagram socket
// that the environment variable NOTIFY_SOCKET names, a path or, when it starts with '@', an
// abstract address. The service manager's variables (NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID)
// are the platform's contract with it; the program takes no variable of its own.
#pragma once

#include "osl004_apos_types.hpp"

enum Notify_Service_Status_Type : int {
    Notify_Service_OK = 0,
    // No service manager asked for notifications (or its address is unusable): nothing is sent.
    Notify_Service_Not_Supervised = 1,
    // The datagram was not taken: "ERROR %d - sendto NOTIFY_SOCKET\n" with errno.
    Notify_Service_Send_Failed = 2,
};

enum Initialise_Service_Notification_Status_Type : int {
    Initialise_Service_Notification_OK = 0,
    // NOTIFY_SOCKET names a usable address but no socket could be opened (errno says why, for
    // example EMFILE under a tight open-file limit); notifications stay off.
    Initialise_Service_Notification_No_Socket = 1,
};

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, once, and opens the socket. Without
// NOTIFY_SOCKET it does nothing at all: no socket, no line. An address that is neither an
// absolute path nor '@' and a name, or too long for a socket address, prints
// "NOTIFY_SOCKET is not a usable address - no service notification\n" and leaves notifications
// off (status OK: no service manager can be reached there). A socket that cannot be opened is
// Initialise_Service_Notification_No_Socket, with errno as socket() left it and nothing printed:
// the caller decides what that means for the start. Main thread, before any notification.
void Initialise_Service_Notification(Initialise_Service_Notification_Status_Type *Status);

// Sends `State` (for example "READY=1") as one datagram. Never waits: a service manager that
// is not reading costs the datagram (Notify_Service_Send_Failed, errno EAGAIN).
void Notify_Service_Manager(const char *State, Notify_Service_Status_Type *Status);

// The watchdog interval the service manager asks of this process: WATCHDOG_USEC, when it is a
// positive number of microseconds, notifications are on and WATCHDOG_PID is absent or names
// this process; else zero, and the process sends no watchdog notification.
void Get_Service_Watchdog_Interval(Time_Type *Interval);
