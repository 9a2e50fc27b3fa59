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
    return run_estimator(argc, argv, "pthreads_vornek_locking");
}
