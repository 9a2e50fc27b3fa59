#pragma once

// What every room of the vornek command shares: the rows it runs, its settings split by the room
// that reads them, and what each row's runs gave, timed and traced. Each room's own header
// (run/, explain/, show/, own/, compare/) declares what that room gives; this one includes none.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/calibrate.hpp"

// The rows fall into three groups, shown in this order.
enum class row_group { floor, program, alternative };

// Which inherited settings reach a row's guard.
inline constexpr unsigned reach_openmp = 1;  // OMP_*, GOMP_*: the OpenMP runtime
inline constexpr unsigned reach_glibc = 2;   // GLIBC_TUNABLES: the C library's locks
inline constexpr unsigned reach_all = 4;     // LD_PRELOAD, LD_LIBRARY_PATH: any function

struct program_entry {
    const char* row;      // the row's name; --only takes it
    const char* binary;   // the program it runs
    const char* guard;    // what guards the counter, in words
    row_group group;
    int first_worker;     // the OpenMP team numbers its workers from 0, the others from 1
    bool in_libexec;      // installed in libexec/vornek, off PATH
    const char* setting;  // NAME=VALUE set for this row only, or nullptr
    bool exclusive;       // an exclusive section around the increment: owner changes are measured
    bool timed_entry;     // a guard to enter at each hit: the wait to enter is measured
    bool counts_futile_wakeups;  // sleepers on a condition variable: futile wake-ups are measured
    unsigned reached_by;  // the reach_* settings that change its guard
    // A row of the user's (--guard, --preload), which the build does not declare: where its
    // programs are instead of beside vornek, or nullptr, and its traced twins, where a run that
    // traces had them built; the library its processes run with in LD_PRELOAD, or nullptr; and
    // why the row fails before any run (its race check), or nullptr.
    const char* dir = nullptr;
    const char* traced_dir = nullptr;
    const char* preload = nullptr;
    const char* refused = nullptr;
    // A --preload row: the built-in row it runs again, whose uncontended path it is held against.
    const program_entry* preloaded_from = nullptr;
};

extern const std::vector<program_entry> all_rows;
// Every row vornek knows, in the tables' order: the build's, then the user's that were added
// (own/ keeps those).
std::vector<const program_entry*> known_rows();

enum class output_format { table, csv, json };

// The settings, each part in the struct of the room that reads it, and all of them together as
// the command line gives them (options.cpp).
// Running the rows (run/).
struct run_settings {
    int samples = 5000000;
    int threads = 4;
    int runs = 3;
    double timeout_s = 600;
    std::string timeout_text = "600";  // as given, for messages
    double cap_s = 0;                  // --cap, or 0 for a cap worked out from the run
    bool timed = true;
    bool traced = true;
    std::vector<const program_entry*> rows;  // what --only chose, or every row
    bool tally_added = false;  // --only did not name the private tally, which runs as the unit
    std::string cap_text;      // --cap as given, for messages
    std::string trace_dir;                   // where timelines go, empty for none
    bool calibrate = true;                   // the machine's unit costs before the rows
    bool save_unit_costs = false;            // --save-unit-costs: kept for later runs to compare
};

// Showing them (show/).
struct show_settings {
    output_format format = output_format::table;
    bool list = false;                       // --list: print the rows, run nothing
    std::string html_file;                   // --html: the page written beside the output
};

// Comparing saved runs (compare/).
struct compare_settings {
    // --compare: the saved run, and a second saved one or "" for a new run.
    std::string compare_old;
    std::string compare_new;
    double threshold = 0.05;     // a change within this share is no change
    double fail_on_slower = -1;  // exit 1 when a row is slower by more than this share
    bool force = false;          // compare runs whose settings differ
};

// The user's own rows (own/).
struct own_settings {
    std::vector<std::string> guard_files;    // --guard FILE.cpp[=LABEL], as given
    std::vector<std::string> preloads;       // --preload LIB.so[=LABEL], as given
    bool race_check = true;                  // false after --no-race-check
    bool only_given = false;                 // --only chose the rows
    std::vector<std::string> only_own;       // the user's rows it named
};

// What the prediction reads (predict/): --predict, the worker counts to predict and then run;
// --section-delay, the longer sections, ns, predicted and run at the thread count.
struct predict_settings {
    std::vector<int> predict_threads;
    std::vector<int> section_delays_ns;
};

struct settings : run_settings, show_settings, compare_settings, own_settings, predict_settings {};

