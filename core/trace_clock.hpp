#pragma once

// The tracer's clocks: CLOCK_MONOTONIC for the run's times, and for the hit steps the
// time-stamp counter, whose ticks are turned into nanoseconds at a rate measured against
// CLOCK_MONOTONIC at the start of the run. Without an invariant time-stamp counter (or off x86)
// both are CLOCK_MONOTONIC, which every step then pays.
// The counter is read through the compiler's builtins, which the intrinsics' header only wraps:
// that header is most of what every program and a user's guard would otherwise compile.
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define VORNEK_TRACE_HAS_TSC 1
#endif
#include <stdlib.h>
#include <time.h>

#include <utility>

#include "core/trace_format.hpp"

namespace vornek_trace {

inline long long now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

inline bool tsc_used = false;
inline double ns_per_tick = 1;
inline unsigned long long held_up_ticks = trace_held_up_ns;  // trace_held_up_ns in ticks
inline unsigned long long waited_ticks = trace_waited_over_ns;  // trace_waited_over_ns in ticks

// The time before an attempt: the counter as it stands, without waiting for what precedes it.
inline unsigned long long ticks_before() {
#ifdef VORNEK_TRACE_HAS_TSC
    if (tsc_used) {
        return __builtin_ia32_rdtsc();
    }
#endif
    return static_cast<unsigned long long>(now_ns());
}

// The time the guard was taken: the counter read once every instruction before it has completed,
// so that a take whose acquire waited for the guard's cache line is timed when it got the line,
// not when it asked for it (trace_hooks.hpp).
inline unsigned long long ticks_taken() {
#ifdef VORNEK_TRACE_HAS_TSC
    if (tsc_used) {
        __builtin_ia32_lfence();
        return __builtin_ia32_rdtsc();
    }
#endif
    return static_cast<unsigned long long>(now_ns());
}

// The CPU this thread runs on, from the counter's read that also gives it (the kernel keeps the
// CPU's number in the low 12 bits of TSC_AUX), or -1 without the counter.
inline int current_cpu() {
#ifdef VORNEK_TRACE_HAS_TSC
    if (tsc_used) {
        unsigned int aux = 0;
        __builtin_ia32_rdtscp(&aux);
        return static_cast<int>(aux & 0xfff);
    }
#endif
    return -1;
}

#ifdef VORNEK_TRACE_HAS_TSC
// The counter's ticks and CLOCK_MONOTONIC at one moment: of a few tries, the pair read closest
// together, the counter taken halfway between its two reads.
inline void clock_pair(long long* ns, double* ticks) {
    unsigned long long closest = ~0ULL;
    for (int i = 0; i < 8; ++i) {
        const unsigned long long a = __builtin_ia32_rdtsc();
        const long long t = now_ns();
        const unsigned long long b = __builtin_ia32_rdtsc();
        if (b >= a && b - a < closest) {
            closest = b - a;
            *ns = t;
            *ticks = static_cast<double>(a) + static_cast<double>(b - a) / 2;
        }
    }
}
#endif

// Uses the time-stamp counter when it ticks at one rate in every state and on every CPU, at the
// rate it showed against CLOCK_MONOTONIC over a millisecond.
inline void choose_clock() {
#ifdef VORNEK_TRACE_HAS_TSC
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0x80000007, &a, &b, &c, &d) == 0 || (d & (1u << 8)) == 0) {
        return;
    }
    long long ns0 = 0, ns1 = 0;
    double ticks0 = 0, ticks1 = 0;
    // A fifth of a millisecond for the thresholds; the run's own length refines the rate at its
    // end (refine_rate), so that the twin need not wait longer before its workers start.
    clock_pair(&ns0, &ticks0);
    do {
        clock_pair(&ns1, &ticks1);
    } while (ns1 - ns0 < 200000);
    const double rate = static_cast<double>(ns1 - ns0) / (ticks1 - ticks0);
    // A counter of 10 MHz to 100 GHz; anything else is not a clock to time waits with.
    if (ticks1 > ticks0 && rate > 0.01 && rate < 100) {
        ns_per_tick = rate;
        tsc_used = true;
        held_up_ticks = static_cast<unsigned long long>(static_cast<double>(trace_held_up_ns) / rate);
        waited_ticks = static_cast<unsigned long long>(static_cast<double>(trace_waited_over_ns) / rate);
    }
#endif
}

// What a sampled take's read after the release delays its worker, in ns: the draw of points up
// to the next hit, as the workers draw them, timed with a plain read of the clock after every
// hit and without, the least of five tries each. Back to back, one read costs more: the draw
// after it overlaps much of it (on one machine, a third).
inline long long sampled_read_ns() {
    constexpr int points = 4000;
    const auto draw = [](bool read) {
        unsigned int seed = 12345u;
        unsigned long long sink = 0;
        int hits = 0;
        const long long start = now_ns();
        for (int i = 0; i < points; ++i) {
            const double x = static_cast<double>(rand_r(&seed)) / 2147483647.0;
            const double y = static_cast<double>(rand_r(&seed)) / 2147483647.0;
            if (x * x + y * y <= 1.0) {
                ++hits;
                if (read) {
                    sink += ticks_before();
                }
            }
        }
        __asm__ volatile("" : : "r"(sink) : "memory");
        return std::make_pair(now_ns() - start, hits);
    };
    long long with = -1, without = -1;
    int hits = 1;
    for (int i = 0; i < 5; ++i) {
        const auto w = draw(true);
        const auto o = draw(false);
        with = with < 0 || w.first < with ? w.first : with;
        without = without < 0 || o.first < without ? o.first : without;
        hits = w.second;
    }
    const long long added = (with - without) / (hits > 0 ? hits : 1);
    return added > 0 ? added : 0;
}

// The counter's rate over the whole run, from its start (`ns0`, `ticks0`) to now: far more
// precise than the start's fifth of a millisecond once the run has lasted 10 ms or more.
inline void refine_rate(long long ns0, unsigned long long ticks0) {
#ifdef VORNEK_TRACE_HAS_TSC
    if (!tsc_used) {
        return;
    }
    long long ns1 = 0;
    double ticks1 = 0;
    clock_pair(&ns1, &ticks1);
    const double ticks = ticks1 - static_cast<double>(ticks0);
    if (ns1 - ns0 >= 10000000 && ticks > 0) {
        const double rate = static_cast<double>(ns1 - ns0) / ticks;
        if (rate > 0.01 && rate < 100) {
            ns_per_tick = rate;
        }
    }
#else
    (void)ns0;
    (void)ticks0;
#endif
}

// CLOCK_MONOTONIC and the counter at one moment, for a share's two ends: a thread preempted
// between two reads would leave the time it lost in neither the share's parts nor outside them.
inline void read_both(long long* ns, unsigned long long* ticks) {
#ifdef VORNEK_TRACE_HAS_TSC
    if (tsc_used) {
        double at = 0;
        clock_pair(ns, &at);
        *ticks = static_cast<unsigned long long>(at);
        return;
    }
#endif
    *ns = now_ns();
    *ticks = static_cast<unsigned long long>(*ns);
}

// A time on the counter as ns from `origin_ticks`.
inline long long ticks_since(unsigned long long ticks, unsigned long long origin_ticks) {
    return ticks >= origin_ticks
               ? static_cast<long long>(static_cast<double>(ticks - origin_ticks) * ns_per_tick)
               : 0;
}

inline long long ticks_ns(unsigned long long ticks) {
    return static_cast<long long>(static_cast<double>(ticks) * ns_per_tick);
}

}  // namespace vornek_trace
