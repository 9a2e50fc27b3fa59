#pragma once

// The tracer behind the hooks of core/trace.hpp, compiled into the traced twins only. It measures
// the guard's mechanism from inside the guard: who owned the counter at each hit and how each
// took it (the same worker again, or a handoff to a worker that waited on a CPU or slept), when
// the counter was taken on a sample of its values (its timeline), how long a sample of hit steps
// waited to enter, when each worker ran, each worker's hits over time, and its ledger: how its
// share of the points divides into waiting to enter and what follows.
// Its memory is fixed per worker. At the end of the run it writes one text record per worker to
// the file named by VORNEK_TRACE_FILE (standard error without it). Told to stop by SIGUSR1, it
// writes the same records as they stand, marked as stopped, and ends the process.
//
// With VORNEK_TRACE_DELAY_FILE set, a second sample of hit steps, one in trace_sample_every
// halfway between the timed ones, is timed the same way after a clock_gettime call given to it
// on purpose, and its figures are written to that file: the delay a probe would add, measured
// against the steps that had none.
//
// Its jobs, each a header: the clocks (trace_clock.hpp), the worker's record
// (trace_worker.hpp), the counter's timeline sample (trace_sample.hpp), the hooks' work at each
// hit step (trace_hooks.hpp), the run's two ends (trace_run.hpp) and the stop (trace_stop.hpp).
#include "core/trace_clock.hpp"
#include "core/trace_hooks.hpp"
#include "core/trace_run.hpp"
#include "core/trace_sample.hpp"
#include "core/trace_stop.hpp"
#include "core/trace_worker.hpp"

#define VORNEK_TRACE_RUN_BEGIN() vornek_trace::run_begin()
#define VORNEK_TRACE_RUN_END() vornek_trace::run_end()
#define VORNEK_TRACE_WORKER_BEGIN(worker_id) vornek_trace::worker_begin(worker_id)
#define VORNEK_TRACE_WORKER_END() vornek_trace::worker_end()
#define VORNEK_TRACE_POINT(inside) vornek_trace::point(inside)
#define VORNEK_TRACE_ENTER() vornek_trace::enter()
#define VORNEK_TRACE_HELD(counter) vornek_trace::held(counter)
#define VORNEK_TRACE_ACQUIRED(counter) vornek_trace::acquired(counter)
#define VORNEK_TRACE_LEAVING() vornek_trace::leaving()
#define VORNEK_TRACE_LEFT() vornek_trace::left()
#define VORNEK_TRACE_WOKEN(still_taken) vornek_trace::woken(still_taken)
