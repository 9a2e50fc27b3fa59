// A reference for the suite's programs: the same workers and points, each worker counting
// its hits privately and adding them to the counter once at the end. The floor of the work
// itself, with no shared traffic per hit.
#include "pthreads/thread_driver.hpp"

int critical_setup() {
    return 0;
}

int critical_teardown() {
    return 0;
}

void* compute_pi(void* arg) {
    int hits = 0;
    sample_points(worker_id_of(arg), points_per_thread, [&hits] { ++hits; });
    __atomic_fetch_add(&total_hits, hits, __ATOMIC_RELAXED);
    return nullptr;
}
