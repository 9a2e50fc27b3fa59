#pragma once

// What the parts of the vornek command share: the rows it runs, its settings, and the figures of
// each row, timed and traced.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/trace_format.hpp"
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
    // programs are instead of beside vornek, or nullptr; the library its processes run with in
    // LD_PRELOAD, or nullptr; and why the row fails before any run (its race check), or nullptr.
    const char* dir = nullptr;
    const char* preload = nullptr;
    const char* refused = nullptr;
    // A --preload row: the built-in row it runs again, whose uncontended path it is held against.
    const program_entry* preloaded_from = nullptr;
};

extern const std::vector<program_entry> all_rows;

enum class output_format { table, csv, json };

struct settings {
    int samples = 5000000;
    int threads = 4;
    int runs = 3;
    double timeout_s = 600;
    std::string timeout_text = "600";  // as given, for messages
    double cap_s = 0;                  // --cap, or 0 for a cap worked out from the run
    bool timed = true;
    bool traced = true;
    output_format format = output_format::table;
    std::vector<const program_entry*> rows;  // what --only chose, or every row
    bool tally_added = false;  // --only did not name the private tally, which runs as the unit
    std::string cap_text;      // --cap as given, for messages
    std::string trace_dir;                   // where timelines go, empty for none
    bool list = false;                       // --list: print the rows, run nothing
    bool calibrate = true;                   // the machine's unit costs before the rows
    bool save_unit_costs = false;            // --save-unit-costs: kept for later runs to compare
    std::string html_file;                   // --html: the page written beside the output
    // --compare: the saved run, and a second saved one or "" for a new run.
    std::string compare_old;
    std::string compare_new;
    double threshold = 0.05;     // a change within this share is no change
    double fail_on_slower = -1;  // exit 1 when a row is slower by more than this share
    bool force = false;          // compare runs whose settings differ
    std::vector<std::string> guard_files;    // --guard FILE.cpp[=LABEL], as given
    std::vector<std::string> preloads;       // --preload LIB.so[=LABEL], as given
    bool race_check = true;                  // false after --no-race-check
    bool only_given = false;                 // --only chose the rows
    std::vector<std::string> only_own;       // the user's rows it named
    // --predict: the worker counts to predict and then run; --section-delay: the longer
    // sections, ns, predicted and run at the thread count (vornek/predict/).
    std::vector<int> predict_threads;
    std::vector<int> section_delays_ns;
};

// Parses the command line into `s`. Returns -1 when the run should go ahead, else the exit
// status (0 after --help or --version, 2 after a refusal, which it has printed).
int parse_arguments(int argc, char** argv, settings* s);

// A run past its cap is stopped and shown as over the cap: a guard fallen off a cliff is a
// result, not a stall. Unless --cap sets it, the cap follows the run: at least min_cap_s, a
// microsecond a point, and cap_over_slowest times the slowest row that finished before.
inline constexpr double min_cap_s = 5;
inline constexpr double cap_per_point_s = 1e-6;
inline constexpr double cap_over_slowest = 8;
double cap_for(const settings& s, double slowest_s);
// A run stopped at the cap is a guard past its cliff only with a sign of a guard at work: its own
// threads used this share of a CPU until the cap (the processes it started are not counted), or,
// for a traced twin, its trace counts hits done by the stop. Else it hangs, and fails.
inline constexpr double busy_cpu_share = 0.1;

// Once a row's timed run has gone over the cap, its traced run is stopped sooner: its why figures
// are of the hits done before the stop either way. Two fifths of the cap, at least a second,
// gives them: on 2 CPUs, 4 workers on 5000000 points, the MCS lock's twin stopped after 1 s had
// 780 timed hit steps, short of the 1000 a p99 needs, the ticket lock's 146 (p50: 100).
inline constexpr double traced_past_cap_share = 0.4;
inline constexpr double traced_past_cap_min_s = 1;
double traced_past_cap_s(double cap_s);

// A traced twin stopped within this long of its start may not have begun its run, nor be set to
// catch the stop: without a trace it measured nothing, and is no failure.
inline constexpr double traced_start_s = 0.1;

// A traced twin told to stop at the cap gets this long to write its trace, a record a worker,
// before it is killed: a second, and 25 ms a worker. Its workers go on running while it writes:
// the ticket lock's twin on 1000 workers on one CPU, stopped after 2 to 6 s, took 2.0 to 5.6 s
// to write the records of the 302 to 631 workers begun by then, 4.5 to 12.6 ms each, in four
// stops (in a second, 591 records).
inline constexpr double stop_grace_base_s = 1;
inline constexpr double stop_grace_per_worker_s = 0.025;
double stop_grace_s(int threads);

