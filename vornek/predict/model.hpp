#pragma once

// vornek --predict's model of a row's wall time at another worker count, or with a longer
// section, from runs at a few small counts and the machine's unit costs. Nothing in it is fitted
// to the run it predicts.
//
// The counter serves one hit at a time. Each hit's take is of one class: the same worker again,
// a handoff to a waiter on a CPU, a handoff to a sleeper. A class's cost of one take at n workers
// is its mean interval measured in the base run's timeline at N0, moved by what the unit costs
// say changes from N0 to n: a handoff by the line handed on with n - 1 spinners against N0 - 1.
// A class the base run did not see is priced from the unit costs alone: again, the path and one
// hit's drawing; a handoff, the path and the line; a sleeper, the futex wake to run. A longer
// section adds d to every take. The service time per hit is the classes' costs weighted by the
// class mix; the workers' own time is the private tally's CPU time drawing all points, plus every
// hit's path, shared by n; a run's start (the tally's wall less its CPU time over N0) is added:
//
//   work(n, d)    = (draw_all + hits x (path + d)) / n
//   units(n, d)   = again(n) x cost_again + handoff(n) x cost_handoff(n) + woken(n) x cost_woken
//                   (all + d; an atomic: atomic(n), the add a take with n threads adding)
//   service(n, d) = (base_wall - start) / hits + units(n, d) - units(N0, 0)  where the base run
//                   was bound by the counter (its wall over 1.1 x work(N0, 0) + start), else
//                   units(n, d)
//   wall(n, d)    = start + max(work(n, d), hits x service(n, d))
//                   (one worker never waits: its wall is start + work(1, d))
//
// The class mix is carried to n along log2 of the count through the base run at N0 and the
// light run at 2 (held at N0's where there is no light run), each class clamped to [0, 1] and
// again = 1 - handoff - woken; a longer section keeps the base run's mix.
#include <string>
#include <utility>
#include <vector>

// Per hit: the takes by the same worker again, handoffs to a waiter on a CPU, to a sleeper.
struct class_mix {
    double again = 0;
    double handoff = 0;
    double woken = 0;
};

// A unit cost against a count (spinners on the line, or threads adding), ns, by increasing count;
// between the counts measured, linear in log2 of the count; beyond them, the nearest.
using cost_curve = std::vector<std::pair<int, double>>;
double cost_at(const cost_curve& curve, double count);

struct model_costs {
    cost_curve line;    // a line handoff against the spinners on it
    cost_curve atomic;  // an atomic add per take against the threads adding
    double wake_ns = -1;  // the futex wake to run across CPUs
};

enum class row_kind { section, atomic, private_tally };

// What the model takes of a row. A figure the row lacks is negative; `not_predicted` is filled in
// by model_input_missing.
struct model_input {
    row_kind kind = row_kind::section;
    double hits = 0;
    double draw_all_s = -1;  // the private tally's drawing of all points, on one worker
    double path_ns = -1;     // the guard's uncontended path
    int base_threads = 0;
    double base_wall_s = -1;
    bool has_base_mix = false;
    class_mix base_mix;
    class_mix base_mean_ns;  // each class's mean interval in the base run, ns; -1 where unseen
    double start_s = 0;      // a run's start, before the workers draw
    int light_threads = 0;  // 0: no light run
    bool has_light_mix = false;
    class_mix light_mix;
    bool two_modes = false;  // the base or light runs' walls fell into two modes
    int cpus = 0;
};

struct model_prediction {
    bool predicted = false;
    std::string not_predicted;  // why not, where not
    double wall_s = 0;
    double work_s = 0;       // work(n, d)
    double service_ns = 0;   // service(n, d)
    bool counter_bound = false;  // hits x service over work
    bool from_base_wall = false;  // service carried from the base run's wall
    bool uses_mix = false;   // a section's: priced by its class mix
    class_mix mix;           // the mix assumed
    double again_ns = 0;     // each class's unit cost assumed
    double handoff_ns = 0;
    double woken_ns = 0;
    double base_again_ns = 0;  // ... and at the base run
    double base_handoff_ns = 0;
    double base_woken_ns = 0;
};

// The mix at `threads` by the rule above.
class_mix carried_mix(const model_input& in, int threads);

// Why a row cannot be predicted at `threads`, or "".
std::string model_input_missing(const model_input& in, const model_costs& costs, int threads);

// The row's wall at `threads` workers with `delay_ns` more inside the section.
model_prediction predict_wall(const model_input& in, const model_costs& costs, int threads,
                              double delay_ns);
