#include "Drovane_Manager.hpp"

#include "Drovane_Drovane_main_Instance_Controller.hpp"
#include "osl004_apos.hpp"

namespace {

constexpr ECOA__uint32 Drovane_main_Instance_MODULE_ID = 0;

// The same attributes at start-up and at every restart.
constexpr Thread_Attr_Type QUEUE_THREAD_ATTR{Sched_FIFO, 50, 2000000};

int Drovane_Drovane_main_Instance_Controller__ProcessQueue_Thread_ID = 0;

bool start_queue_thread() {
    Thread_Attr_Type attr = QUEUE_THREAD_ATTR;
    // Stays a failure when no slot is free, the one case Create_Thread writes no status.
    Create_Thread_Status_Type status = Create_Thread_Max_Number_Threads_Exceeded;
    Create_Thread(&attr, Drovane_Drovane_main_Instance_Controller__ProcessQueue, nullptr,
                  &Drovane_Drovane_main_Instance_Controller__ProcessQueue_Thread_ID, &status);
    return status == Create_Thread_Call_OK;
}

} // namespace

bool Drovane_Manager__Initialise() {
    return Drovane_Drovane_main_Instance_Controller__Initialise();
}

bool Drovane_Manager__Start() {
    return start_queue_thread();
}

void Drovane_Manager__Raise_Fatal_Error(ECOA__uint32 moduleID) {
    Drovane_Drovane_main_Instance_Controller__Reinitialise();
    if (moduleID == Drovane_main_Instance_MODULE_ID) {
        start_queue_thread();
    }
}
