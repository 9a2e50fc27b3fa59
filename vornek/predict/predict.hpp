#pragma once

// vornek --predict: the rows measured at the run's thread count and at 2, each row's wall
// predicted at every count asked for (and, with --section-delay, with a longer section at the
// run's count) by the model (model.hpp), printed; then each target run and held against its
// prediction.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "vornek/predict/contention.hpp"
#include "vornek/predict/model.hpp"
#include "vornek/show/show.hpp"
#include "vornek/vornek.hpp"

// A set of rows run at one count and one section delay; the rows point into worker_hits.
struct row_set {
    int threads = 0;
    int delay_ns = 0;
    std::vector<int> worker_hits;
    std::vector<row_result> rows;
    double other_share = -1;  // other work on the CPUs while the set ran (other_work_share)
};

// One row's prediction for one target, and what the target's runs measured.
struct row_check {
    std::string row;
    int threads = 0;
    int delay_ns = 0;
    model_prediction p;
    double predicted_x_floor = -1;
    bool measured = false;  // the target's timed runs are all exact and under the cap
    std::string measured_error;
    double wall_s = -1, wall_min_s = -1, wall_max_s = -1;
    double x_floor = -1;
    bool has_mix = false;
    class_mix mix;  // measured at the target, where it has a timeline
    double ratio = -1;  // predicted over measured
    std::string verdict;
    std::string moved;  // where off by more than the range: the class that moved most
    double base_other_share = -1;    // other work on the CPUs during the base runs
    double target_other_share = -1;  // ... and during the target's
};

// The machine's costs the model uses, with their spreads.
struct predict_costs {
    contention_costs contention;
    spread wake;  // the futex wake to run across CPUs
    bool has_wake = false;
    std::string wake_key;
    model_costs model;  // the medians
};

predict_costs gather_costs(const context& c);

// The model's inputs for each row of `base`, with `light` (or nullptr) and the base set's floor.
model_input input_for(const row_result& r, const row_set& base, const row_set* light,
                      const unit_costs& u, int cpus);

// A target's check: the prediction beside the runs (`measured` nullptr: not run).
void check_against(row_check* k, const row_result* measured, double floor_s);

// The whole --predict run after the unit costs; the exit status.
int run_predict(const settings& s, const context& c);

// The output (predict_output.cpp): the unit costs as lines, and each check as the table's cells
// and the line of detail under them, which the terminal and the page share.
struct prediction_line {
    std::string row, workers, delay, predicted, measured, ratio, range, floors, verdict;
    std::string detail;  // "" where there is none
};
std::vector<std::string> predict_cost_lines(const predict_costs& pc);
std::vector<prediction_line> prediction_lines(const std::vector<row_check>& checks, bool measured);
void print_predict_costs(const predict_costs& pc);
void print_predictions(const std::vector<row_check>& checks, bool measured);
std::string predict_csv(const std::vector<row_check>& checks);
std::string predict_json(const std::vector<row_check>& checks, const std::vector<model_input>& in,
                         const std::vector<std::string>& rows, const settings& s,
                         const predict_costs& pc, const context& c);

// The page (predict_page.cpp): the predictions against the runs as a section of their own, each
// figure and word as the terminal's table gives it.
std::string prediction_section(const std::vector<row_check>& checks, const settings& s,
                               int light_threads, const predict_costs& pc);

// --html with --predict: the base run's timelines, read from where its traced runs wrote them
// before the runs after it write theirs there; then the base run's page with the predictions after
// its header. "" or why the page could not be written.
std::vector<worker_timeline> base_timelines(const settings& s, const row_set& base);
std::string write_predict_page(const settings& s, const context& c, row_set* base,
                               const std::vector<worker_timeline>& timelines,
                               const std::string& predictions);
