#pragma once

// The explain room: what the traced twin wrote, read and checked (trace.cpp); the figures made
// from it (why.cpp, ledger.cpp, timeline.cpp); a row's figures over its runs (figures.cpp); and
// the account of each row's timeline from the unit costs (account.cpp).
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/trace_format.hpp"
#include "support/fidelity.hpp"
#include "vornek/vornek.hpp"

// Whether a traced run (or a row's median run) has the counter's timeline: its kinds' shares
// may fall below 0, or below -1, so the span's estimate tells.
inline bool has_timeline(const why_figures& w) {
    return w.span_estimate > 0;
}

// The timeline's figures, which add up within one traced run: a row shows them all from its
// median run (by the traced run's time), not each from its own median.
inline constexpr double why_figures::*timeline_fields[] = {
    &why_figures::again_count,      &why_figures::handoff_count,    &why_figures::woken_count,
    &why_figures::again_per_hit,    &why_figures::handoff_per_hit,  &why_figures::woken_per_hit,
    &why_figures::again_mean_ns,    &why_figures::handoff_mean_ns,  &why_figures::woken_mean_ns,
    &why_figures::again_mean_se_ns, &why_figures::handoff_mean_se_ns,
    &why_figures::woken_mean_se_ns, &why_figures::again_share,      &why_figures::handoff_share,
    &why_figures::woken_share,      &why_figures::held_share,       &why_figures::hold_ns,
    &why_figures::span_estimate,    &why_figures::span_estimate_se, &why_figures::span_share,
    &why_figures::intervals,        &why_figures::span_ns,             &why_figures::again_count,
    &why_figures::handoff_count,       &why_figures::woken_count,
};

// The workers' ledger, whose shares add up to 1 within one traced run: published from the same
// median run as the timeline, and checked as published.
inline constexpr double worker_shares_tolerance = 0.05;
inline constexpr double why_figures::*worker_share_fields[] = {
    &why_figures::draw_share,     &why_figures::spin_share,   &why_figures::asleep_share,
    &why_figures::runnable_share, &why_figures::inside_share, &why_figures::leave_share,
    &why_figures::tracer_share,
};

// The kinds of take, each with its figures, in the order the tables show them.
struct take_kind_fields {
    const char* name;
    const char* called;
    trace_take_kind kind;
    double why_figures::*count;
    double why_figures::*per_hit;
    double why_figures::*mean_ns;
    double why_figures::*mean_se_ns;
    double why_figures::*share;
};

inline constexpr take_kind_fields take_kinds[] = {
    {"again", "the same worker again", take_again, &why_figures::again_count,
     &why_figures::again_per_hit, &why_figures::again_mean_ns, &why_figures::again_mean_se_ns,
     &why_figures::again_share},
    {"handoff", "handoffs to a waiter on a CPU", take_handoff, &why_figures::handoff_count,
     &why_figures::handoff_per_hit, &why_figures::handoff_mean_ns,
     &why_figures::handoff_mean_se_ns, &why_figures::handoff_share},
    {"woken", "handoffs to a sleeper", take_woken, &why_figures::woken_count,
     &why_figures::woken_per_hit, &why_figures::woken_mean_ns, &why_figures::woken_mean_se_ns,
     &why_figures::woken_share},
};

// The why figures that several traced runs give as a median and a range.
inline constexpr double why_figures::*why_fields[] = {
    &why_figures::traced_wall_s,       &why_figures::owner_changes_per_hit,
    &why_figures::hits_per_stint,      &why_figures::wait_p50_ns,
    &why_figures::wait_p99_ns,         &why_figures::wait_max_ns,
    &why_figures::waited_share,        &why_figures::first_done,
    &why_figures::last_done,           &why_figures::full_concurrency_share,
    &why_figures::cpu_wait_share,      &why_figures::futile_wakeups_per_hit,
    &why_figures::sampled_owner_share, &why_figures::queue_share_of_cpu_demand,
    &why_figures::futile_wakeups_per_wakeup,
    &why_figures::draw_share,          &why_figures::spin_share,
    &why_figures::asleep_share,        &why_figures::runnable_share,
    &why_figures::inside_share,        &why_figures::leave_share,
    &why_figures::tracer_share,
    &why_figures::ledger_balance,      &why_figures::sleeps_per_hit,
    &why_figures::held_up_ns_per_hit,  &why_figures::woken_per_hit,
    &why_figures::again_per_hit,
    &why_figures::handoff_per_hit,     &why_figures::again_mean_ns,
    &why_figures::handoff_mean_ns,     &why_figures::woken_mean_ns,
    &why_figures::again_mean_se_ns,    &why_figures::handoff_mean_se_ns,
    &why_figures::woken_mean_se_ns,    &why_figures::again_share,
    &why_figures::handoff_share,       &why_figures::woken_share,
    &why_figures::held_share,          &why_figures::hold_ns,
    &why_figures::span_estimate,       &why_figures::span_estimate_se,
    &why_figures::span_share,          &why_figures::intervals,
    &why_figures::span_ns,             &why_figures::again_count,
    &why_figures::handoff_count,       &why_figures::woken_count,
};

