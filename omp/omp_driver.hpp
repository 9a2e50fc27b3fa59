#pragma once

// What the OpenMP programs share before their parallel region: the arguments, and the team the
// runtime will be asked for, checked against what this system can run.
#include <omp.h>

#include <cstdio>
#include <cstdlib>

#include "core/estimator_core.hpp"
#include "omp/team_limit.hpp"

// A team the runtime would start without a thread count: refused when OMP_NUM_THREADS or the
// runtime's choice is more than this system can run.
inline bool check_default_team(const char* program, long limit) {
    // Without a thread count the runtime chooses the team size (OMP_NUM_THREADS, or the
    // cores), and an impossible OMP_NUM_THREADS would crash it just the same. The runtime
    // keeps the value as an unsigned long but starts a team of its low 32 bits, so one
    // beyond int is refused before it can wrap to 0 (a crash), a negative team (out of
    // memory) or a small one (4294967297 runs 1 thread); omp_get_max_threads sees only
    // the wrapped int.
    const char* setting = std::getenv("OMP_NUM_THREADS");
    unsigned long asked = 0;
    bool negative = false;
    if (setting != nullptr && read_team_setting(setting, &asked, &negative) &&
        (negative || asked > 2147483647UL)) {
        refuse_thread_count(program, "OMP_NUM_THREADS", setting);
        return false;
    }
    const int max_threads = omp_get_max_threads();
    const int thread_limit = omp_get_thread_limit();
    const int team = max_threads < thread_limit ? max_threads : thread_limit;
    if (team > limit) {
        std::fprintf(stderr,
                     "%s: the OpenMP runtime asks for %d threads (OMP_NUM_THREADS), at most "
                     "%ld on this system\n",
                     program, team, limit);
        return false;
    }
    return true;
}

// Reads the sample count and the optional thread count, and sets the team size the next
// parallel region asks for. False after the usage text or a refusal, when main returns -1.
inline bool read_omp_arguments(int argc, char** argv, const char* program, int* num_samples) {
    if (argc <= 1) {
        print_usage(omp_usage);
        finish_stdout(program, "the usage text");
        return false;
    }
    if (!read_sample_count(program, argv[1], num_samples)) {
        return false;
    }
    const long limit = max_team_size();
    if (argc <= 2) {
        return check_default_team(program, limit);
    }
    int threads = 0;
    if (!read_thread_count(program, "threads", argv[2], &threads)) {
        return false;
    }
    if (threads > limit) {
        std::fprintf(stderr, "%s: threads must be at most %ld on this system, got %s\n", program,
                     limit, quote_arg(argv[2]).text);
        return false;
    }
    omp_set_num_threads(threads);
    return true;
}
