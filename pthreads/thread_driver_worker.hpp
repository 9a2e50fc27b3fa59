#pragma once

// The worker routine of every POSIX-threads guard. A guard's file defines its guard and nothing
// else: critical_setup and critical_teardown (thread_driver.hpp), and critical_enter and
// critical_leave, which take and release it for the worker numbered `worker` (from 1; for a
// guard that keeps something per worker). It includes this last, and the routine puts the guard
// around the increment of the shared counter, with the tracer's hooks: no guard can leave out a
// hook, and the guard is inlined into the sampling loop. Included last, the routine's code also
// follows the guard's set-up and tear-down, where it always lay: 32 bytes lower, the same code
// made the ticket lock 1.10 to 1.19 times slower (bench/results/driver_pairs.txt).
#include "pthreads/thread_driver.hpp"

// The hit step but for the tracer's entry hook: the path twin runs it alone.
static inline void guarded_hit(int worker) {
    critical_enter(worker);
    VORNEK_TRACE_HELD(total_hits);
    VORNEK_SECTION_WAIT();
    total_hits = total_hits + 1;
    VORNEK_TRACE_LEAVING();
    critical_leave(worker);
    VORNEK_TRACE_LEFT();
}

void* compute_pi(void* arg) {
    const int worker = worker_id_of(arg);
    sample_points(worker, points_per_thread, [worker] {
        VORNEK_TRACE_ENTER();
        guarded_hit(worker);
    });
    return nullptr;
}
