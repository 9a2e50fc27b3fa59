// The model of vornek --predict (model.hpp): a row's wall from its base runs and unit costs.
#include "vornek/predict/model.hpp"

#include <algorithm>
#include <cmath>

// Prices a run at another worker count by comparing two times, the workers' own work shared among
// them and the counter serving hits one by one, and taking the longer. predict_wall first lets
// model_input_missing turn away rows that lack a figure, then prices the base run and the target
// run with the same helpers, so that their difference can shift the measured base wall. Curve
// lookups hold the end values outside the measured counts and give -1 for an empty curve. The
// functions share no state.
double cost_at(const cost_curve& curve, double count) {
    if (curve.empty()) {
        return -1;
    }
    if (count <= curve.front().first) {
        return curve.front().second;
    }
    for (size_t i = 0; i + 1 < curve.size(); ++i) {
        const double a = curve[i].first;
        const double b = curve[i + 1].first;
        if (count <= b) {
            // With points (4, 40) and (8, 60), a count of 6 gives t = 0.585 and a cost of about
            // 51.7.
            const double t = (std::log2(count) - std::log2(a)) / (std::log2(b) - std::log2(a));
            return curve[i].second + t * (curve[i + 1].second - curve[i].second);
        }
    }
    return curve.back().second;
}

namespace {

double clamp01(double v) {
    return std::min(1.0, std::max(0.0, v));
}

// Each class's cost of one take at `threads`, ns, with `delay_ns` inside the section.
void class_costs(const model_input& in, const model_costs& costs, int threads, double delay_ns,
                 double* again, double* handoff, double* woken) {
    const double draw_hit_ns = in.hits > 0 ? 1e9 * in.draw_all_s / in.hits : 0;
    // A lone worker is priced at one spinner, the lowest count looked up. At the base count both
    // line costs are equal, so a measured handoff stands as it is; a mean of 120 with the line
    // going from 40 to 55 becomes 135.
    const double line_ns = cost_at(costs.line, std::max(1, threads - 1));
    const double base_line_ns = cost_at(costs.line, std::max(1, in.base_threads - 1));
    const class_mix& m = in.base_mean_ns;
    *again = (m.again >= 0 ? m.again : in.path_ns + draw_hit_ns) + delay_ns;
    *handoff = (m.handoff >= 0 ? m.handoff + line_ns - base_line_ns : in.path_ns + line_ns) + delay_ns;
    *woken = (m.woken >= 0 ? m.woken : costs.wake_ns) + delay_ns;
}

double units_ns(const model_input& in, const model_costs& costs, int threads, double delay_ns,
                const class_mix& mix, double* again, double* handoff, double* woken) {
    if (in.kind == row_kind::atomic) {
        *again = *handoff = cost_at(costs.atomic, threads) + delay_ns;
        *woken = 0;
        return *again;
    }
    class_costs(in, costs, threads, delay_ns, again, handoff, woken);
    return mix.again * *again + mix.handoff * *handoff + mix.woken * *woken;
}

double work_s(const model_input& in, int threads, double delay_ns) {
    return (in.draw_all_s + in.hits * (in.path_ns + delay_ns) * 1e-9) / threads;
}

}  // namespace

class_mix carried_mix(const model_input& in, int threads) {
    class_mix m = in.base_mix;
    if (in.has_light_mix && in.light_threads > 0 && in.light_threads != in.base_threads) {
        // Light 2, base 8 and target 32 give t = 1, so a handoff share going from 0.3 to 0.5 is
        // carried on to 0.7. Equal light and base counts are kept out above, as they would divide
        // by zero.
        const double t = (std::log2(threads) - std::log2(in.base_threads)) /
                         (std::log2(in.base_threads) - std::log2(in.light_threads));
        m.handoff = in.base_mix.handoff + t * (in.base_mix.handoff - in.light_mix.handoff);
        m.woken = in.base_mix.woken + t * (in.base_mix.woken - in.light_mix.woken);
    }
    m.handoff = clamp01(m.handoff);
    m.woken = clamp01(m.woken);
    // Each share can be within range and the sum still over 1: 0.9 and 0.6 become 0.6 and 0.4,
    // which keeps again from going negative.
    if (m.handoff + m.woken > 1) {
        const double over = m.handoff + m.woken;
        m.handoff /= over;
        m.woken /= over;
    }
    m.again = 1 - m.handoff - m.woken;
    return m;
}

std::string model_input_missing(const model_input& in, const model_costs& costs, int threads) {
    if (threads > in.cpus) {
        return "more workers than CPUs";
    }
    if (in.two_modes) {
        return "two modes: the small runs' walls fell into two groups";
    }
    if (in.base_wall_s <= 0 || in.hits <= 0) {
        return "the base run has no wall time";
    }
    // Returns before the tests below because a private tally is scaled from its base wall alone.
    if (in.kind == row_kind::private_tally) {
        return "";
    }
    if (in.draw_all_s < 0) {
        return "the private tally did not run";
    }
    if (in.kind == row_kind::atomic) {
        return costs.atomic.empty() ? "the atomic's cost per take was not measured" : "";
    }
    if (!in.has_base_mix) {
        return "no timeline: the class mix is not known";
    }
    if (in.path_ns < 0) {
        return "the guard's uncontended path was not measured";
    }
    // Tested here because cost_at answers -1 for an empty curve, which would enter the sums as a
    // cost.
    if (costs.line.empty() || costs.wake_ns < 0) {
        return "the line handoff or the futex wake was not measured";
    }
    return "";
}

model_prediction predict_wall(const model_input& in, const model_costs& costs, int threads,
                              double delay_ns) {
    model_prediction p;
    p.not_predicted = model_input_missing(in, costs, threads);
    if (!p.not_predicted.empty()) {
        return p;
    }
    p.predicted = true;
    if (in.kind == row_kind::private_tally) {
        p.work_s = (in.base_wall_s - in.start_s) * in.base_threads / threads;
        p.wall_s = in.start_s + p.work_s;
        return p;
    }
    p.uses_mix = in.kind == row_kind::section;
    p.mix = delay_ns > 0 ? in.base_mix : carried_mix(in, threads);
    // The base is priced without the delay, so the whole delay stays in the difference between the
    // two unit costs.
    const double base_units = units_ns(in, costs, in.base_threads, 0, in.base_mix, &p.base_again_ns,
                                       &p.base_handoff_ns, &p.base_woken_ns);
    const double units =
        units_ns(in, costs, threads, delay_ns, p.mix, &p.again_ns, &p.handoff_ns, &p.woken_ns);
    const double base_s = in.base_wall_s - in.start_s;
    p.from_base_wall = base_s > 1.1 * work_s(in, in.base_threads, 0);
    // A base run of 2 s over 1e8 hits is 20 ns a hit; units of 35 against 30 at the base make it
    // 25.
    p.service_ns = p.from_base_wall ? 1e9 * base_s / in.hits + units - base_units : units;
    p.work_s = work_s(in, threads, delay_ns);
    // One worker never waits: its takes are in its own time.
    const double counter_s = threads > 1 ? in.hits * p.service_ns * 1e-9 : 0;
    p.counter_bound = counter_s > p.work_s;
    p.wall_s = in.start_s + std::max(p.work_s, counter_s);
    return p;
}
