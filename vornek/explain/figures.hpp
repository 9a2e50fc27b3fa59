#pragma once

// A row's figures from its runs.
#include <vector>

#include "vornek/vornek.hpp"

// The middle value of `v`, or the mean of its two middle ones; `v` holds one value at least.
double median(std::vector<double> v);

// The q-quantile of `v`, between its order statistics.
double quantile(std::vector<double> v, double q);

// Whether the values of `sorted` (ascending) fall into two groups far apart: further than
// `least_apart`, the widest gap between neighbours a ratio of 2 at least and twice that of the
// spread within the groups on either side of it.
bool falls_in_two(const std::vector<double>& sorted, double least_apart);

// The row's timed figures from its timed runs: the median of each, the lowest and highest wall
// time. Nothing for a row that failed or went past its cap.
void finish_timed(row_result* r);
// The interquartile range of the timed runs' wall times over their median; 0 with no run.
double wall_spread(const row_result& r);

// The row's why figures from its traced runs: the median of each figure that applies, its lowest
// and highest, the figures whose runs fell into two groups; the fewest wait samples of any run,
// and waits bent where the runs' timed steps together lie beyond chance.
void finish_traced(row_result* r);
