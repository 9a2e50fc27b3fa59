// Where a worker's time goes: its ledger tells its share apart by the tracer's clock reads around
// every hit step, and the kernel's figures of its share split its wait.
#include <algorithm>
#include <cmath>
#include <map>

#include "vornek/explain/explain.hpp"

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

}  // namespace

void worker_ledger(const trace_data& trace, double hits, why_figures* f) {
    if (trace.stopped || trace.workers.empty()) {
        return;
    }
    double share = 0, draw = 0, inside = 0, leave = 0, held_up = 0, sleeps = 0, tracer = 0;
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
        tracer += static_cast<double>(l.tracer_ns);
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
    f->tracer_share = tracer / share;
    if (hits > 0) {
        f->sleeps_per_hit = sleeps_known ? sleeps / hits : -1;
        // The timed steps held up, per timed step: one step in trace_sample_every of each
        // worker's hits is timed.
        f->held_up_ns_per_hit = samples > 0 ? held_up / samples : 0;
    }
    f->handoff_pairs = handoff_pairs_of(trace);
}

// The timed steps' owner changes by (giver's CPU, taker's CPU). Each worker's changes on a CPU
// came from the other workers in proportion to their own changes, each from where it took the
// counter: the giver's CPU is not noted at the change, which would need a shared word.
std::vector<std::pair<std::pair<int, int>, double>> handoff_pairs_of(const trace_data& trace) {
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