// A step whose time includes a pause of vornek's (a run, a path twin, the unit costs) is thrown
// away and made again, this many times at most.
inline constexpr int pause_retries = 5;

// The fewest timed runs of the private tally, the unit of every row's multiple of the floor.
inline constexpr int floor_runs = 11;
// ... and then on until its interquartile range is under floor_spread of its median, or it has
// had floor_max_runs runs.
inline constexpr double floor_spread = 0.03;
inline constexpr int floor_max_runs = 41;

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

// Whether the timeline twin's owner changes per hit are those of the count twin's runs, within
// their spread: the larger of either's range over its runs, and fidelity_floor of the count (two
// runs of the shipped program differ by that much). Unknown where either has no runs.
inline constexpr double fidelity_floor = 0.1;
inline constexpr double fidelity_floor_per_hit = 0.002;
struct fidelity {
    bool known = false;
    double count = -1;  // the count twin's median owner changes per hit
    double count_lo = -1;
    double count_hi = -1;
    double traced = -1;  // the timeline twin's
    double tolerance = -1;
    bool moved = false;  // beyond the tolerance: its timeline describes another program
};
fidelity fidelity_of(const row_result& r);
// The words that say a row's timeline twin moved its owner changes, or "".
std::string fidelity_words(const row_result& r);
// A timeline whose shares cannot stand: the sample's estimate of the span off the span measured
// by more than timeline_span_tolerance, or its owner changes outside the range of the row's own
// traced runs. Why, or "" when it holds.
inline constexpr double timeline_span_tolerance = 0.1;
std::string timeline_failure(const row_result& r);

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

// A row's uncontended path, or nullptr where it has none or it was not measured.
const spread* path_cost(const unit_costs& costs, const std::string& row);

// The user's rows (own_rows.cpp): each --guard file built and race-checked, each --preload
// library checked, their rows added after the chosen ones. Returns -1 to go on, else the exit
// status after the lines that say why.
int add_own_rows(settings* s);
// The names of the rows a --guard (library false) or --preload value adds: a guard's label; a
// library's label and its rows. Empty for an empty value.
std::vector<std::string> own_row_names(const std::string& value, bool library);
// Every row vornek knows, in the tables' order: the build's, then the user's that were added.
std::vector<const program_entry*> known_rows();
// Where a row's own calls to pthread_mutex_lock went, as the dynamic loader reported binding
// them (LD_DEBUG=bindings) in one short run of the row's path twin: not `known` where it reported
// nothing of them, or the twin did not run.
struct mutex_binding {
    bool known = false;
    std::string object;  // the file they bound to, as the loader names it
};
mutex_binding probe_mutex_binding(const program_entry& p);
// The text that says a --preload row's library did not reach its guard, else "": where the loader
// reported the binding, the row's calls bound elsewhere; where it did not, the row's uncontended
// path and kernel share stayed those of the row it runs again, within their noise.
std::string preload_reach(const row_result& r, const std::vector<row_result>& rows,
                          const unit_costs& costs, const mutex_binding& bound);
// Whether the loader bound a --preload row's calls to its own library.
bool bound_to_preload(const program_entry& p, const mutex_binding& bound);
// Makes a --preload row whose library did not reach its guard (`why`) a failure with no figures.
void fail_unreached(row_result* r, const std::string& why);
// The header's lines of the --preload libraries: for each, whether the loader bound its rows'
// calls to it ("reached the guard: bound to LIB"), elsewhere, or said nothing of them.
std::vector<std::string> preload_lines(const std::vector<const program_entry*>& rows,
                                       const std::map<std::string, mutex_binding>& bindings);

// Measures the unit costs on the CPUs this process may use, and the uncontended path of each of
// `rows` that has a path twin; then, with `compare`, compares them with the figures the user
// saved for this machine (unit_costs_file). A saved path figure is keyed path.ROW.
unit_costs measure_unit_costs(const std::vector<const program_entry*>& rows, bool compare = true);

// Where the user's figures for this machine are (vornek --save-unit-costs writes them): the file
// VORNEK_CALIBRATION_FILE names (none when it is empty), else, by the machine's name
// (machine_name), $XDG_DATA_HOME/vornek/unit-costs/NAME.txt, by default under ~/.local/share;
// "" where neither variable is an absolute path.
std::string unit_costs_file(const calibration& c);

// Writes this run's figures and paths to unit_costs_file, whole, by a rename; "" done, else why
// not. *where is the file, printable.
std::string save_unit_costs(const unit_costs& u, std::string* where);

// How the path twins run: this many timed blocks of this many rounds each, one twin after
// another on one CPU, each stopped after path_limit_s.
inline constexpr int path_blocks = 21;
inline constexpr int path_rounds_per_block = 10000;
inline constexpr double path_limit_s = 5;

