#pragma once

// A section made longer: the delayed twins (built with VORNEK_SECTION_DELAY) busy-wait a known
// time inside the section, once the guard is taken, before the increment, so that vornek can
// check what its model says a longer section costs. The wait is on the time-stamp counter, its
// rate measured against CLOCK_MONOTONIC when the twin starts; off x86 it reads CLOCK_MONOTONIC
// itself. The time comes from VORNEK_SECTION_DELAY_NS (0 to 1000000; unset, none). The shipped
// programs are built without it: VORNEK_SECTION_WAIT() is then an empty statement, and nothing
// reads the environment.
#if defined(__x86_64__) || defined(__i386__)
#define VORNEK_SECTION_DELAY_TSC 1
#endif
#include <time.h>

namespace vornek_delay {

inline long long monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

inline unsigned long long ticks() {
#ifdef VORNEK_SECTION_DELAY_TSC
    return __builtin_ia32_rdtsc();
#else
    return static_cast<unsigned long long>(monotonic_ns());
#endif
}

// The counter's ticks per ns, over a spin of about `spin_ns` on CLOCK_MONOTONIC.
inline double ticks_per_ns(long long spin_ns = 2000000) {
    const long long t0 = monotonic_ns();
    const unsigned long long k0 = ticks();
    long long t1 = t0;
    while (t1 - t0 < spin_ns) {
        t1 = monotonic_ns();
    }
    const unsigned long long k1 = ticks();
    return static_cast<double>(k1 - k0) / static_cast<double>(t1 - t0);
}

// Busy for `n` ticks from now.
inline void busy_ticks(unsigned long long n) {
    const unsigned long long start = ticks();
    while (ticks() - start < n) {
        __asm__ volatile("" ::: "memory");
    }
}

}  // namespace vornek_delay

#ifdef VORNEK_SECTION_DELAY
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace vornek_delay {

// Read once, before main: unset, no wait; a value that is not a whole number of ns in range ends the twin with
// a line that says so and status 2.
inline unsigned long long setup() {
    const char* text = std::getenv("VORNEK_SECTION_DELAY_NS");
    if (text == nullptr) {
        return 0;
    }
    char* end = nullptr;
    const long ns = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || ns < 0 || ns > 1000000) {
        std::fprintf(stderr, "%s: VORNEK_SECTION_DELAY_NS must be a whole number of ns from 0 to "
                             "1000000\n", VORNEK_PROGRAM);
        _exit(2);
    }
    return static_cast<unsigned long long>(static_cast<double>(ns) * ticks_per_ns() + 0.5);
}

inline const unsigned long long section_ticks = setup();

}  // namespace vornek_delay

#define VORNEK_SECTION_WAIT() vornek_delay::busy_ticks(vornek_delay::section_ticks)
#else
#define VORNEK_SECTION_WAIT() ((void)0)
#endif
