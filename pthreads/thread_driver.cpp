#include "pthreads/thread_driver.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Each on its own cache line: the counter is written at every hit, the quota is read by every
// worker as it starts.
alignas(cache_line_size) int points_per_thread = -1;
alignas(cache_line_size) int total_hits = 0;

static int fail(const char* program, const char* what, int err) {
    std::fprintf(stderr, "%s: %s: %s\n", program, what, std::strerror(err));
    return 1;
}

int run_estimator(int argc, char** argv, const char* program) {
    if (argc <= 1) {
        print_usage(pthreads_usage);
        finish_stdout(program, "the usage text");
        return -1;
    }
    int num_samples = 0;
    int num_threads = 4;
    if (!read_sample_count(program, argv[1], &num_samples)) {
        return -1;
    }
    if (argc > 2 && !read_thread_count(program, "num_threads", argv[2], &num_threads)) {
        return -1;
    }
    points_per_thread = num_samples / num_threads;

    pthread_t* threads =
        static_cast<pthread_t*>(std::calloc(static_cast<size_t>(num_threads), sizeof(pthread_t)));
    if (threads == nullptr) {
        return fail(program, "cannot allocate the worker handles", ENOMEM);
    }
    int err = critical_setup();
    if (err != 0) {
        std::free(threads);
        return fail(program, "cannot set up the critical section", err);
    }

    VORNEK_TRACE_RUN_BEGIN();
    int started = 0;
    int create_err = 0;
    for (; started < num_threads; ++started) {
        void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(started + 1));
        create_err = pthread_create(&threads[started], nullptr, compute_pi, arg);
        if (create_err != 0) {
            break;
        }
    }
    // Join whatever did start, even after a failed start, so that no worker outlives the
    // critical section.
    int join_err = 0;
    for (int j = 0; j < started; ++j) {
        const int e = pthread_join(threads[j], nullptr);
        if (e != 0 && join_err == 0) {
            join_err = e;
        }
    }
    std::free(threads);
    if (join_err != 0) {
        // A worker may still be running: leave the critical section alone and end the process.
        return fail(program, "cannot join a worker", join_err);
    }
    err = critical_teardown();
    if (create_err != 0) {
        // A report over fewer points than asked for would be a wrong result.
        std::fprintf(stderr, "%s: only %d of %d workers started: %s\n", program, started,
                     num_threads, std::strerror(create_err));
        return 1;
    }
    if (err != 0) {
        return fail(program, "cannot tear down the critical section", err);
    }
    print_report(num_samples, total_hits);
    VORNEK_TRACE_RUN_END();
    return finish_stdout(program, "the report") ? 0 : 1;
}
