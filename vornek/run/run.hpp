#pragma once

// The run room: running the rows. Where vornek finds each row's programs, the machine they run
// on and its load, the independent recount, each row's timed and traced runs under the cap, and
// the machine's unit costs and each guard's uncontended path, measured before the rows.
#include <string>
#include <utility>
#include <vector>

#include "vornek/vornek.hpp"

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
// gives them: on 2 CPUs, 4 workers on 5000000 points, the MCS lock's twin stopped after 2 s had
// 161 timed hit steps and the ticket lock's 202, a p50 each (100 needed), short of the 1000 a
// p99 needs; stopped after 1 s in another run, 250 and 126: close to losing the ticket's p50.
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

// A row's uncontended path, or nullptr where it has none or it was not measured.
const spread* path_cost(const unit_costs& costs, const std::string& row);

// Measures the unit costs on the CPUs this process may use, and the uncontended path of each of
// `rows` that has a path twin, and with `traced` what the tracer adds to it; then, with
// `compare`, compares them with the figures the user saved for this machine (unit_costs_file).
// A saved path figure is keyed path.ROW.
unit_costs measure_unit_costs(const std::vector<const program_entry*>& rows, bool compare = true,
                              bool traced = true);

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
// records each figure in u->path, each failure as a line in u->figures.errors; with `traced`,
// its traced path twin too, for what the tracer adds (u->tracer), which only a run that traces
// reads.
void measure_path_costs(const std::vector<const program_entry*>& rows, int cpu, unit_costs* u,
                        bool traced = true);

context read_context();

// The CPUs this process may run on.
int usable_cpus();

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
// One run of the row's count twin; false when the row needs no more of them.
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

// ---- The machine's unit costs as the header, the warnings and the records show them ----

// The header's lines: the figures over the pairs and of the futex, with their quartiles where
// the width leaves room for them on two lines.
std::vector<std::string> unit_costs_lines(const unit_costs& u, int width);
// A warning for every summary figure moved by more than a factor of two from the saved ones, for
// a saved file that could not be read, and for the measurements that failed.
std::vector<std::string> unit_cost_warnings(const unit_costs& u);
// The CSV's columns after a row's own, the same in every row; first in the JSON's object.
std::vector<std::pair<std::string, std::string>> unit_cost_fields(const unit_costs& u);
// The JSON's "unit_costs" object: those fields, then every pair and what was compared.
std::string unit_costs_json(const unit_costs& u);
