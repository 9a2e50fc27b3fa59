// pthreads_vornek_condvar's critical section written plainly in one file, for bench/pair_condvar:
// the same design (an occupied flag guarded by a mutex, sleepers on a condition variable, the
// increment with the mutex released), the same points and the same report, with no driver, no
// tracer hooks and the section's objects as plain statics, wherever the compiler puts them.
// Built with VORNEK_SPLIT_LINES, the same program lays the objects out as the suite's program
// did before its flag moved to the mutex's cache line: the flag at the start of a line and the
// condition variable from byte 32, across the next line; the mutex and the counter on lines of
// their own. Arguments: num_samples [num_threads], read with atoi; no checks.
#include <pthread.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>

#ifndef VORNEK_SPLIT_LINES
static pthread_mutex_t critical_mtx = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t critical_cv = PTHREAD_COND_INITIALIZER;
static int critical_occupied = 0;
static int total_hits = 0;
static int points_per_thread = 0;
#else
alignas(64) static struct {
    int occupied;
    char gap[28];
    pthread_cond_t cv;
} flag_and_cv = {0, {}, PTHREAD_COND_INITIALIZER};
#define critical_occupied flag_and_cv.occupied
#define critical_cv flag_and_cv.cv
alignas(64) static pthread_mutex_t critical_mtx = PTHREAD_MUTEX_INITIALIZER;
alignas(64) static int total_hits = 0;
alignas(64) static int points_per_thread = 0;
#endif

static void* compute_pi(void* arg) {
    unsigned int seed = static_cast<unsigned int>(reinterpret_cast<intptr_t>(arg)) * 123456789u;
    for (int i = 0; i < points_per_thread; ++i) {
        const double x = static_cast<double>(rand_r(&seed)) / 2147483647.0;
        const double y = static_cast<double>(rand_r(&seed)) / 2147483647.0;
        if (x * x + y * y <= 1.0) {
            pthread_mutex_lock(&critical_mtx);
            while (critical_occupied != 0) {
                pthread_cond_wait(&critical_cv, &critical_mtx);
            }
            critical_occupied = 1;
            pthread_mutex_unlock(&critical_mtx);
            total_hits = total_hits + 1;
            pthread_mutex_lock(&critical_mtx);
            critical_occupied = 0;
            pthread_cond_signal(&critical_cv);
            pthread_mutex_unlock(&critical_mtx);
        }
    }
    return nullptr;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: condvar_plain <num_samples> [num_threads]\n", stderr);
        return 2;
    }
    const int samples = std::atoi(argv[1]);
    const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    points_per_thread = samples / threads;
    pthread_t* handles =
        static_cast<pthread_t*>(std::calloc(static_cast<size_t>(threads), sizeof(pthread_t)));
    for (int w = 0; w < threads; ++w) {
        pthread_create(&handles[w], nullptr, compute_pi,
                       reinterpret_cast<void*>(static_cast<intptr_t>(w + 1)));
    }
    for (int w = 0; w < threads; ++w) {
        pthread_join(handles[w], nullptr);
    }
    std::free(handles);
    const double pi_est = static_cast<double>(total_hits) / static_cast<double>(samples) * 4.0;
    std::printf("npoints: %8d\nhits:    %8d\npi_est:  %f\n", samples, total_hits, pi_est);
    return 0;
}
