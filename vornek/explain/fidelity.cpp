// Whether a row's timeline describes its shipped program: the timeline twin's owner changes per
// hit, held against those the count twin counted on the program's own loop.
#include <algorithm>
#include <vector>

#include "vornek/explain/explain.hpp"
#include "vornek/show/show.hpp"

fidelity fidelity_of(const row_result& r) {
    fidelity f;
    if (!r.traced || r.count_runs.empty() || r.why.owner_changes_per_hit < 0 || r.why.stopped) {
        return f;
    }
    std::vector<double> counts = r.count_runs;
    std::sort(counts.begin(), counts.end());
    f.known = true;
    f.count = median(counts);
    f.count_lo = counts.front();
    f.count_hi = counts.back();
    f.traced = r.why.owner_changes_per_hit;
    const double traced_range = r.why_hi.owner_changes_per_hit - r.why_lo.owner_changes_per_hit;
    f.tolerance = std::max({f.count_hi - f.count_lo, traced_range, fidelity_floor * f.count,
                            fidelity_floor_per_hit});
    f.moved = f.traced > f.count + f.tolerance || f.traced < f.count - f.tolerance;
    return f;
}

std::string fidelity_words(const row_result& r) {
    const fidelity f = fidelity_of(r);
    if (!f.moved) {
        return "";
    }
    return "the tracer moved this guard's owner changes from " + format("%.3g", f.count) +
           " to " + format("%.3g", f.traced) + " per hit: its timeline describes " +
           (f.traced > f.count ? "a slower program" : "another program");
}

std::string timeline_failure(const row_result& r) {
    const why_figures& w = r.why;
    if (!r.traced || !has_timeline(w)) {
        return "";
    }
    // A few sampled intervals give an estimate a single long one (a preemption, an interrupt)
    // moves far: beyond twice its standard error as well, not only beyond the tenth.
    const double off = w.span_estimate - 1;
    const double bound = std::max(timeline_span_tolerance, 2 * std::max(0.0, w.span_estimate_se));
    if (off > bound || off < -bound) {
        return "its timeline failed the check: the sample's estimate of the span is " +
               format("%+.0f", 100 * off) + " % off the span measured, beyond " +
               format("%.0f", 100 * bound) + " %";
    }
    // The timeline is one run's, the owner changes every run's: one outside their range is of
    // another run, or miscounted.
    const double changes = w.handoff_per_hit + std::max(0.0, w.woken_per_hit);
    const double slack = 1e-6;
    if (w.owner_changes_per_hit >= 0 && w.handoff_per_hit >= 0 &&
        (changes < r.why_lo.owner_changes_per_hit - slack ||
         changes > r.why_hi.owner_changes_per_hit + slack)) {
        return "its timeline failed the check: its owner changes, " + format("%.3g", changes) +
               " per hit, lie outside the traced runs' " +
               format("%.3g", r.why_lo.owner_changes_per_hit) + " to " +
               format("%.3g", r.why_hi.owner_changes_per_hit);
    }
    return "";
}
