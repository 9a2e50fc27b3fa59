#pragma once

// The unit costs that vornek --predict's model needs beyond the calibration's, measured on
// threads of its own, each pinned to one of the CPUs the process may use:
//   line.K    a cache line handed on with K spinners on it: K + 1 threads spin on one word, and
//             each takes it (a compare-and-swap) whenever it is free and another held it last,
//             and frees it at once; the window's time over the takes, ns a pass
//   atomic.N  an atomic add on one line by N threads at once: the window's time over the adds,
//             ns a take
// K and N run 1, 2, 4, ... up to the CPUs less one (for K) and the CPUs (for N), and the largest
// itself. Each figure is the median of its repeats with their quartiles; each count is given up
// after `limit_s` (the line's counts after half of it), an error line saying which. A
// thread preempted takes no part while it waits, and the others go on: no count can stall.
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

contention_costs measure_contention(const std::vector<int>& cpus, double limit_s = 0.8);
