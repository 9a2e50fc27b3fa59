#pragma once

#include <sys/resource.h>

#include <cstdio>

// A positive number read from a /proc file, or `fallback` when it cannot be read.
inline long read_proc_limit(const char* path, long fallback) {
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return fallback;
    }
    long value = 0;
    const bool ok = std::fscanf(f, "%ld", &value) == 1 && value > 0;
    std::fclose(f);
    return ok ? value : fallback;
}

inline long min_limit(long a, long b) {
    return a < b ? a : b;
}

// The most threads this process could run at once, from the kernel's and the process's limits.
// Asked for more, the OpenMP runtime does not fail cleanly: it lays out one start record per
// thread on the calling thread's stack and overflows it (a crash) before it starts any thread.
inline long max_team_size() {
    long bound = 2147483647L;
    bound = min_limit(bound, read_proc_limit("/proc/sys/kernel/threads-max", bound));
    // Every thread takes a process id.
    bound = min_limit(bound, read_proc_limit("/proc/sys/kernel/pid_max", bound));
    // Every thread's stack is a mapping plus its guard page.
    bound = min_limit(bound, read_proc_limit("/proc/sys/vm/max_map_count", 2 * bound) / 2);
    rlimit limit{};
    if (getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        bound = min_limit(bound, static_cast<long>(limit.rlim_cur));
    }
    // Start records are well under 256 bytes; the stack must hold one per thread.
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        bound = min_limit(bound, static_cast<long>(limit.rlim_cur / 256));
    }
    return bound < 1 ? 1 : bound;
}
