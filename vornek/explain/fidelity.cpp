// Whether a row's timeline describes its shipped program: the timeline twin's owner changes per
// hit, held against those the count twin counted on the program's own loop.
#include <algorithm>

#include "vornek/explain/explain.hpp"
#include "vornek/show/show.hpp"

namespace {

// A count per hit with three significant digits and never an exponent: tables and the summary
// print no exponents.
std::string per_hit(double v) {
    if (v >= 0.001 || v <= 0) {
        return format("%.3g", v);
    }
    int digits = 3;
    for (double x = v; x < 1; x *= 10) {
        ++digits;
    }
    const std::string pattern = "%." + std::to_string(digits - 1) + "f";
    return format(pattern.c_str(), v);
}

}  // namespace

fidelity fidelity_of(const row_result& r) {
    if (!r.traced || r.why.stopped) {
        return fidelity{};
    }
    return fidelity_between(r.count_runs, r.why_lo.owner_changes_per_hit,
                            r.why.owner_changes_per_hit, r.why_hi.owner_changes_per_hit);
}

std::string fidelity_words(const row_result& r) {
    const fidelity f = fidelity_of(r);
    if (!f.moved) {
        return "";
    }
    return "the tracer moved this guard's owner changes from " + per_hit(f.count) +
           " to " + per_hit(f.traced) + " per hit: its timeline describes " +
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
        return "its timeline failed the check: its owner changes, " + per_hit(changes) +
               " per hit, lie outside the traced runs' " +
               per_hit(r.why_lo.owner_changes_per_hit) + " to " +
               per_hit(r.why_hi.owner_changes_per_hit);
    }
    return "";
}
