// Guards the hit counter with glibc's adaptive mutex taken around every increment: a waiter
// spins a bounded while on a held lock before it sleeps as a plain mutex's waiter does.
#include <pthread.h>

#include "pthreads/thread_driver.hpp"

alignas(cache_line_size) static pthread_mutex_t lock;

int critical_setup() {
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err != 0) {
        return err;
    }
    err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    if (err == 0) {
        err = pthread_mutex_init(&lock, &attr);
    }
    const int attr_err = pthread_mutexattr_destroy(&attr);
    if (err == 0 && attr_err != 0) {
        pthread_mutex_destroy(&lock);
        err = attr_err;
    }
    return err;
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
