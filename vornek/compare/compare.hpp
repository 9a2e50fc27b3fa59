#pragma once

// vornek --compare: a saved run against a new one, row by row, with a rank test on the runs.
#include <string>
#include <vector>

#include "vornek/show/show.hpp"

// The level the rank test is taken at, two-sided.
inline constexpr double compare_level = 0.05;

// What one figure of one row did between the runs.
struct compared_figure {
    std::string row;
    std::string figure;      // "wall_s", or the name of a why figure or a share
    double old_median = 0;
    double new_median = 0;
    double change = 0;       // (new - old) / old; 0 when both are 0
    int old_runs = 0;        // the runs behind each median, 0 where they were not saved
    int new_runs = 0;
    double u = -1;           // the rank test's U of the new runs against the old, and its p;
    double p = -1;           // -1 without a test
    std::string verdict;     // faster, slower, higher, lower, no change, too few runs,
                             // runs not saved
};

struct comparison {
    std::string old_name;  // as the output names each run
    std::string new_name;
    double threshold = 0.05;  // a change within this share is no change
    // What the runs differ in that should be the same: "threads: 4 and 2".
    std::vector<std::string> differences;
    std::vector<compared_figure> rows;     // each row's wall time
    std::vector<compared_figure> figures;  // the why figures and the shares, where both have them
    std::vector<std::string> only_old;   // rows in one run alone
    std::vector<std::string> only_new;
};

// What two runs' settings differ in: points, threads, CPUs, the CPU model, the inherited
// settings. Each is "what: old and new".
std::vector<std::string> run_differences(const json& old_run, const json& new_run);

// The comparison of two runs as vornek's JSON records give them; `threshold` a share.
comparison compare_runs(const json& old_run, const json& new_run, const std::string& old_name,
                        const std::string& new_name, double threshold);

// Reads a saved run: "" or why it cannot be compared, naming the file as `shown`.
std::string read_saved_run(const std::string& path, const std::string& shown, json* out);

// The rows slower than `share` with the test's verdict.
std::vector<const compared_figure*> slower_than(const comparison& c, double share);

// The comparison as text for the terminal, CSV and JSON.
std::string comparison_table(const comparison& c);
std::string comparison_csv(const comparison& c);
std::string comparison_json(const comparison& c);
