#pragma once

#include <stdlib.h>  // rand_r

#include "core/cache_line.hpp"
#include "core/trace.hpp"

inline constexpr unsigned int seed_multiplier = 123456789u;
// The largest value rand_r returns; dividing by it maps every value into [0, 1].
inline constexpr double rand_r_max = 2147483647.0;

// One worker's share: `quota` points from its own rand_r sequence, seeded from its number, and
// one call of `hit_step` per point inside the closed quarter disc. The hit step is a template
// argument so that the guard is inlined into the loop. Build with -ffp-contract=off: a fused
// multiply-add, like a multiplication by the reciprocal instead of the division, can move a
// point across the arc.
template <typename HitStep>
inline void sample_points(int worker_id, int quota, HitStep hit_step) {
    // Unsigned, so that large worker numbers wrap modulo 2^32 instead of overflowing.
    unsigned int seed = static_cast<unsigned int>(worker_id) * seed_multiplier;
    VORNEK_TRACE_WORKER_BEGIN(worker_id);
    for (int i = 0; i < quota; ++i) {
        const double x = static_cast<double>(rand_r(&seed)) / rand_r_max;
        const double y = static_cast<double>(rand_r(&seed)) / rand_r_max;
        const bool inside = x * x + y * y <= 1.0;
        if (inside) {
            hit_step();
        }
        VORNEK_TRACE_POINT(inside);
    }
    VORNEK_TRACE_WORKER_END();
}
