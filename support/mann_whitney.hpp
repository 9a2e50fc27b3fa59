#pragma once

// The Mann-Whitney U test of two samples, two-sided: whether the values of one tend to lie above
// those of the other, from their ranks alone, so that one run slowed by the machine weighs no
// more than any other run.
#include <vector>

struct rank_test {
    double u = 0;  // pairs (a, b) with a above b, ties counting a half
    double p = 1;  // the two-sided p-value
    bool exact = false;  // from the exact distribution (no ties, small samples); else normal
};

// U of `a` against `b`, and its two-sided p-value: exact for samples without ties of up to
// exact_limit values together, else the normal approximation with the correction for ties and
// for continuity. Each sample holds one value at least.
inline constexpr int exact_limit = 60;
rank_test mann_whitney(const std::vector<double>& a, const std::vector<double>& b);

// The smallest two-sided p-value that samples of n_a and n_b values can give: at or above the
// level, the test cannot reject whatever the runs are.
double least_p(int n_a, int n_b);

// The Benjamini-Hochberg adjusted p-values of a family of tests, in the order given: those at
// or below a level are the family's discoveries, with the expected share of false ones among
// them held at that level whatever the number of tests.
std::vector<double> benjamini_hochberg(const std::vector<double>& p);