// Runs the path twin of each of `rows` that has one, pinned on a thread of its own to `cpu`, and
// records each figure in u->path, each failure as a line in u->figures.errors.
void measure_path_costs(const std::vector<const program_entry*>& rows, int cpu, unit_costs* u);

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

context read_context();

// The kernel's count of busy time on the CPUs vornek may use, and vornek's own CPU time with its
// programs', at one moment.
struct load_sample {
    bool known = false;
    double at_s = 0;
    double busy_s = 0;
    double own_s = 0;
    int runnable = 0;
};
load_sample sample_load();

// The share of the CPUs' time between two samples that went to work other than vornek's, or -1.
double other_work_share(const load_sample& from, const load_sample& to, int cpus);

// At or above this share the machine is called busy, and the results say so.
inline constexpr double busy_share = 0.05;

// The hits of workers 0 to threads, each over its quota, from the independent recount.
std::vector<int> recount_workers(const settings& s);

// Where vornek finds a row's program (or its traced twin): "" when it is not there.
std::string find_program(const program_entry& p, bool traced);
// ... and its path twin: "" when it is not there, or the row has none (no guard at every hit).
std::string find_path_twin(const program_entry& p);
// ... and the path twin built with the tracer's hooks.
std::string find_traced_path_twin(const program_entry& p);
// ... and its count twin, of a row whose guard is entered at every hit.
std::string find_count_twin(const program_entry& p);
// The environment changes a row's programs run with (run_options::env).
std::vector<std::string> row_environment(const program_entry& p);
// The first line of what a program said that holds anything, as one bounded printable line.
std::string first_line(const std::string& text);

// One timed run of a row, and one traced run; each returns false when the row needs no more of
// its kind (a failure, or a run over the cap).
bool run_timed_once(const program_entry& p, const settings& s, double cap_s, row_result* r,
                    int run_number, bool show_progress);
// A traced run is the account's (the tracer that reads the clock at every step) or the timeline
// twin's, with its probe for sleep where the account's run saw the guard's workers sleep.
enum class trace_kind { account, timeline_sleeps, timeline_nosleep };
bool run_traced_once(const program_entry& p, const settings& s, double cap_s, row_result* r,
                     int run_number, bool show_progress, trace_kind kind = trace_kind::timeline_sleeps);
// The timeline twin's kind for a row, from its account's runs so far.
trace_kind timeline_kind(const row_result& r);
// The timeline twin's runs of a row (and the count twin's): --runs.
int timeline_runs(const settings& s);
// One run of the row's count twin (fidelity.cpp); false when the row needs no more of them.
bool run_count_once(const program_entry& p, const settings& s, double cap_s, row_result* r,
                    int run_number, bool show_progress);

// The rows chosen, in order, each with its recounted hits from `worker_hits` (the recount of
// each worker by its number, which must outlive the rows).
std::vector<row_result> rows_for(const settings& s, const std::vector<int>& worker_hits);

// A row's timed and traced runs in turns under the cap, then its figures.
void run_row(row_result* r, const settings& s, double cap_s, bool show_progress);

// What the rows that ran set for those after them: the slowest that finished sets the cap, and
// the private tally's wall time is the unit of every multiple of the floor.
struct rows_so_far {
    double slowest_s = 0;
    double floor_s = 0;
};

// The private tally, the unit of every row's multiple of the floor, and the points' own time in
// every row's ledger.
bool is_unit(const program_entry& p);

// A row that ran: its multiple of the floor, and what it sets for the rows after it.
void place_row(row_result* r, rows_so_far* so_far);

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

// Output: the table is written as rows finish; CSV and JSON once at the end.
int terminal_width();
void print_cost_header(const settings& s, const context& c, int width);
// A row of each table; `previous` is the row printed before it in that table, or nullptr.
void print_cost_row(const row_result& r, const program_entry* previous, const context& c,
                    int width);
void print_why_header(int width);
void print_why_row(const row_result& r, const program_entry* previous, const context& c, int width,
                   int threads);
void print_timeline_header(int width);
void print_timeline_row(const row_result& r, const program_entry* previous, const context& c,
                        int width);
void print_account_header(int width);
void print_account_row(const row_result& r, const program_entry* previous, const context& c,
                       int width);
void print_summary(const std::vector<row_result>& rows, const settings& s, const context& c);
// --list: the rows chosen, as a table, CSV or JSON.
std::string list_text(const std::vector<const program_entry*>& rows, output_format format);
void print_list(const settings& s);
void print_csv(const std::vector<row_result>& rows, const settings& s, const context& c);
void print_json(const std::vector<row_result>& rows, const settings& s, const context& c);