// The account's kinds in the order of take_kinds.
struct account_kind {
    double timeline_account::*predicted_ns;
    double timeline_account::*ratio;
};

inline constexpr account_kind account_kinds[] = {
    {&timeline_account::again_predicted_ns, &timeline_account::again_ratio},
    {&timeline_account::handoff_predicted_ns, &timeline_account::handoff_ratio},
    {&timeline_account::woken_predicted_ns, &timeline_account::woken_ratio},
};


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
    // The timeline twin's: the kinds, the sampled takes and the timed steps' holds, with no
    // waits and no ledger of the workers' time (the account's run has them).
    bool timeline_only = false;
    long long read_ns = 0;  // ... and its clock read's cost, which each sampled interval holds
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

// ---- A row's figures from its runs (figures.cpp) ----

// The middle value of `v`, or the mean of its two middle ones; `v` holds one value at least.
double median(std::vector<double> v);

// The q-quantile of `v`, between its order statistics.
double quantile(std::vector<double> v, double q);

// Whether the values of `sorted` (ascending) fall into two groups far apart: further than
// `least_apart`, the widest gap between neighbours a ratio of 2 at least and twice that of the
// spread within the groups on either side of it.
bool falls_in_two(const std::vector<double>& sorted, double least_apart);

// The row's timed figures from its timed runs: the median of each, the lowest and highest wall
// time. Nothing for a row that failed or went past its cap.
void finish_timed(row_result* r);
// The interquartile range of the timed runs' wall times over their median; 0 with no run.
double wall_spread(const row_result& r);

// The row's why figures from its traced runs: the median of each figure that applies, its lowest
// and highest, the figures whose runs fell into two groups; the fewest wait samples of any run,
// and waits bent where the runs' timed steps together lie beyond chance.
void finish_traced(row_result* r);

// ---- The account of each row's timeline (account.cpp) ----

// On a machine of at most near_pairs pairs of CPUs, every pair's handoff measured again just
// before the row's runs (account.cpp), into r->near_handoffs.
inline constexpr size_t near_pairs = 6;
void measure_near_handoffs(row_result* r, const context& c);

// Each row's account of its timeline (account.cpp), once every row has run: the private tally's
// CPU time is the points' own.
void fill_accounts(std::vector<row_result>* rows, const context& c);

// The pairs whose handoff, measured again before each row, fell into two states, a line each,
// with each state's range and rows: a gap of 2x or more between its medians, two or more rows on
// either side. Empty where none did.
std::vector<std::string> handoff_states(const std::vector<row_result>& rows);

// ---- Whether a row's timeline describes its shipped program (fidelity.cpp) ----

// The row's fidelity (support/fidelity.hpp): its timeline twin's median owner changes per hit
// and range over its traced runs against its count twin's runs. Unknown where either has no runs.
fidelity fidelity_of(const row_result& r);
// The words that say a row's timeline twin moved its owner changes, or "".
std::string fidelity_words(const row_result& r);
// A timeline whose shares cannot stand: the sample's estimate of the span off the span measured
// by more than timeline_span_tolerance and twice its standard error, or its owner changes outside the range of the row's own
// traced runs. Why, or "" when it holds.
inline constexpr double timeline_span_tolerance = 0.1;
std::string timeline_failure(const row_result& r);