// What the traced run measured; a figure that does not apply is negative.
struct why_figures {
    double traced_wall_s = -1;
    double owner_changes_per_hit = -1;
    double hits_per_stint = -1;
    double wait_p50_ns = -1;
    double wait_p99_ns = -1;
    double wait_max_ns = -1;
    double waited_share = -1;
    // Of the timed hit steps, the share at which the counter changed owner; the wait figures are
    // bent when it lies beyond the spread of a sample from all steps' share (owner_changes_per_hit).
    double sampled_owner_share = -1;
    bool waits_bent = false;
    // The timed steps' owner changes less those expected from all steps' share, and the
    // binomial variance of that count: summed over runs, they test the runs together.
    double sampled_takes_excess = 0;
    double sampled_takes_variance = 0;
    double first_done = -1;
    double last_done = -1;
    double full_concurrency_share = -1;
    double cpu_wait_share = -1;  // runnable without a CPU, of the workers' lifetimes
    double queue_share_of_cpu_demand = -1;  // runnable without a CPU, of on a CPU or runnable
    double futile_wakeups_per_hit = -1;
    double futile_wakeups_per_wakeup = -1;
    long long wait_samples = 0;  // the timed hit steps behind the wait figures
    // The run was stopped at its cap: the figures are of the hits done before it.
    bool stopped = false;
    long long hits_done = -1;
    // The workers' ledger, pooled over them: of their shares, the parts each measured on its
    // own (drawing points, the wait split into spinning, asleep and runnable, inside, leaving),
    // and the worst worker's parts over its share, less one.
    double draw_share = -1;
    double spin_share = -1;
    double asleep_share = -1;
    double runnable_share = -1;
    double inside_share = -1;
    double leave_share = -1;
    double tracer_share = -1;  // the tracer's own reads at the shares' ends
    double ledger_balance = -1;  // |sum / share - 1| of the worker furthest off
    // The section's counts: sleeps (voluntary switches), and time the holder was held up inside.
    double sleeps_per_hit = -1;
    // Owner changes to a worker that slept: those after a wait over a microsecond in which the
    // taker's voluntary switches grew, counted at every step.
    double woken_per_hit = -1;
    double held_up_ns_per_hit = -1;
    // The owner changes by the pair of CPUs they passed between, (from, to), -1 for a CPU
    // unknown: the taker's CPU is noted at the change, the giver's is where that worker took
    // the counter, in proportion to its own owner changes there.
    std::vector<std::pair<std::pair<int, int>, double>> handoff_pairs;
    // The counter's timeline (timeline.cpp), of a row whose workers share a counter at every
    // hit: each kind of take per hit, counted at every step (exact); the mean interval from the
    // take before it, with the standard error of that mean, from the sampled intervals; its
    // share of the counter's span, from its first take to its last, less the hold, which is
    // every interval's first part (the timed steps' mean from the guard taken to the release
    // begun), shown apart. The shares add up to 1. Their check is the span the sample estimates
    // over the span measured, with its standard error.
    double again_count = -1;  // the takes of each kind, of the hits less the first
    double handoff_count = -1;
    double woken_count = -1;
    double again_per_hit = -1;
    double handoff_per_hit = -1;
    double again_mean_ns = -1;
    double handoff_mean_ns = -1;
    double woken_mean_ns = -1;
    double again_mean_se_ns = -1;
    double handoff_mean_se_ns = -1;
    double woken_mean_se_ns = -1;
    double again_share = -1;
    double handoff_share = -1;
    double woken_share = -1;
    double held_share = -1;
    double hold_ns = -1;
    double span_estimate = -1;     // estimated over measured
    double span_estimate_se = -1;  // its standard error
    double span_share = -1;        // the span over the traced run
    double intervals = -1;         // the sampled intervals behind the means
    double span_ns = -1;           // the span the sample estimates
};

// The explanation beside the counter's timeline: for each kind of take, the interval the unit
// costs measured before the rows predict, and the measured mean over it. Nothing is fitted. The
// timeline is the traced twin's, so each step also pays the tracer's own cost, measured on one
// thread. A take by the same worker again is its path plus one hit's drawing (the private
// tally's CPU time per hit); a handoff to a waiter on a CPU is the path plus the cache-line
// handoff between the CPUs it passed between; a handoff to a sleeper is compared with the futex wake to run across
// CPUs, and what of that wake the interval did not hold overlapped other takes: it is hidden.
struct timeline_account {
    bool known = false;
    std::string missing;  // why there is none
    double path_ns = 0;       // the guard's uncontended path
    double draw_ns = 0;       // one hit's drawing on one worker
    double line_ns = 0;       // the cache-line handoff of the CPUs the changes passed between
    bool line_near = false;   // ... measured just before the row, not with the unit costs
    double wake_ns = -1;      // the futex wake to run across CPUs, -1 unmeasured
    double tracer_ns = 0;     // what the traced twin's hooks add to a step, on one thread
    double again_predicted_ns = -1;
    double handoff_predicted_ns = -1;
    double woken_predicted_ns = -1;
    double again_ratio = -1;  // measured over predicted
    double handoff_ratio = -1;
    double woken_ratio = -1;
    // The sleepers' wakes the intervals did not hold, as a share of the counter's span: beside
    // the shares, never in their sum.
    double hidden_share = -1;
};

