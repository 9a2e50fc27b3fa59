// The rank test: U counted pair by pair, its exact distribution under the null hypothesis counted
// by the ways the ranks can be shared out, and the normal approximation beyond.
#include "support/mann_whitney.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace {

// The number of ways to split n_a + n_b ranks into n_a and n_b with each U, for U from 0 to
// n_a * n_b: c(m, n, u) = c(m - 1, n, u - n) + c(m, n - 1, u), the largest rank in the first
// sample or the second.
std::vector<double> u_counts(int n_a, int n_b) {
    const size_t width = static_cast<size_t>(n_a) * static_cast<size_t>(n_b) + 1;
    // counts[n][u] for the current m, n from 0 to n_b.
    std::vector<std::vector<double>> counts(static_cast<size_t>(n_b) + 1,
                                            std::vector<double>(width, 0));
    for (auto& c : counts) {
        c[0] = 1;  // m = 0: one way, U = 0
    }
    for (int m = 1; m <= n_a; ++m) {
        std::vector<std::vector<double>> next(static_cast<size_t>(n_b) + 1,
                                              std::vector<double>(width, 0));
        next[0][0] = 1;
        for (int n = 1; n <= n_b; ++n) {
            for (size_t u = 0; u < width; ++u) {
                const double top_in_a = u >= static_cast<size_t>(n) ? counts[static_cast<size_t>(n)][u - static_cast<size_t>(n)] : 0;
                next[static_cast<size_t>(n)][u] = top_in_a + next[static_cast<size_t>(n) - 1][u];
            }
        }
        counts = std::move(next);
    }
    return counts[static_cast<size_t>(n_b)];
}

double exact_p(double u, int n_a, int n_b) {
    const std::vector<double> c = u_counts(n_a, n_b);
    double total = 0, below = 0, above = 0;
    for (size_t k = 0; k < c.size(); ++k) {
        total += c[k];
        below += static_cast<double>(k) <= u ? c[k] : 0;
        above += static_cast<double>(k) >= u ? c[k] : 0;
    }
    return std::min(1.0, 2 * std::min(below, above) / total);
}

}  // namespace

rank_test mann_whitney(const std::vector<double>& a, const std::vector<double>& b) {
    rank_test t;
    bool ties = false;
    for (const double x : a) {
        for (const double y : b) {
            t.u += x > y ? 1 : x == y ? 0.5 : 0;
            ties = ties || x == y;
        }
    }
    std::vector<double> all(a);
    all.insert(all.end(), b.begin(), b.end());
    std::sort(all.begin(), all.end());
    // Ties within a sample change the ranks' variance too.
    double tie_sum = 0;
    for (size_t i = 0; i < all.size();) {
        size_t j = i;
        while (j < all.size() && all[j] == all[i]) {
            ++j;
        }
        const double run = static_cast<double>(j - i);
        tie_sum += run * run * run - run;
        ties = ties || run > 1;
        i = j;
    }
    const int n_a = static_cast<int>(a.size());
    const int n_b = static_cast<int>(b.size());
    if (!ties && n_a + n_b <= exact_limit) {
        t.exact = true;
        t.p = exact_p(t.u, n_a, n_b);
        return t;
    }
    const double n = n_a + n_b;
    const double mean = n_a * static_cast<double>(n_b) / 2;
    const double variance = n_a * static_cast<double>(n_b) / 12 * ((n + 1) - tie_sum / (n * (n - 1)));
    if (variance <= 0) {
        return t;  // every value the same: nothing tells the samples apart
    }
    const double off = std::max(0.0, std::fabs(t.u - mean) - 0.5);
    t.p = std::min(1.0, std::erfc(off / std::sqrt(variance) / std::sqrt(2.0)));
    return t;
}

double least_p(int n_a, int n_b) {
    if (n_a < 1 || n_b < 1) {
        return 1;
    }
    // All of one sample above all of the other: one way in C(n_a + n_b, n_a), on either side.
    double ways = 1;
    for (int k = 1; k <= n_a; ++k) {
        ways = ways * (n_b + k) / k;
    }
    return std::min(1.0, 2 / ways);
}

std::vector<double> benjamini_hochberg(const std::vector<double>& p) {
    const size_t m = p.size();
    std::vector<size_t> order(m);
    for (size_t i = 0; i < m; ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return p[a] < p[b]; });
    std::vector<double> q(m);
    double least = 1;
    // From the largest p down: the k-th smallest scaled by m / k, never above a larger one's.
    for (size_t k = m; k >= 1; --k) {
        const size_t i = order[k - 1];
        least = std::min(least, p[i] * static_cast<double>(m) / static_cast<double>(k));
        q[i] = least;
    }
    return q;
}
