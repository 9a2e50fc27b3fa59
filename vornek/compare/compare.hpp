#pragma once

// vornek --compare: a saved run against a new one, row by row, with a rank test on the runs and
// the false discoveries among the tests held at a level.
#include <cstddef>
#include <string>
#include <vector>

#include "vornek/show/show.hpp"

// The false-discovery rate the verdicts hold, Benjamini-Hochberg among the wall times and apart
// among the why figures and shares; each test two-sided.
inline constexpr double compare_level = 0.05;
inline constexpr const char* compare_correction = "Benjamini-Hochberg";

// A saved run larger than this is refused unread: vornek writes far less even at --runs 1000.
inline constexpr size_t saved_run_limit = size_t{64} << 20;
// The most values a saved run may hold: a run of 100 rows at --runs 1000 has under 3 million.
inline constexpr size_t saved_values_limit = 4000000;
// The most runs a saved list may hold: as many as --runs takes.
inline constexpr size_t saved_runs_limit = 1000;

// What one figure of one row did between the runs.
struct compared_figure {
    std::string row;         // the row's key in the records
    std::string label;       // as the tables name it: its guard
    std::string figure;      // "wall_s", or the name of a why figure or a share
    double old_median = -1;  // -1 where the run has none (a row over the cap or failed)
    double new_median = -1;
    double change = 0;       // (new - old) / old; 0 when both are 0
    int old_runs = 0;        // the runs behind each median
    int new_runs = 0;
    double u = -1;           // the rank test's U of the new runs against the old, its p and
    double p = -1;           // the p adjusted for the family's other tests (q); -1 without a
    double q = -1;           // test
    std::string old_status;  // of a row's wall time: exact, over_cap, failed
    std::string new_status;
    double new_cap_s = -1;   // the cap the new run went over
    bool fails = false;      // over the cap or failed in the new run alone, or failed in both
    std::string verdict;     // faster, slower, higher, lower, no change, too few runs; of a
                             // row: over the cap, over in both, failed, both failed,
                             // finished now, not timed
};

// A row in one run alone, and how it ended there.
struct one_run_row {
    std::string row;
    std::string label;
    std::string status;  // exact, over_cap, failed, or "" where it was not timed
};

struct comparison {
    std::string old_name;  // as the output names each run
    std::string new_name;
    double threshold = 0.05;  // a change within this share is no change
    // What the runs differ in that should be the same: "threads: 4 and 2".
    std::vector<std::string> differences;
    std::vector<compared_figure> rows;     // each row's wall time
    std::vector<compared_figure> figures;  // the why figures and shares both runs saved runs of
    // The figures both have as a median alone, which no test can compare, by name.
    std::vector<std::string> untested;
    size_t untested_count = 0;
    std::vector<one_run_row> only_old;  // rows in one run alone
    std::vector<one_run_row> only_new;
};

// What two runs' settings differ in: points, threads, CPUs, the CPU model, the inherited
// settings. Each is "what: old and new".
std::vector<std::string> run_differences(const json& old_run, const json& new_run);

// The comparison of two runs as vornek's JSON records give them; `threshold` a share.
comparison compare_runs(const json& old_run, const json& new_run, const std::string& old_name,
                        const std::string& new_name, double threshold);

// Reads a saved run: "" or why it cannot be compared, naming the file as `shown`. Only a
// regular file is read, up to saved_run_limit; a row that is not whole, a time below 0 or too
// large for a double, a row saved twice are each refused.
std::string read_saved_run(const std::string& path, const std::string& shown, parsed_json* out);

// Whether a run's records can be compared: "" or what is wrong, in one line.
std::string check_saved_run(const json& run);

// The rows that fail --fail-on-slower `share`: slower by more than it with the test's verdict,
// or over the cap or failed in the new run.
std::vector<const compared_figure*> slower_than(const comparison& c, double share);
// Why a row fails it, as one line without "vornek: ".
std::string slower_line(const compared_figure& f);

// The comparison as text for the terminal (80 columns), CSV and JSON.
std::string comparison_table(const comparison& c);
std::string comparison_csv(const comparison& c);
std::string comparison_json(const comparison& c);
