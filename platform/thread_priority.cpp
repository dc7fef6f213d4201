/*
 * Lowers the calling thread to idle scheduling; true when the system accepts.
 */
#include "platform/thread_priority.h"

#include <pthread.h>
#include <sched.h>

bool RunWhenIdle() {
    sched_param param{};
    param.sched_priority = 0;
    return pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) == 0;
}
