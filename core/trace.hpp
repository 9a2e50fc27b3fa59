#pragma once

// Hooks for the traced build of each program. The shipped programs are built without
// VORNEK_TRACE, and every hook is then an empty statement: their code is that of the guard alone.
// The traced build (VORNEK_TRACE defined) measures, from the same guard code, how the counter
// passes between workers and how long each waited for it.
// The count twin (VORNEK_COUNT_OWNERS defined) counts the counter's owner changes and nothing
// else: the yardstick the traced twin's own count is held against.
#ifdef VORNEK_TRACE
#include "core/tracer.hpp"
#elif defined(VORNEK_COUNT_OWNERS)
#include "core/owner_count.hpp"
#else
// The run starts its workers / has joined them all and printed its report.
#define VORNEK_TRACE_RUN_BEGIN() ((void)0)
#define VORNEK_TRACE_RUN_END() ((void)0)
// A worker starts / ends its share of the points (in the sampling loop).
#define VORNEK_TRACE_WORKER_BEGIN(worker_id) ((void)0)
#define VORNEK_TRACE_WORKER_END() ((void)0)
// A worker has drawn a point, a hit when inside is true (in the sampling loop, after the hit
// step). Called at every point, so that a hit step without a branch keeps none.
#define VORNEK_TRACE_POINT(inside) ((void)0)
// The hit step is about to take its guard.
#define VORNEK_TRACE_ENTER() ((void)0)
// Inside an exclusive section, before the increment: the wait is over and this worker owns the
// counter, whose value it is given.
#define VORNEK_TRACE_HELD(counter) ((void)0)
// After an atomic increment, which has no section to own: the wait and the hit step are over,
// and the counter held the value given before the increment. The argument is not evaluated here.
#define VORNEK_TRACE_ACQUIRED(counter) ((void)0)
// Inside the section after the increment, just before the guard is released / after it is.
#define VORNEK_TRACE_LEAVING() ((void)0)
#define VORNEK_TRACE_LEFT() ((void)0)
// A waiter returned from the condition variable's wait, and found the section still taken
// (a futile wake-up) or free. The argument is not evaluated here.
#define VORNEK_TRACE_WOKEN(still_taken) ((void)0)
#endif
