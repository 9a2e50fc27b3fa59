#pragma once

// What the OpenMP programs share: the arguments, the team the runtime will be asked for, checked
// against what this system can run, and the team run of the programs whose guard is a construct
// around the shared counter.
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

// The whole run of a program whose team shares one hit counter, main's body: reads the
// arguments, runs the workers as the team of one parallel region, each calling `guarded(hits)`
// at every hit of its share of the points, after the tracer's entry hook, and prints the
// report. The guard is a template argument, so that it is inlined into the sampling loop.
// Returns main's result, as read_omp_arguments and finish_stdout decide it.
#ifdef VORNEK_PATH
#include "core/path_driver.hpp"
// The path twin's run instead: the same guard, called by the one thread of a team of one inside
// a parallel region, as the program's workers call it, with no other worker to meet.
template <typename Guarded>
int run_team(int argc, char** argv, const char* program, Guarded guarded) {
    int hits = 0;
    int status = 1;
#pragma omp parallel num_threads(1) default(none) shared(argc, argv, program, guarded, hits, status)
    status = run_path(
        argc, argv, program, [] { return 0; }, [] { return 0; }, [&hits, &guarded] { guarded(hits); },
        [&hits] { return hits; });
    return status;
}
#else
template <typename Guarded>
int run_team(int argc, char** argv, const char* program, Guarded guarded) {
    int num_samples = 0;
    if (!read_omp_arguments(argc, argv, program, &num_samples)) {
        return -1;
    }
    const int npoints = num_samples;
    int hits = 0;
    VORNEK_TRACE_RUN_BEGIN();
#pragma omp parallel default(none) shared(npoints, hits, guarded)
    {
        // The team that actually runs may be smaller than asked for (OMP_THREAD_LIMIT), so
        // every thread takes its quota from the team it is in.
        const int team_size = omp_get_num_threads();
        const int worker_id = omp_get_thread_num();
        const int quota = npoints / team_size;
        sample_points(worker_id, quota, [&hits, &guarded] {
            VORNEK_TRACE_ENTER();
            guarded(hits);
        });
    }
    print_report(npoints, hits);
    VORNEK_TRACE_RUN_END();
    return finish_stdout(program, "the report") ? 0 : 1;
}
#endif
