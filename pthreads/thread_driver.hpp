#pragma once

#include <cstdint>

#include "core/estimator_core.hpp"

// Shared by the workers of a POSIX-threads estimator. Written by the driver before the first
// worker starts, read-only afterwards.
extern int points_per_thread;
// Written only inside the program's critical section, read by the driver after the last join.
extern int total_hits;

// Each program supplies its critical section and the worker routine that uses it. The set-up
// and tear-down return 0 or an error number.
int critical_setup();
int critical_teardown();
void* compute_pi(void* arg);

// The whole run: reads the arguments, starts the workers numbered 1 to the thread count, joins
// them in creation order and prints the report. Returns main's result: 0 after a report, -1
// after the usage text or a refused argument, 1 when the system fails the run or the report
// cannot be written.
int run_estimator(int argc, char** argv, const char* program);

// The worker number travels by value in the thread argument.
inline int worker_id_of(void* arg) {
    return static_cast<int>(reinterpret_cast<intptr_t>(arg));
}
