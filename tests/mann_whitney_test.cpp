// The rank test against published critical values and p-values worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/mann_whitney.hpp"

namespace {

// Two samples of n values each, without ties, whose U (of the first against the second) is `u`:
// the second sample sits at 0.5, 1.5, ..., and each value of the first lies above as many of
// them as it is given, at most n, a thousandth apart so that no two tie.
std::pair<std::vector<double>, std::vector<double>> samples_with_u(int n, int u) {
    std::vector<double> a, b;
    for (int j = 0; j < n; ++j) {
        b.push_back(j + 0.5);
    }
    int left = u;
    for (int i = 0; i < n; ++i) {
        const int above = std::min(n, left);
        left -= above;
        a.push_back(above + 0.001 * i);
    }
    return {a, b};
}

// The two-sided 5 % critical values of U for equal samples, as the published tables give them:
// U at or below the value rejects, one above it does not.
struct critical_case {
    int n;
    int critical;
};

void PrintTo(const critical_case& c, std::ostream* os) {
    *os << "n = " << c.n << ", critical U = " << c.critical;
}

class CriticalValue : public testing::TestWithParam<critical_case> {};

TEST_P(CriticalValue, RejectsAtTheTablesValueAndNotAbove) {
    const critical_case c = GetParam();
    const auto [a, b] = samples_with_u(c.n, c.critical);
    const rank_test at = mann_whitney(a, b);
    EXPECT_EQ(at.u, c.critical);
    EXPECT_TRUE(at.exact);
    EXPECT_LE(at.p, 0.05);
    const auto [a1, b1] = samples_with_u(c.n, c.critical + 1);
    EXPECT_GT(mann_whitney(a1, b1).p, 0.05);
    // Two-sided: the samples the other way round give the same p.
    EXPECT_DOUBLE_EQ(mann_whitney(b, a).p, at.p);
    EXPECT_EQ(mann_whitney(b, a).u, c.n * c.n - c.critical);
}

INSTANTIATE_TEST_SUITE_P(Tables, CriticalValue,
                         testing::Values(critical_case{5, 2}, critical_case{6, 5},
                                         critical_case{7, 8}, critical_case{8, 13},
                                         critical_case{9, 17}, critical_case{10, 23},
                                         critical_case{20, 127}),
                         [](const testing::TestParamInfo<critical_case>& i) {
                             return "n" + std::to_string(i.param.n);
                         });

// Worked by hand: of the C(6, 3) = 20 ways to share six ranks, one puts all of a sample below
// the other, so U = 0 has p = 2/20; of C(8, 4) = 70, U = 0 and U = 1 take one way each on either
// side, so U = 1 has p = 4/70.
TEST(MannWhitney, ExactPValuesWorkedByHand) {
    EXPECT_DOUBLE_EQ(mann_whitney({1, 2, 3}, {4, 5, 6}).p, 0.1);
    EXPECT_DOUBLE_EQ(mann_whitney({1, 2, 3, 5}, {4, 6, 7, 8}).p, 4.0 / 70);
    EXPECT_DOUBLE_EQ(mann_whitney({1, 2, 3, 5}, {4, 6, 7, 8}).u, 1);
    // Samples that interleave evenly: U at its mean, nothing to tell them apart.
    EXPECT_DOUBLE_EQ(mann_whitney({1, 4}, {2, 3}).p, 1);
}

// Worked by hand: a = {1, 2, 3, 3}, b = {3, 4, 5, 6}. U = 0.5 + 0.5 = 1 (the two 3s of a tie
// with b's); a tie of three values gives 3^3 - 3 = 24, so the variance is 16/12 (9 - 24/56) =
// 11.4286; |U - 8| - 0.5 = 6.5 is 1.9227 standard deviations, two-sided p = 0.05451.
TEST(MannWhitney, TiesTakeTheCorrectedNormalApproximation) {
    const rank_test t = mann_whitney({1, 2, 3, 3}, {3, 4, 5, 6});
    EXPECT_FALSE(t.exact);
    EXPECT_DOUBLE_EQ(t.u, 1);
    EXPECT_NEAR(t.p, 0.05451, 0.00001);
    // Every value the same: no evidence either way.
    EXPECT_DOUBLE_EQ(mann_whitney({2, 2, 2}, {2, 2}).p, 1);
}

// The least p of 3 runs against 3 is 2/20 and of 4 against 4 is 2/70: a test at 5 % needs 4
// runs a side, or 3 against 5 (2/56).
TEST(MannWhitney, LeastPSaysWhenTooFewRunsCanReject) {
    EXPECT_DOUBLE_EQ(least_p(3, 3), 0.1);
    EXPECT_DOUBLE_EQ(least_p(4, 4), 2.0 / 70);
    EXPECT_DOUBLE_EQ(least_p(3, 5), 2.0 / 56);
    EXPECT_DOUBLE_EQ(least_p(3, 4), 2.0 / 35);
    EXPECT_DOUBLE_EQ(least_p(1, 1), 1);
    EXPECT_DOUBLE_EQ(least_p(0, 5), 1);
}

// Benjamini-Hochberg, worked by hand: the k-th smallest of m p-values times m / k, then each
// lowered to the least of those at or above its rank. In the second family the fifth value
// (0.042 * 8 / 5) lowers the third and fourth; ties share their value; no family, no values.
TEST(FalseDiscoveries, AdjustedPValuesWorkedByHand) {
    const std::vector<double> four = benjamini_hochberg({0.01, 0.04, 0.03, 0.005});
    const std::vector<double> four_by_hand = {0.02, 0.04, 0.04, 0.02};
    ASSERT_EQ(four.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(four[i], four_by_hand[i], 1e-12) << i;
    }
    const std::vector<double> eight =
        benjamini_hochberg({0.205, 0.042, 0.001, 0.06, 0.008, 0.039, 0.074, 0.041});
    const std::vector<double> eight_by_hand = {0.205,  0.0672, 0.008,  0.08,
                                               0.032,  0.0672, 0.592 / 7, 0.0672};
    ASSERT_EQ(eight.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_NEAR(eight[i], eight_by_hand[i], 1e-12) << i;
    }
    const std::vector<double> tied = benjamini_hochberg({0.02, 0.02});
    EXPECT_NEAR(tied[0], 0.02, 1e-12);
    EXPECT_NEAR(tied[1], 0.02, 1e-12);
    EXPECT_TRUE(benjamini_hochberg({}).empty());
}

}  // namespace