// What one timed run cost.
struct timed_run {
    double wall_s;
    double user_s;
    double sys_s;
    double vcsw;
    double ivcsw;
};

// What a row's runs gave: its timed runs' figures and its traced runs'.
struct row_result {
    const program_entry* program = nullptr;
    int hits = 0;  // the recount's, which every run must print
    const std::vector<int>* worker_hits = nullptr;  // the recount of each worker, by its number
    // Timed runs; empty `error` when every run was exact.
    std::string error;
    bool timed = false;
    // A run went past the cap: the row has no wall time, only the cap and what the stopped run
    // used until then (user_s, sys_s, vcsw, ivcsw).
    bool over_cap = false;
    double cap_s = 0;
    bool cap_is_timeout = false;  // the cap was the --timeout
    double wall_s = 0;  // median over the runs
    double wall_min_s = 0;
    double wall_max_s = 0;
    // The interquartile range of the runs' wall times: one run slowed by the machine moves it
    // little, where it would move the range as far as it was slowed.
    double wall_spread_s = 0;
    double user_s = 0;
    double sys_s = 0;
    double vcsw = 0;   // voluntary context switches in a run, median
    double ivcsw = 0;  // involuntary ones
    double x_floor = 0;  // 0 when the floor is unknown
    // The traced run; `why.stopped` when it went past the cap and said what it did until then.
    std::string trace_error;
    bool traced = false;
    bool trace_over_cap = false;
    double trace_cap_s = 0;
    // The traced run was stopped sooner than the cap, its timed run being over it.
    bool trace_shortened = false;
    // The traced runs, and over them each figure's median (why), lowest and highest; the
    // figures whose runs fell into two groups far apart.
    std::vector<why_figures> why_runs;
    // The account's run: the tracer that reads the clock at every step, for the workers' ledger
    // and the waits, which the timeline twin does not measure. Its figures fill those of `why`.
    std::vector<why_figures> account_runs;
    // The count twin's runs: owner changes per hit of the program's own loop plus one compare,
    // against which the timeline twin's are held (fidelity below).
    std::vector<double> count_runs;
    std::string count_error;
    why_figures why;
    why_figures why_lo;
    why_figures why_hi;
    std::vector<double why_figures::*> bimodal;
    std::vector<timed_run> timed_runs;
    timeline_account account;
    // A --preload row whose library did not reach its guard (preload_reach): it failed, and has
    // no figures.
    bool preload_unreached = false;
    // The cache-line handoff of each pair of CPUs, measured again just before the row's runs on a
    // machine of few pairs, where the handoff flips between states within seconds: the row's
    // account is priced with these, the state nearest it.
    std::vector<figure> near_handoffs;
};

// The machine's unit costs, measured before the rows (support/calibrate.hpp), and how they
// compare with the figures saved for this machine, where there are any.
struct unit_costs {
    bool measured = false;  // false with --no-calibrate
    calibration figures;
    std::string file;        // the saved figures compared with, as shown; "" for none
    std::string file_error;  // that file could not be read, or holds no figures: why
    std::string note;        // why there was nothing to compare with
    std::string saved_cpus;  // the CPUs the saved figures were measured on
    calibration_comparison comparison;
    // Each row's uncontended path, by the row's name: its path twin's median and quartiles over
    // the blocks, in ns per round (enter, increment, leave on one thread alone); samples is the
    // blocks. Only rows whose twin ran and counted every round; a failure is in figures.errors.
    std::map<std::string, spread> path;
    // What the tracer's hooks add to each row's uncontended path, ns, by the row's name: its
    // traced path twin's round less its path twin's.
    std::map<std::string, double> tracer;
    double path_seconds = 0;  // what running the path twins took, all of them
};

// Where a row's own calls to pthread_mutex_lock went, as the dynamic loader reported binding
// them (LD_DEBUG=bindings) in one short run of the row's path twin (own/): not `known` where it
// reported nothing of them, or the twin did not run.
struct mutex_binding {
    bool known = false;
    std::string object;  // the file they bound to, as the loader names it
};

// The machine and the environment the programs run in.
struct context {
    int cpus = 0;
    std::string cpu;
    std::vector<std::string> removed;    // settings taken out of the programs' environment
    std::vector<std::string> inherited;  // settings passed on that reach the guards
    unsigned reaches = 0;                // which guards they reach: reach_* bits
    // Other work on the CPUs, as a share of their time: just before the rows and during them.
    double other_before = -1;
    double other_during = -1;
    unit_costs costs;
    // Where the loader bound the calls of each --preload row, by the row's name, asked before
    // the rows run.
    std::map<std::string, mutex_binding> bindings;
};
