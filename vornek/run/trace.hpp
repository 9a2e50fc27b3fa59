#pragma once

// Reading what a traced twin wrote (trace.cpp), and the figures made from it (why.cpp).
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/trace_format.hpp"
#include "vornek/vornek.hpp"

// A sampled take of the counter: the value it was taken at, when (ns from the start of the
// run), and the step's kind.
struct take_point {
    long long value;
    long long ns;
    trace_take_kind kind;
};

// One worker's records: its figures, and its timeline.
struct worker_trace : trace_worker_figures {
    int worker_id = 0;
    // Its ledger, where the trace has one (a stopped run's has none), and its owner changes by
    // the CPU it took the counter on, a CPU unknown as -1.
    bool has_ledger = false;
    trace_ledger_figures ledger;
    std::vector<std::pair<int, long long>> take_cpus;
    long long stride = 1;              // hits between two marks
    std::vector<long long> marks_ns;  // the time of every stride-th hit
    // Its hit steps by kind, and its sampled takes of the counter, where the trace has them (a
    // stopped run's has none).
    bool has_counter = false;
    trace_counter_figures counter;
    long long take_stride = 0;
    std::vector<take_point> sampled;
};

struct trace_data {
    long long run_ns = 0;
    int threads = 0;  // the workers the run started with
    // Stopped before its end: the workers' figures are of the hits they had done by then, and a
    // worker that had not begun has no record.
    bool stopped = false;
    std::vector<worker_trace> workers;  // by worker number
    std::vector<long long> waits;       // the wait histogram of every worker together
    // Every worker's counter and takes records were there and agree: the counter's timeline,
    // every sampled take by value (those of the largest stride), in order.
    bool has_timeline = false;
    bool unordered = false;  // the takes were timed after an atomic add: not ordered by time
    long long take_stride = 0;
    std::vector<take_point> sampled;
};

// A later take of the counter may be timed this much before an earlier one by another CPU's
// counter read (the reads are not ordered with the guard's own instructions), and no more.
inline constexpr long long take_order_slack_ns = 1000;

// A worker's ledger parts must add up to its share within this share of it, or this many ns.
inline constexpr double ledger_tolerance = 0.05;
inline constexpr double ledger_slack_ns = 20000;

// Reads the trace from `fd` and checks it against the run: one record of each kind for each of
// its workers, numbered from `first_worker`, every figure within the run's own bounds, and each
// worker's hits those of its recount, `worker_hits[w]` for worker w (of a stopped run: at most
// those). Returns "" or what is wrong with it.
std::string read_trace(int fd, int first_worker, int threads, const std::vector<int>& worker_hits,
                       trace_data* trace);
// The same of a trace's text.
std::string read_trace_text(const std::string& text, int first_worker, int threads,
                            const std::vector<int>& worker_hits, trace_data* trace);

// The figures of a checked trace of row `p`, whose run made `hits`.

why_figures why_of(const trace_data& trace, const program_entry& p, int hits);

// The workers' ledger of a checked trace whose run made `hits` (ledger.cpp).
void worker_ledger(const trace_data& trace, double hits, why_figures* f);

// The timed steps' owner changes by (giver's CPU, taker's CPU), -1 for a CPU unknown
// (ledger.cpp).
std::vector<std::pair<std::pair<int, int>, double>> handoff_pairs_of(const trace_data& trace);

// The counter's timeline of a checked trace (timeline.cpp): its kinds of take, their intervals
// and shares. `exclusive`: the guard has a section, whose hold opens each interval.
void counter_timeline(const trace_data& trace, bool exclusive, why_figures* f);

// Writes DIR/timeline-ROW.dat: each worker's hits per millisecond over the run, for gnuplot.
std::string write_timeline(const trace_data& trace, const program_entry& p, const settings& s,
                           double wall_s);

// Whether a count of owner changes lies beyond chance from the count expected, given the
// binomial variance of that count: beyond three standard errors, and half a step for a count
// of whole steps.
inline bool beyond_chance(double excess, double variance) {
    return excess > 3 * std::sqrt(variance) + 0.5 || -excess > 3 * std::sqrt(variance) + 0.5;
}
