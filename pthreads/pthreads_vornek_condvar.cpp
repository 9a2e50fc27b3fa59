// Guards the hit counter with a hand-made critical section: an occupied flag guarded by a mutex,
// and a condition variable on which the workers that find it taken sleep. The increment itself
// runs with the mutex released.
#include <pthread.h>

#include "pthreads/thread_driver.hpp"

// The flag on the mutex's cache line, which every access to the flag holds anyway, and the
// condition variable on a line of its own: on the line of the condition variable's first half,
// which every waiter writes, the flag made the program 1.04 to 1.06 times slower
// (bench/results/pair_condvar.txt). GCC lays statics out in the reverse order of their
// definitions.
alignas(cache_line_size) static pthread_cond_t critical_cv;
static int critical_occupied = 0;  // guarded by critical_mtx
alignas(cache_line_size) static pthread_mutex_t critical_mtx;

int critical_setup() {
    int err = pthread_mutex_init(&critical_mtx, nullptr);
    if (err != 0) {
        return err;
    }
    err = pthread_cond_init(&critical_cv, nullptr);
    if (err != 0) {
        pthread_mutex_destroy(&critical_mtx);
    }
    return err;
}

int critical_teardown() {
    const int mtx_err = pthread_mutex_destroy(&critical_mtx);
    const int cv_err = pthread_cond_destroy(&critical_cv);
    return mtx_err != 0 ? mtx_err : cv_err;
}

static inline void critical_enter(int) {
    pthread_mutex_lock(&critical_mtx);
    // A wake-up is only a hint: another worker may have taken the section first, and a wait may
    // return without any signal.
    while (critical_occupied != 0) {
        pthread_cond_wait(&critical_cv, &critical_mtx);
        VORNEK_TRACE_WOKEN(critical_occupied != 0);
    }
    critical_occupied = 1;
    pthread_mutex_unlock(&critical_mtx);
}

static inline void critical_leave(int) {
    pthread_mutex_lock(&critical_mtx);
    critical_occupied = 0;
    // Signalled with the mutex held, so that a worker between its flag test and its wait cannot
    // miss it; one sleeper is enough, since every holder signals again as it leaves.
    pthread_cond_signal(&critical_cv);
    pthread_mutex_unlock(&critical_mtx);
}

// The driver's worker routine around this guard.
#include "pthreads/thread_driver_worker.hpp"
