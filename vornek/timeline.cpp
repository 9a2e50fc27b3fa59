// The counter's timeline: every take of the counter is of one kind, counted at every step, and
// the sampled takes, merged by value, give the interval from each sampled take to the next. A
// kind's time is its count times its mean interval; the kinds' times add up to the span the
// sample estimates, which is checked against the span measured from the first take to the last.
#include <algorithm>
#include <cmath>

#include "vornek/trace.hpp"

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
    double counts[3] = {0, 0, 0};
    double first_ns = -1, last_ns = 0;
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
    first_ns = static_cast<double>(takes[0].ns);
    interval_sums sums[3];
    for (size_t i = 0; i + 1 < takes.size(); ++i) {
        if (!trace_take_starts(static_cast<unsigned long long>(takes[i].value),
                               static_cast<unsigned long long>(trace.take_stride)) ||
            takes[i + 1].value != takes[i].value + 1) {
            continue;
        }
        const take_point& end = takes[i + 1];
        const int k = end.kind == take_again ? 0 : end.kind == take_handoff ? 1 : 2;
        // Not clamped: a take timed a little early shortens its interval as much as it
        // lengthens the next, and the sum stays the span.
        sums[k].add(static_cast<double>(end.ns - takes[i].ns));
    }
    const double hits = counts[0] + counts[1] + counts[2] + 1;
    f->again_count = counts[0];
    f->handoff_count = counts[1];
    f->woken_count = counts[2];
    f->again_per_hit = counts[0] / hits;
    f->handoff_per_hit = counts[1] / hits;
    f->woken_per_hit = counts[2] / hits;
    double span = 0, variance = 0;
    double* means[3] = {&f->again_mean_ns, &f->handoff_mean_ns, &f->woken_mean_ns};
    double* errors[3] = {&f->again_mean_se_ns, &f->handoff_mean_se_ns, &f->woken_mean_se_ns};
    for (int k = 0; k < 3; ++k) {
        *means[k] = sums[k].mean();
        *errors[k] = sums[k].error();
        span += counts[k] * std::max(0.0, *means[k]);
        variance += counts[k] * counts[k] * std::pow(std::max(0.0, *errors[k]), 2);
    }
    f->intervals = sums[0].n + sums[1].n + sums[2].n;
    const double measured = last_ns - first_ns;
    if (measured <= 0 || span <= 0) {
        return;
    }
    f->span_ns = span;
    f->span_estimate = span / measured;
    f->span_estimate_se = std::sqrt(variance) / measured;
    f->span_share = trace.run_ns > 0 ? measured / static_cast<double>(trace.run_ns) : -1;
    // The hold opens every interval, whatever the kind of take that ends it.
    const double hold = std::max(0.0, mean_hold(trace, exclusive));
    f->hold_ns = mean_hold(trace, exclusive);
    // A kind that no sampled interval ended has no time in the estimate: neither its own share
    // nor the hold its intervals opened, and the span's check says how much that leaves out.
    double* shares[3] = {&f->again_share, &f->handoff_share, &f->woken_share};
    double held = 0;
    for (int k = 0; k < 3; ++k) {
        const bool sampled = *means[k] >= 0;
        *shares[k] = sampled ? counts[k] * (*means[k] - hold) / span : 0;
        held += sampled ? counts[k] * hold : 0;
    }
    f->held_share = held / span;
}
