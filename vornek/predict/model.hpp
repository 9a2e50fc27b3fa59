#pragma once

// vornek --predict's model of a row's wall time at another worker count, or with a longer
// section, from runs at a few small counts and the machine's unit costs. Nothing in it is fitted
// to the run it predicts.
//
// The counter serves one hit at a time. Each hit's take is of one class: the same worker again
// (its path and one hit's drawing), a handoff to a waiter on a CPU (its path and the cache line
// moved with `n - 1` spinners on it), a handoff to a sleeper (the futex wake to run). The
// service time per hit is the classes' unit costs weighted by the class mix; the workers' own
// time is the private tally's drawing of all points, plus every hit's path, shared by n:
//
//   work(n, d)    = (draw_all + hits x (path + d)) / n
//   units(n, d)   = again(n) x (path + draw_hit + d) + handoff(n) x (path + line(n - 1) + d)
//                   + woken(n) x (wake + d)                       (an atomic: atomic(n))
//   service(n, d) = base_wall / hits + units(n, d) - units(N0, 0)   where the base run at N0 was
//                   bound by the counter (its wall over 1.1 x work(N0, 0)), else units(n, d)
//   wall(n, d)    = max(work(n, d), hits x service(n, d))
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
    class_mix mix;           // the mix assumed
    double again_ns = 0;     // each class's unit cost assumed
    double handoff_ns = 0;
    double woken_ns = 0;
};

// The mix at `threads` by the rule above.
class_mix carried_mix(const model_input& in, int threads);

// Why a row cannot be predicted at `threads`, or "".
std::string model_input_missing(const model_input& in, const model_costs& costs, int threads);

// The row's wall at `threads` workers with `delay_ns` more inside the section.
model_prediction predict_wall(const model_input& in, const model_costs& costs, int threads,
                              double delay_ns);
