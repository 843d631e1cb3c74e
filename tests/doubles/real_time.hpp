// Whether this process may create SCHED_FIFO threads at all: a normal user without
// CAP_SYS_NICE and with RLIMIT_RTPRIO 0 may not, and the platform's threads then start with
// default scheduling after "ERROR 1 - pthread_create".
#pragma once

#include <pthread.h>
#include <sched.h>

inline bool real_time_permitted() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_attr_setschedparam(&attr, &param);
    pthread_t thread{};
    const int rc = pthread_create(
        &thread, &attr, [](void *) -> void * { return nullptr; }, nullptr);
    pthread_attr_destroy(&attr);
    if (rc == 0) {
        pthread_join(thread, nullptr);
    }
    return rc == 0;
}
