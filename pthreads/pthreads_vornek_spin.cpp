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

void* compute_pi(void* arg) {
    sample_points(worker_id_of(arg), points_per_thread, [] {
        VORNEK_TRACE_ENTER();
        pthread_spin_lock(&spin);
        VORNEK_TRACE_HELD(total_hits);
        total_hits = total_hits + 1;
        pthread_spin_unlock(&spin);
    });
    return nullptr;
}

int main(int argc, char** argv) {
    return run_estimator(argc, argv, "pthreads_vornek_spin");
}
