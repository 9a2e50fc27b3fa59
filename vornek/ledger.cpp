// Where the time goes. A worker's ledger tells its share apart by the tracer's clock reads around
// every hit step; a row's ledger tells its wall time apart into counts from its traced runs times
// unit costs measured before the rows, and prints what they leave unexplained as the residual.
// No part is fitted to the time it is meant to explain.
#include <algorithm>
#include <cmath>
#include <map>

#include "vornek/trace.hpp"

namespace {

// The worker's wait split by the kernel's figures of its whole share: a worker blocks only
// waiting to enter, so its time neither on a CPU nor runnable lies in its wait; its time
// runnable without a CPU is placed in the wait as far as the wait holds it. The rest of the wait
// was spent on a CPU: spinning.
struct wait_split {
    double spin = 0, asleep = 0, runnable = 0;
};

wait_split split_wait(const worker_trace& w) {
    const double wait = static_cast<double>(w.ledger.wait_ns);
    wait_split out;
    if (w.run_ns < 0 || w.queue_ns < 0) {
        out.spin = wait;
        return out;
    }
    // The tracer's reads at the share's ends lie outside the kernel's figures.
    const double share = static_cast<double>(w.end_ns - w.begin_ns - w.ledger.tracer_ns);
    const double off = std::max(0.0, share - static_cast<double>(w.run_ns + w.queue_ns));
    out.asleep = std::min(wait, off);
    out.runnable = std::min(wait - out.asleep, static_cast<double>(w.queue_ns));
    out.spin = wait - out.asleep - out.runnable;
    return out;
}

// The timed steps' owner changes by (giver's CPU, taker's CPU). Each worker's changes on a CPU
// came from the other workers in proportion to their own changes, each from where it took the
// counter: the giver's CPU is not noted at the change, which would need a shared word.
std::vector<std::pair<std::pair<int, int>, double>> pairs_of(const trace_data& trace) {
    std::map<std::pair<int, int>, double> weights;
    double all = 0;
    for (const worker_trace& w : trace.workers) {
        all += static_cast<double>(w.sampled_takes);
    }
    for (const worker_trace& taker : trace.workers) {
        const double others = all - static_cast<double>(taker.sampled_takes);
        if (others <= 0) {
            continue;
        }
        for (const worker_trace& giver : trace.workers) {
            if (&giver == &taker) {
                continue;
            }
            for (const auto& [to, n] : taker.take_cpus) {
                for (const auto& [from, m] : giver.take_cpus) {
                    weights[{from, to}] += static_cast<double>(n) * static_cast<double>(m) / others;
                }
            }
        }
    }
    return {weights.begin(), weights.end()};
}

// The handoff between two CPUs as measured before the rows: none on one CPU, the pair's own
// where it was measured, else the median over the pairs.
double handoff_between(const calibration& c, int from, int to, double over_pairs) {
    if (from == to && from >= 0) {
        return 0;
    }
    if (from >= 0 && to >= 0) {
        const int a = std::min(from, to);
        const int b = std::max(from, to);
        if (const figure* f = find_figure(c, "handoff." + std::to_string(a) + "-" +
                                                 std::to_string(b))) {
            return f->ns.median;
        }
    }
    return over_pairs;
}

double median_of(const calibration& c, const char* key) {
    const figure* f = find_figure(c, key);
    return f != nullptr ? f->ns.median : -1;
}

// The wake-to-run of a sleeper woken from another CPU: between the fastest and the slowest pair
// measured, their middle; on one CPU, the wake on that CPU.
double wake_to_run(const context& c) {
    const double same = median_of(c.costs.figures, "wake.same");
    const double near = median_of(c.costs.figures, "wake.near");
    const double far = median_of(c.costs.figures, "wake.far");
    if (near >= 0 && far >= 0) {
        return (near + far) / 2;
    }
    return same;
}

const row_result* tally_row(const std::vector<row_result>& rows) {
    for (const row_result& r : rows) {
        if (is_unit(*r.program) && r.timed) {
            return &r;
        }
    }
    return nullptr;
}

// The price of one owner change over the row's traced runs, from the pairs they passed between.
double handoff_per_change(const row_result& r, const calibration& c, double over_pairs) {
    double weight = 0, ns = 0;
    for (const why_figures& w : r.why_runs) {
        for (const auto& [pair, n] : w.handoff_pairs) {
            weight += n;
            ns += n * handoff_between(c, pair.first, pair.second, over_pairs);
        }
    }
    return weight > 0 ? ns / weight : 0;
}

std::string why_no_ledger(const row_result& r, const context& c, const row_result* tally,
                          const spread* path) {
    if (!r.timed || r.hits <= 0) {
        return "the row has no timed wall time";
    }
    if (!r.traced || r.why.draw_share < 0) {
        return "the row has no traced run with a ledger";
    }
    if (!c.costs.measured) {
        return "the unit costs were not measured (--no-calibrate)";
    }
    if (tally == nullptr) {
        return "the private tally did not run: its wall time is the points' own";
    }
    if (r.program->timed_entry && path == nullptr) {
        return "the guard's uncontended path was not measured";
    }
    return "";
}

}  // namespace

