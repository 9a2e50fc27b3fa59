// Whether a timeline twin's owner changes per hit are those of the count twin's runs on the
// program's own loop, within their spread: what vornek and bench/timeline_check both judge.
#pragma once

#include <vector>

// The tolerance is the larger of either's range over its runs, fidelity_floor of the count (two
// runs of the shipped program differ by that much) and fidelity_floor_per_hit.
inline constexpr double fidelity_floor = 0.1;
inline constexpr double fidelity_floor_per_hit = 0.002;

struct fidelity {
    bool known = false;
    double count = -1;  // the count twin's median owner changes per hit
    double count_lo = -1;
    double count_hi = -1;
    double traced = -1;  // the timeline twin's
    double tolerance = -1;
    bool moved = false;  // beyond the tolerance: its timeline describes another program
};

// The count twin's runs against the timeline twin's median and range over its runs; unknown
// without count runs or with a negative owner count.
fidelity fidelity_between(const std::vector<double>& counts, double traced_lo, double traced,
                          double traced_hi);

// "faithful", "moved", or "-" where unknown.
const char* fidelity_verdict(const fidelity& f);
