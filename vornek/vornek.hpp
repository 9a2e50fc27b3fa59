#pragma once

// What the parts of the vornek command share: the rows it runs, its settings, and the figures of
// each row, timed and traced.
#include <string>
#include <vector>

// The rows fall into three groups, shown in this order.
enum class row_group { floor, program, alternative };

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
    bool condvar;         // sleepers on a condition variable: futile wake-ups are measured
};

extern const std::vector<program_entry> all_rows;

enum class output_format { table, csv, json };

struct settings {
    int samples = 5000000;
    int threads = 4;
    int runs = 3;
    double timeout_s = 600;
    std::string timeout_text = "600";  // as given, for messages
    bool timed = true;
    bool traced = true;
    output_format format = output_format::table;
    std::vector<const program_entry*> rows;  // what --only chose, or every row
    std::string trace_dir;                   // where timelines go, empty for none
};

// Parses the command line into `s`. Returns -1 when the run should go ahead, else the exit
// status (0 after --help or --version, 2 after a refusal, which it has printed).
int parse_arguments(int argc, char** argv, settings* s);

// What the traced run measured; a figure that does not apply is negative.
struct why_figures {
    double traced_wall_s = -1;
    double owner_changes_per_hit = -1;
    double hits_per_stint = -1;
    double wait_p50_ns = -1;
    double wait_p99_ns = -1;
    double wait_max_ns = -1;
    double waited_share = -1;
    double first_done = -1;
    double last_done = -1;
    double full_concurrency_share = -1;
    double cpu_wait_share = -1;
    double futile_wakeups_per_hit = -1;
};

struct row {
    const program_entry* program = nullptr;
    int hits = 0;  // the recount's, which every run must print
    // Timed runs; empty `error` when every run was exact.
    std::string error;
    bool timed = false;
    double wall_s = 0;  // median over the runs
    double wall_min_s = 0;
    double wall_max_s = 0;
    double user_s = 0;
    double sys_s = 0;
    double vcsw = 0;   // voluntary context switches in a run, median
    double ivcsw = 0;  // involuntary ones
    double x_floor = 0;  // 0 when the floor is unknown
    // The traced run.
    std::string trace_error;
    bool traced = false;
    why_figures why;
};

// The machine and the environment the programs run in.
struct context {
    int cpus = 0;
    std::string cpu;
    std::vector<std::string> removed;    // settings taken out of the programs' environment
    std::vector<std::string> inherited;  // settings passed on that change how OpenMP waits
};

context read_context();

// The hits of workers 0 to threads, each over its quota, from the independent recount.
std::vector<int> recount_workers(const settings& s);

// Where vornek finds a row's program (or its traced twin): "" when it is not there.
std::string find_program(const program_entry& p, bool traced);

// The timed runs of one row, and its traced run; both fill in `r`.
void run_timed(const program_entry& p, const settings& s, row* r, bool show_progress);
void run_traced(const program_entry& p, const settings& s, row* r, bool show_progress);

// Text from outside (a program's message, a path) as one line of printable ASCII: every other
// byte as \xHH, a backslash doubled.
std::string printable(const std::string& text);

// Output: the table is written as rows finish; CSV and JSON once at the end.
int terminal_width();
void print_cost_header(const settings& s, const context& c, int width);
void print_cost_row(const row& r, int width);
void print_why_header(int width);
void print_why_row(const row& r, int width);
void print_summary(const std::vector<row>& rows, const settings& s);
void print_csv(const std::vector<row>& rows, const settings& s, const context& c);
void print_json(const std::vector<row>& rows, const settings& s, const context& c);
