#pragma once

// The unit costs that vornek --predict's model needs beyond the calibration's, measured on
// threads of its own, each pinned to one of the CPUs the process may use:
//   line.K    a cache line handed on with K spinners on it: K + 1 threads pass one word round
//             in turn, each spinning on it until its turn comes; ns a pass
//   atomic.N  an atomic add on one line by N threads at once: their time over the adds; ns a take
// K and N run 1, 2, 4, ... up to the CPUs less one (for K) and the CPUs (for N), and the largest
// itself. Each figure is the median of its repeats with their quartiles; each count is given up
// after a limit, and all of them after `limit_s`, an error line saying which.
#include <string>
#include <utility>
#include <vector>

#include "support/calibrate.hpp"

struct contention_costs {
    std::vector<std::pair<int, spread>> line;    // by spinners
    std::vector<std::pair<int, spread>> atomic;  // by threads adding
    std::vector<std::string> errors;
    double seconds = 0;
};

// The counts measured: 1, 2, 4, ... below `most`, and `most`.
std::vector<int> contention_counts(int most);

contention_costs measure_contention(const std::vector<int>& cpus, double limit_s = 0.6);
