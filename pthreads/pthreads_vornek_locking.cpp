// Guards the hit counter with one mutex taken around every increment.
#include <pthread.h>

#include "pthreads/thread_driver.hpp"

alignas(cache_line_size) static pthread_mutex_t lock;

int critical_setup() {
    return pthread_mutex_init(&lock, nullptr);
}

int critical_teardown() {
    return pthread_mutex_destroy(&lock);
}

static inline void critical_enter(int) {
    pthread_mutex_lock(&lock);
}

static inline void critical_leave(int) {
    pthread_mutex_unlock(&lock);
}

// The driver's worker routine around this guard.
#include "pthreads/thread_driver_worker.hpp"
