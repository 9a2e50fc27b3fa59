#pragma once

// An independent, single-threaded recount of the hits, written apart from the estimator core, to
// produce golden values for any worker numbering and sample count.
#include <stdlib.h>

#include <cstdio>
#include <string>

inline int reference_hits_from_seed(unsigned int seed, int quota) {
    int hits = 0;
    for (int i = 0; i < quota; ++i) {
        const int a = rand_r(&seed);
        const int b = rand_r(&seed);
        const double x = a / 2147483647.0;
        const double y = b / 2147483647.0;
        const double sum = x * x + y * y;
        hits += sum <= 1.0 ? 1 : 0;
    }
    return hits;
}

inline int reference_worker_hits(int worker_id, int quota) {
    const unsigned long long product = static_cast<unsigned long long>(
                                           static_cast<unsigned int>(worker_id)) * 123456789ULL;
    return reference_hits_from_seed(static_cast<unsigned int>(product % 4294967296ULL), quota);
}

// Workers numbered first_id onwards, each drawing num_samples / workers points.
inline int reference_total_hits(int first_id, int workers, int num_samples) {
    int total = 0;
    for (int w = 0; w < workers; ++w) {
        total += reference_worker_hits(first_id + w, num_samples / workers);
    }
    return total;
}

inline std::string expected_report(int npoints, int hits) {
    char text[128];
    std::snprintf(text, sizeof text, "npoints: %8d\nhits:    %8d\npi_est:  %f\n", npoints, hits,
                  static_cast<double>(hits) / static_cast<double>(npoints) * 4.0);
    return text;
}
