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

void* compute_pi(void* arg) {
    sample_points(worker_id_of(arg), points_per_thread, [] {
        VORNEK_TRACE_ENTER();
        pthread_mutex_lock(&lock);
        VORNEK_TRACE_HELD(total_hits);
        total_hits = total_hits + 1;
        pthread_mutex_unlock(&lock);
    });
    return nullptr;
}

int main(int argc, char** argv) {
    return run_estimator(argc, argv, "pthreads_vornek_adaptive");
}
