#pragma once

#include <cstdint>

#include "core/estimator_core.hpp"

// Shared by the workers of a POSIX-threads estimator. Written by the driver before the first
// worker starts, read-only afterwards.
extern int points_per_thread;
// Written only inside the program's critical section, read by the driver after the last join.
extern int total_hits;

// Each program supplies its critical section's set-up and tear-down, which return 0 or an error
// number, and the worker routine: a guard's from thread_driver_worker.hpp, a floor's its own.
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

// Tells the CPU that this is a spin-wait loop, where it has such a hint: for guards that spin.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Every program's main, under the name the build gives it. The path twin's instead runs one
// thread through guarded_hit, the hit step's guard and increment, which every program with a
// guard entered per hit defines (core/path_driver.hpp).
#if defined(VORNEK_PROGRAM) && defined(VORNEK_PATH)
#include "core/path_driver.hpp"
static inline void guarded_hit(int worker);
int main(int argc, char** argv) {
    return run_path(
        argc, argv, VORNEK_PROGRAM, [] { return critical_setup(); },
        [] { return critical_teardown(); }, [] { guarded_hit(1); }, [] { return total_hits; });
}
#elif defined(VORNEK_PROGRAM)
int main(int argc, char** argv) {
    return run_estimator(argc, argv, VORNEK_PROGRAM);
}
#endif