void worker_ledger(const trace_data& trace, double hits, bool exclusive, why_figures* f) {
    if (trace.stopped || trace.workers.empty()) {
        return;
    }
    double share = 0, draw = 0, inside = 0, leave = 0, held_up = 0, sleeps = 0, woken = 0;
    double samples = 0;
    wait_split wait;
    bool sleeps_known = true;
    f->ledger_balance = 0;
    for (const worker_trace& w : trace.workers) {
        if (!w.has_ledger) {
            f->ledger_balance = -1;
            return;
        }
        const trace_ledger_figures& l = w.ledger;
        const double own = static_cast<double>(w.end_ns - w.begin_ns);
        const double sum = static_cast<double>(l.wait_ns + l.rest_ns + l.tracer_ns);
        if (own > 0) {
            f->ledger_balance = std::max(f->ledger_balance, std::fabs(sum / own - 1));
        }
        share += own;
        // What follows the guard taken, measured at every step, split as the timed steps split
        // theirs: holding it, leaving and drawing; without a timed step (a guard-less worker,
        // or too few hits), all drawing.
        const double rest = static_cast<double>(l.rest_ns);
        const double timed = static_cast<double>(l.timed_inside_ns + l.timed_leave_ns +
                                                 l.timed_draw_ns);
        const double in = timed > 0 ? static_cast<double>(l.timed_inside_ns) / timed : 0;
        const double out = timed > 0 ? static_cast<double>(l.timed_leave_ns) / timed : 0;
        inside += rest * in;
        leave += rest * out;
        draw += rest * (1 - in - out);
        held_up += static_cast<double>(l.timed_held_up_ns);
        samples += static_cast<double>(w.samples);
        const wait_split s = split_wait(w);
        wait.spin += s.spin;
        wait.asleep += s.asleep;
        wait.runnable += s.runnable;
        sleeps_known = sleeps_known && l.sleeps >= 0;
        sleeps += static_cast<double>(std::max(0LL, l.sleeps));
        woken += static_cast<double>(std::min(l.slow_takes, std::max(0LL, l.sleeps)));
    }
    if (share <= 0) {
        return;
    }
    f->draw_share = draw / share;
    f->spin_share = wait.spin / share;
    f->asleep_share = wait.asleep / share;
    f->runnable_share = wait.runnable / share;
    f->inside_share = inside / share;
    f->leave_share = leave / share;
    if (hits > 0) {
        f->sleeps_per_hit = sleeps_known ? sleeps / hits : -1;
        f->woken_per_hit = sleeps_known ? woken / hits : -1;
        // The timed steps held up, per timed step: one step in trace_sample_every of each
        // worker's hits is timed.
        f->held_up_ns_per_hit = samples > 0 ? held_up / samples : 0;
    }
    f->handoff_pairs = pairs_of(trace);
    // Held from the guard taken to its release begun: the release itself, and the wake call
    // after it, leave the section free.
    if (exclusive && trace.run_ns > 0) {
        f->section_busy_share = inside / static_cast<double>(trace.run_ns);
    }
}

void fill_ledgers(std::vector<row_result>* rows, const settings& s, const context& c) {
    const row_result* tally = tally_row(*rows);
    const double over_pairs = median_of(c.costs.figures, "handoff");
    const double wake = wake_to_run(c);
    // A call that wakes a sleeper costs its caller more than the bare call: the one measured
    // waking one, or the bare call where that is missing.
    const double waking = median_of(c.costs.figures, "wake_call");
    const double call = waking >= 0 ? waking : median_of(c.costs.figures, "futex_call");
    for (row_result& r : *rows) {
        time_ledger& l = r.ledger;
        const spread* path = path_cost(c.costs, r.program->row);
        l.missing = why_no_ledger(r, c, tally, path);
        if (!l.missing.empty()) {
            continue;
        }
        const double hits = r.hits;
        const why_figures& w = r.why;
        l.path_ns = path != nullptr ? path->median : 0;
        l.handoff_per_change_ns = handoff_per_change(r, c.costs.figures, std::max(0.0, over_pairs));
        const double changes = std::max(0.0, w.owner_changes_per_hit);
        l.handoff_ns = changes * l.handoff_per_change_ns;
        // Each sleeper is woken by a call; only a handoff to a woken worker waits for its wake.
        l.wake_ns = std::max(0.0, w.woken_per_hit) * std::max(0.0, wake);
        l.wake_call_ns = std::max(0.0, w.sleeps_per_hit) * std::max(0.0, call);
        l.held_up_ns = std::max(0.0, w.held_up_ns_per_hit);
        // The section's time is serial; the points are drawn on every thread at once, and
        // while one thread holds the section the others draw theirs, so the section hides
        // all but the points' time beyond its share on the other threads.
        const double section = l.path_ns + l.handoff_ns + l.wake_ns + l.wake_call_ns + l.held_up_ns;
        const double points = tally->wall_s * 1e9 / hits;
        const double threads = std::max(1, s.threads);
        l.points_ns = std::max(0.0, points - section * (threads - 1) / threads);
        l.model_ns = section + l.points_ns;
        l.wall_ns = r.wall_s * 1e9 / hits;
        l.residual = (l.wall_ns - l.model_ns) / l.wall_ns;
        l.known = true;
    }
}
