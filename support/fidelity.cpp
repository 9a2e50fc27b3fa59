/*
 * Sorts the count runs for their median and range, derives a tolerance, and tests the traced
 * median against it; the verdict only words that result.
 */
#include "support/fidelity.hpp"

#include <algorithm>

fidelity fidelity_between(const std::vector<double>& counts, double traced_lo, double traced,
                          double traced_hi) {
    fidelity f;
    // The median, front() and back() below need at least one run.
    if (counts.empty() || traced < 0) {
        return f;
    }
    std::vector<double> sorted = counts;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    f.known = true;
    f.count = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    f.count_lo = sorted.front();
    f.count_hi = sorted.back();
    f.traced = traced;
    // Counts 0.50, 0.52, 0.56 and a traced range of 0.03 give max(0.06, 0.03, 0.052, 0.002) =
    // 0.06: a traced 0.57 has not moved.
    f.tolerance = std::max({f.count_hi - f.count_lo, traced_hi - traced_lo,
                            fidelity_floor * f.count, fidelity_floor_per_hit});
    f.moved = f.traced > f.count + f.tolerance || f.traced < f.count - f.tolerance;
    return f;
}

const char* fidelity_verdict(const fidelity& f) {
    return !f.known ? "-" : f.moved ? "moved" : "faithful";
}
