// A reference for the suite's programs: the same workers and points, with the counter
// bumped by one atomic add per hit. The floor for any guard that updates a shared counter at
// every hit.
#include "pthreads/thread_driver.hpp"

int critical_setup() {
    return 0;
}

int critical_teardown() {
    return 0;
}

// The hit step but for the tracer's entry hook: the path twin runs it alone.
static inline void guarded_hit(int) {
    [[maybe_unused]] const int before = __atomic_fetch_add(&total_hits, 1, __ATOMIC_RELAXED);
    VORNEK_TRACE_ACQUIRED(before);
}

void* compute_pi(void* arg) {
    sample_points(worker_id_of(arg), points_per_thread,
                  [] {
                      VORNEK_TRACE_ENTER();
                      guarded_hit(1);
                  });
    return nullptr;
}
