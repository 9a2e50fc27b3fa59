// Guards the hit counter with a POSIX spin lock taken around every increment: a waiter never
// sleeps, it keeps its CPU and retries until the holder lets go.
#include <pthread.h>

#include "pthreads/thread_driver.hpp"

alignas(cache_line_size) static pthread_spinlock_t spin;

int critical_setup() {
    return pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE);
}

int critical_teardown() {
    return pthread_spin_destroy(&spin);
}

static inline void critical_enter(int) {
    pthread_spin_lock(&spin);
}

static inline void critical_leave(int) {
    pthread_spin_unlock(&spin);
}

// The driver's worker routine around this guard.
#include "pthreads/thread_driver_worker.hpp"
