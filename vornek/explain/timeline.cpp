// The counter's timeline: every take of the counter is of one kind, counted at every step, and
// the sampled takes, merged by value, give the interval from each sampled take to the next. A
// kind's time is its count times its mean interval; the kinds' times add up to the span the
// sample estimates, which is checked against the span measured from the first take to the last.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "vornek/explain/explain.hpp"

namespace {

struct interval_sums {
    double n = 0, sum = 0, squares = 0;
    void add(double ns) {
        n += 1;
        sum += ns;
        squares += ns * ns;
    }
    double mean() const { return n > 0 ? sum / n : -1; }
    // The standard error of the mean; of one interval, none.
    double error() const {
        if (n < 2) {
            return -1;
        }
        const double m = sum / n;
        return std::sqrt(std::max(0.0, (squares - n * m * m) / (n - 1)) / n);
    }
};

// The timed steps' mean hold, from the guard taken to the release begun, of the steps not held
// up (inside over trace_held_up_ns: preempted or interrupted holding the guard), whose rare
// long holds the sampled intervals carry as they carry every other rare long interval: one
// such hold among the timed steps alone could make the mean hold longer than the intervals it
// opens. 0 for a guard without a section (an atomic add), -1 when no worker timed one.
double mean_hold(const trace_data& trace, bool exclusive) {
    if (!exclusive) {
        return 0;
    }
    double inside = 0, samples = 0;
    for (const worker_trace& w : trace.workers) {
        if (!w.has_ledger) {
            return -1;
        }
        inside += static_cast<double>(w.ledger.timed_inside_ns - w.ledger.timed_held_up_ns);
        samples += static_cast<double>(w.samples);
    }
    return samples > 0 ? inside / samples : -1;
}

}  // namespace

void counter_timeline(const trace_data& trace, bool exclusive, why_figures* f) {
    if (!trace.has_timeline || trace.workers.empty()) {
        return;
    }
    // Each kind's takes, exact, in the order of take_kinds.
    double counts[std::size(take_kinds)] = {};
    double last_ns = 0;
    long long last_value = -1;
    for (const worker_trace& w : trace.workers) {
        counts[0] += static_cast<double>(w.counter.again);
        counts[1] += static_cast<double>(w.counter.handoff);
        counts[2] += static_cast<double>(w.counter.woken);
        if (w.counter.last_value > last_value) {
            last_value = w.counter.last_value;
            last_ns = static_cast<double>(w.counter.last_ns);
        }
    }
    const std::vector<take_point>& takes = trace.sampled;
    if (takes.empty() || takes[0].value != 0) {
        return;
    }
    const double first_ns = static_cast<double>(takes[0].ns);
    // The timeline twin times a sampled take by a read after its release, which delays only the
    // same worker's next attempt: a take again after it holds one read that no other does,
    // measured on its own at the run's start.
    const double read_ns = static_cast<double>(trace.read_ns);
    interval_sums sums[std::size(take_kinds)];
    for (size_t i = 0; i + 1 < takes.size(); ++i) {
        if (!trace_take_starts(static_cast<unsigned long long>(takes[i].value),
                               static_cast<unsigned long long>(trace.take_stride)) ||
            takes[i + 1].value != takes[i].value + 1) {
            continue;
        }
        const take_point& end = takes[i + 1];
        for (size_t k = 0; k < std::size(take_kinds); ++k) {
            // Not clamped: a take timed a little early shortens its interval as much as it
            // lengthens the next, and the sum stays the span.
            if (take_kinds[k].kind == end.kind) {
                sums[k].add(static_cast<double>(end.ns - takes[i].ns) -
                            (end.kind == take_again ? read_ns : 0));
            }
        }
    }
    const double hits = counts[0] + counts[1] + counts[2] + 1;
    double span = 0, variance = 0;
    f->intervals = 0;
    for (size_t k = 0; k < std::size(take_kinds); ++k) {
        const take_kind_fields& kind = take_kinds[k];
        f->*kind.count = counts[k];
        f->*kind.per_hit = counts[k] / hits;
        f->*kind.mean_ns = sums[k].mean();
        f->*kind.mean_se_ns = sums[k].error();
        span += counts[k] * std::max(0.0, f->*kind.mean_ns);
        variance += counts[k] * counts[k] * std::pow(std::max(0.0, f->*kind.mean_se_ns), 2);
        f->intervals += sums[k].n;
    }
    const double measured = last_ns - first_ns;
    if (measured <= 0 || span <= 0) {
        return;
    }
    f->span_ns = span;
    f->span_estimate = span / measured;
    f->span_estimate_se = std::sqrt(variance) / measured;
    f->span_share = trace.run_ns > 0 ? measured / static_cast<double>(trace.run_ns) : -1;
    // The hold opens every interval, whatever the kind of take that ends it. A kind that no
    // sampled interval ended has no time in the estimate: neither its own share nor the hold
    // its intervals opened, and the span's check says how much that leaves out.
    f->hold_ns = mean_hold(trace, exclusive);
    const double hold = std::max(0.0, f->hold_ns);
    double held = 0;
    for (size_t k = 0; k < std::size(take_kinds); ++k) {
        const take_kind_fields& kind = take_kinds[k];
        const bool sampled = f->*kind.mean_ns >= 0;
        f->*kind.share = sampled ? counts[k] * (f->*kind.mean_ns - hold) / span : 0;
        held += sampled ? counts[k] * hold : 0;
    }
    f->held_share = held / span;
}
