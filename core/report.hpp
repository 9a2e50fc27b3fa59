#pragma once

#include <cstdio>

#include "core/output.hpp"

// Every program names itself omp_vornek in its usage line; scripts may match on that text.
inline const char* const pthreads_usage[3] = {
    "usage: omp_vornek <num_samples> [num_threads]",
    "  num_samples: int, how many sample points to try, higher gets closer to pi",
    "  num_threads: int, number of threads to use for the computation, default 4",
};

inline const char* const omp_usage[3] = {
    "usage: omp_vornek <num_samples> [threads]",
    "  num_samples: int, how many sample points to try, higher gets closer to pi",
    "  threads: how many threads to use, to a limit more gets better performance",
};

// The callers end with finish_stdout, which turns a lost text into a message and a status.
inline void print_usage(const char* const lines[3]) {
    start_stdout();
    for (int i = 0; i < 3; ++i) {
        std::puts(lines[i]);
    }
}

// Divides by the requested count, not by the points drawn, and before scaling by 4. With no
// points the quotient is computed, not replaced: 0 / 0 is the processor's NaN ("-nan" on x86-64)
// and 0 / negative is a negative zero.
inline void print_report(int npoints, int hits) {
    const double pi_est = static_cast<double>(hits) / static_cast<double>(npoints) * 4.0;
    start_stdout();
    std::printf("npoints: %8d\n", npoints);
    std::printf("hits:    %8d\n", hits);
    std::printf("pi_est:  %f\n", pi_est);
}
