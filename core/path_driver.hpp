#pragma once

// The path twin's run: one thread, no other worker, takes the guard and releases it round after
// round, the guard's own code around the program's own increment, so that the cost of the
// uncontended path is measured apart from any run it later helps to explain. Blocks of rounds
// are timed on CLOCK_MONOTONIC; one line reports the median and quartiles over the blocks in ns
// per round (enter, increment, leave), the rounds run and the counter after them:
//   path_ns MEDIAN Q1 Q3 ROUNDS COUNT
// COUNT equals ROUNDS in a guard that lost no increment.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/args.hpp"
#include "core/trace.hpp"

inline const char path_usage[] =
    "usage: PROGRAM_path [blocks [rounds_per_block]]\n"
    "  blocks: how many timed blocks, default 101\n"
    "  rounds_per_block: enter, increment and leave this many times a block, default 10000\n";

// The value at `at` (0 to 1) of sorted `v`, linear between the nearest order statistics.
inline double path_quantile(const std::vector<double>& v, double at) {
    const double pos = at * static_cast<double>(v.size() - 1);
    const size_t low = static_cast<size_t>(pos);
    const size_t high = low + 1 < v.size() ? low + 1 : low;
    return v[low] + (v[high] - v[low]) * (pos - static_cast<double>(low));
}

inline double path_now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Reads the two optional counts: positive, their product an int (the counter is one). False
// after one line on standard error.
inline bool read_path_arguments(int argc, char** argv, const char* program, int* blocks,
                                int* per_block) {
    if (argc > 3) {
        std::fputs(path_usage, stderr);
        return false;
    }
    const char* names[] = {"blocks", "rounds_per_block"};
    int* counts[] = {blocks, per_block};
    for (int i = 1; i < argc; ++i) {
        if (!read_thread_count(program, names[i - 1], argv[i], counts[i - 1])) {
            return false;
        }
    }
    if (static_cast<long long>(*blocks) * *per_block > 2147483647LL) {
        std::fprintf(stderr, "%s: blocks times rounds_per_block must be at most 2147483647\n",
                     program);
        return false;
    }
    return true;
}

// main's body: 0 after the line, 1 when set-up, tear-down or the output fails, -1 after a
// refused argument. `step` is one round; `count` reads the counter it increments.
template <typename Setup, typename Teardown, typename Step, typename Count>
int run_path(int argc, char** argv, const char* program, Setup setup, Teardown teardown,
             Step step, Count count) {
    int blocks = 101;
    int per_block = 10000;
    if (!read_path_arguments(argc, argv, program, &blocks, &per_block)) {
        return -1;
    }
    const int err = setup();
    if (err != 0) {
        std::fprintf(stderr, "%s: the guard's set-up failed: %s\n", program, std::strerror(err));
        return 1;
    }
    // The traced path twin's rounds pass through the tracer's hooks as a traced worker's steps
    // do, the entry hook before each: its worker record is made first, outside the blocks.
    VORNEK_TRACE_RUN_BEGIN();
    VORNEK_TRACE_WORKER_BEGIN(1);
    std::vector<double> ns(static_cast<size_t>(blocks));
    for (double& block_ns : ns) {
        const double start = path_now_ns();
        for (int r = 0; r < per_block; ++r) {
            VORNEK_TRACE_ENTER();
            step();
        }
        block_ns = (path_now_ns() - start) / per_block;
    }
    const int counted = count();
    const int teardown_err = teardown();
    if (teardown_err != 0) {
        std::fprintf(stderr, "%s: the guard's tear-down failed: %s\n", program,
                     std::strerror(teardown_err));
        return 1;
    }
    std::sort(ns.begin(), ns.end());
    std::printf("path_ns %.2f %.2f %.2f %d %d\n", path_quantile(ns, 0.5), path_quantile(ns, 0.25),
                path_quantile(ns, 0.75), blocks * per_block, counted);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "%s: cannot write the path line\n", program);
        return 1;
    }
    return 0;
}
