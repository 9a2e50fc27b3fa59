#pragma once

// Reading what a traced twin wrote, and the figures made from it.
#include <cmath>
#include <string>
#include <vector>

#include "vornek/vornek.hpp"

struct worker_trace {
    int worker_id = 0;
    long long begin_ns = 0;  // from the start of the run
    long long end_ns = 0;
    long long hits = 0;
    long long takes = 0;  // hits at which it took the counter from another worker
    long long samples = 0;
    long long sampled_takes = 0;  // of the timed hit steps, those at which it took the counter
    long long waited = 0;
    long long wait_max_ns = 0;
    long long futile = 0;
    long long wakeups = 0;  // returns from the condition variable's wait, futile ones included
    long long run_ns = -1;  // on a CPU during its share; -1 when the kernel did not say
    long long queue_ns = -1;  // runnable but waiting for a CPU during its share
    long long stride = 1;              // hits between two marks
    std::vector<long long> marks_ns;  // the time of every stride-th hit
};

struct trace_data {
    long long run_ns = 0;
    int threads = 0;  // the workers the run started with
    // Stopped before its end: the workers' figures are of the hits they had done by then, and a
    // worker that had not begun has no record.
    bool stopped = false;
    std::vector<worker_trace> workers;  // by worker number
    std::vector<long long> waits;       // the wait histogram of every worker together
};

// Reads the trace from `fd` and checks it against the run: one record of each kind for each of
// its workers, numbered from `first_worker`, every figure within the run's own bounds, and each
// worker's hits those of its recount, `worker_hits[w]` for worker w (of a stopped run: at most
// those). Returns "" or what is wrong with it.
std::string read_trace(int fd, int first_worker, int threads, const std::vector<int>& worker_hits,
                       trace_data* trace);

why_figures why_of(const trace_data& trace, const program_entry& p, int hits);

// Writes DIR/timeline-ROW.dat: each worker's hits per millisecond over the run, for gnuplot.
std::string write_timeline(const trace_data& trace, const program_entry& p, const settings& s,
                           double wall_s);

// Whether a count of owner changes lies beyond chance from the count expected, given the
// binomial variance of that count: beyond three standard errors, and half a step for a count
// of whole steps.
inline bool beyond_chance(double excess, double variance) {
    return excess > 3 * std::sqrt(variance) + 0.5 || -excess > 3 * std::sqrt(variance) + 0.5;
}
