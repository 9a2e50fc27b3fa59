#pragma once

// The trace's fixed shape, written by the tracer in the traced twins and read back by vornek: how
// many hit steps are timed, what counts as a wait, and the buckets of the wait histogram.

// Timing every hit step would cost more than some guards; one in sample_every is timed.
inline constexpr int trace_sample_every = 64;
// A timed step "waited" when it took longer than this to enter: a few cache-line handoffs.
inline constexpr long long trace_waited_over_ns = 1000;
// The time at every stride-th hit of a worker is kept in this many marks.
inline constexpr int trace_timeline_marks = 1024;
// The wait histogram: exact below 16 ns, then eight buckets per power of two.
inline constexpr int trace_wait_buckets = 16 + 8 * 40;

inline int trace_wait_bucket(long long ns) {
    if (ns < 16) {
        return ns < 0 ? 0 : static_cast<int>(ns);
    }
    const int e = 63 - __builtin_clzll(static_cast<unsigned long long>(ns));
    const int b = 16 + (e - 4) * 8 + static_cast<int>((ns >> (e - 3)) & 7);
    return b < trace_wait_buckets ? b : trace_wait_buckets - 1;
}

// The shortest wait a bucket holds.
inline long long trace_bucket_low_ns(int b) {
    if (b < 16) {
        return b;
    }
    const int e = (b - 16) / 8 + 4;
    return static_cast<long long>(8 + (b - 16) % 8) << (e - 3);
}

// The wait a bucket stands for: its middle.
inline double trace_bucket_ns(int b) {
    if (b < 16) {
        return b;
    }
    const int e = (b - 16) / 8 + 4;
    const int sub = (b - 16) % 8;
    const double width = static_cast<double>(1ULL << (e - 3));
    return (8 + sub) * width + width / 2;
}
