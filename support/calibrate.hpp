#pragma once

// The machine's unit costs, each measured on its own, so that a guard's time can later be told
// apart into counts from its run times these costs, never a figure fitted to the time it explains:
//
//   handoff      one cache line moved one way between two CPUs, for every pair of CPUs the
//                process may use (as the handoff table picks them), and over the pairs
//   wake.same    a thread asleep in FUTEX_WAIT woken by FUTEX_WAKE, from the waker's time stamp
//                just before its call to the sleeper running again: both pinned to one CPU,
//                the first of those measured on
//   wake.near    the same, the two pinned apart on the pair with the fastest handoff
//   wake.far     the same on the pair with the slowest handoff
//   futex_call   one FUTEX_WAKE with no waiter: the bare price of a futex system call
//   wake_call    the waker's FUTEX_WAKE that found a sleeper, in the wake figures' rounds: across
//                CPUs (both pairs' rounds), or on one CPU where there is no pair
//
// Every figure is a median in ns with its spread, the quartiles q1 and q3 of its samples (the
// repeats of a pair, the wakes, the batches of calls; for the handoff over the pairs, the
// pairs' medians). Every wait is bounded: a thread that cannot be pinned, a line or a futex
// that never comes back gives an error line, never a hang.
#include <map>
#include <string>
#include <vector>

struct calibrate_options {
    // The CPUs to measure on; empty: those the process may use (sched_getaffinity).
    std::vector<int> cpus;
    // Each pair of the handoff table: `handoff_repeats` repeats of `handoff_trips` round trips,
    // given up after `pair_limit_s`; the pairs not reached within `table_limit_s` are left out.
    long handoff_trips = 500;
    int handoff_repeats = 7;
    double pair_limit_s = 0.25;
    double table_limit_s = 1.2;
    // Each wake figure: `wake_round_trips` round trips (a wake each way), the first tenth
    // left out as a warm-up, given up after `wake_limit_s`.
    int wake_round_trips = 500;
    double wake_limit_s = 0.3;
    // The bare call: `call_batches` batches of `calls_per_batch` calls, one sample a batch.
    int call_batches = 21;
    int calls_per_batch = 200;
};

// A median and its spread, in ns.
struct spread {
    double median = 0;
    double q1 = 0;
    double q3 = 0;
    int samples = 0;
};

struct figure {
    // handoff, handoff.min, handoff.max, handoff.A-B (CPUs A and B), wake.same, wake.near,
    // wake.far, futex_call or wake_call.
    std::string key;
    // Where it was measured: a CPU, a pair, or none (the handoff over all pairs, futex_call).
    std::vector<int> cpus;
    spread ns;
};

struct calibration {
    std::string cpu_model;
    std::vector<int> cpus;
    // Pairs of the CPUs, all of which the handoff table covers up to 16 CPUs.
    int pairs_possible = 0;
    // Only what was measured: the summaries first, then one handoff.A-B per pair.
    std::vector<figure> figures;
    // One line each: what cannot be measured here and why (with one CPU, every pair figure).
    std::vector<std::string> absent;
    // One line each: a measurement that failed.
    std::vector<std::string> errors;
    double seconds = 0;
};

// Measures on `options.cpus` (by default every CPU the process may use). Never throws, never
// changes the caller's own affinity: every pinned step runs on threads of its own.
calibration calibrate(const calibrate_options& options = {});

// The figure of that key, or nullptr.
const figure* find_figure(const calibration& c, const std::string& key);

// The median and quartiles of `values` (linear between the nearest order statistics).
spread spread_of(std::vector<double> values);

// The CPU's model as /proc/cpuinfo names it, printable; "unknown CPU" where it does not.
std::string cpu_model();

// Names the machine for a file of its figures: the CPU model and the count, e.g.
// "AMD-EPYC-8-cpus".
std::string machine_name(const calibration& c);

// A CPU list as the kernel writes one: "0-7", "9,10", "0,2-4".
std::string cpu_list(const std::vector<int>& cpus);

// The saved form, one KEY=VALUE a line under a line of comment that says how to read it.
std::string calibration_text(const calibration& c);

// Figures as saved: the median in ns of every figure, by key, and the machine they were
// measured on.
struct saved_calibration {
    std::string cpu_model;
    std::string cpus;
    std::map<std::string, double> figures;
};

saved_calibration saved_form(const calibration& c);

// Reads a saved file (`name` is what an error calls it: by default the path). False, with a
// one-line error saying where and what, when it cannot be read or is not one: a file that is no
// regular one (a FIFO) is refused without waiting on it, a time past a second too. The CPU model
// is kept printable (core/escape.hpp).
bool parse_calibration(const std::string& text, const std::string& name, saved_calibration* out,
                       std::string* error);
bool read_calibration(const std::string& path, saved_calibration* out, std::string* error,
                      const std::string& name = "");

struct figure_change {
    std::string key;
    double before_ns = 0;
    double now_ns = 0;
};

struct calibration_comparison {
    int compared = 0;
    // Every figure of both that moved by more than a factor of two, either way, in key order.
    std::vector<figure_change> changed;
    // Figures saved before but not measured now.
    std::vector<std::string> missing;
    // Empty on the same machine (as far as the file names one), else both as the file names
    // them: "saved on AMD EPYC, CPUs 0-7; now on AMD EPYC, CPUs 9,10", "saved on CPUs 0-7; now on
    // CPUs 9,10".
    std::string machine_note;
};

calibration_comparison compare_calibrations(const saved_calibration& before,
                                            const saved_calibration& now);
