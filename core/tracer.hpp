#pragma once

// The tracer behind the hooks of core/trace.hpp, compiled into the traced twins only. It measures
// the guard's mechanism from inside the guard: who owned the counter at each hit, how long a
// sample of hit steps waited to enter, when each worker ran, and each worker's hits over time.
// Its memory is fixed per worker. At the end of the run it writes one text record per worker to
// the file named by VORNEK_TRACE_FILE (standard error without it).
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/trace_format.hpp"

namespace vornek_trace {

// A cache line: each worker's record on lines of its own.
inline constexpr unsigned line_size = 64;

struct alignas(line_size) worker {
    int worker_id = 0;
    long long begin_ns = 0;
    long long end_ns = 0;
    long long hits = 0;
    long long takes = 0;  // hits at which this worker took the counter from another
    long long counter_left = 0;  // the counter after this worker's last hit
    long long futile = 0;
    int until_sample = 1;
    long long enter_ns = 0;  // start of the sampled step in progress, 0 when none
    long long samples = 0;
    long long waited = 0;
    long long wait_max_ns = 0;
    long long run_ns = 0;    // on a CPU, from the thread's schedstat
    long long queue_ns = 0;  // runnable but waiting for a CPU
    long long stride = 1;
    long long next_mark = 1;
    int marks = 0;
    long long mark_ns[trace_timeline_marks] = {};
    long long wait_histogram[trace_wait_buckets] = {};
    worker* next = nullptr;
};

inline std::atomic<worker*> workers{nullptr};
inline long long run_begin_ns = 0;
inline thread_local worker* self = nullptr;

inline long long now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

inline void run_begin() {
    run_begin_ns = now_ns();
}

inline void worker_begin(int worker_id) {
    worker* w = new (std::nothrow) worker;
    if (w == nullptr) {
        static const char message[] = "vornek-trace: cannot allocate a worker's trace\n";
        ssize_t ignored = write(2, message, sizeof message - 1);
        (void)ignored;
        _exit(1);
    }
    w->worker_id = worker_id;
    w->next = workers.load(std::memory_order_relaxed);
    while (!workers.compare_exchange_weak(w->next, w, std::memory_order_release,
                                          std::memory_order_relaxed)) {
    }
    self = w;
    w->begin_ns = now_ns();
}

// The thread's own scheduler figures: nanoseconds on a CPU, and runnable but waiting for one.
inline void read_schedstat(worker* w) {
    const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        w->run_ns = w->queue_ns = -1;
        return;
    }
    char text[128] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    // The file's first figure, the time on a CPU, the kernel brings up to date for a running
    // thread only at a tick or a switch; the thread's CPU clock asks it to.
    if (n <= 0 || std::sscanf(text, "%*s %lld", &w->queue_ns) != 1) {
        w->run_ns = w->queue_ns = -1;
        return;
    }
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    w->run_ns = static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

inline void worker_end() {
    worker* w = self;
    w->end_ns = now_ns();
    read_schedstat(w);
}

// When the marks are full, every second one is dropped and the stride doubles, so any run fits.
inline void mark(worker* w) {
    if (w->marks == trace_timeline_marks) {
        for (int i = 0; i < trace_timeline_marks / 2; ++i) {
            w->mark_ns[i] = w->mark_ns[2 * i + 1];
        }
        w->marks = trace_timeline_marks / 2;
        w->stride *= 2;
        w->next_mark = w->stride * (w->marks + 1);
        if (w->hits != w->next_mark) {
            return;
        }
    }
    w->mark_ns[w->marks++] = now_ns();
    w->next_mark += w->stride;
}

inline void hit() {
    worker* w = self;
    if (++w->hits == w->next_mark) {
        mark(w);
    }
}

inline void enter() {
    worker* w = self;
    if (--w->until_sample == 0) {
        w->until_sample = trace_sample_every;
        w->enter_ns = now_ns();
    }
}

inline void acquired() {
    worker* w = self;
    if (w->enter_ns != 0) {
        const long long wait = now_ns() - w->enter_ns;
        w->enter_ns = 0;
        ++w->samples;
        w->waited += wait > trace_waited_over_ns ? 1 : 0;
        w->wait_max_ns = wait > w->wait_max_ns ? wait : w->wait_max_ns;
        ++w->wait_histogram[trace_wait_bucket(wait)];
    }
}

// The counter itself tells who had it last: another worker made the last hit exactly when the
// counter is not where this worker's own last hit left it. No shared word is added to the
// section, so the traced guard moves no more cache lines than the shipped one.
inline void held(long long counter) {
    acquired();
    worker* w = self;
    w->takes += counter != w->counter_left ? 1 : 0;
    w->counter_left = counter + 1;
}

inline void futile_wakeup() {
    ++self->futile;
}

// One line per worker and its histogram and timeline; the reader checks the hits against the
// report. A trace that cannot be written fails the run: a figure from half a trace is wrong.
inline void run_end() {
    const long long end_ns = now_ns();
    const char* path = std::getenv("VORNEK_TRACE_FILE");
    std::FILE* out = path != nullptr ? std::fopen(path, "w") : stderr;
    if (out == nullptr) {
        std::fprintf(stderr, "vornek-trace: cannot open %s: %s\n", path, std::strerror(errno));
        std::exit(1);
    }
    std::fprintf(out, "vornek-trace 1\nrun_ns %lld\nsample_every %d\nwaited_over_ns %lld\n",
                 end_ns - run_begin_ns, trace_sample_every, trace_waited_over_ns);
    for (worker* w = workers.load(std::memory_order_acquire); w != nullptr; w = w->next) {
        std::fprintf(out, "worker %d %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld\n",
                     w->worker_id, w->begin_ns - run_begin_ns, w->end_ns - run_begin_ns, w->hits,
                     w->takes, w->samples, w->waited, w->wait_max_ns, w->futile, w->run_ns,
                     w->queue_ns);
        std::fprintf(out, "waits %d", w->worker_id);
        for (int b = 0; b < trace_wait_buckets; ++b) {
            if (w->wait_histogram[b] != 0) {
                std::fprintf(out, " %d:%lld", b, w->wait_histogram[b]);
            }
        }
        std::fprintf(out, "\ntimeline %d %lld", w->worker_id, w->stride);
        for (int m = 0; m < w->marks; ++m) {
            std::fprintf(out, " %lld", w->mark_ns[m] - run_begin_ns);
        }
        std::fputc('\n', out);
    }
    std::fputs("end\n", out);
    const bool written = std::fflush(out) == 0 && std::ferror(out) == 0;
    if (!written || (out != stderr && std::fclose(out) != 0)) {
        std::fprintf(stderr, "vornek-trace: cannot write the trace: %s\n", std::strerror(errno));
        std::exit(1);
    }
}

}  // namespace vornek_trace

#define VORNEK_TRACE_RUN_BEGIN() vornek_trace::run_begin()
#define VORNEK_TRACE_RUN_END() vornek_trace::run_end()
#define VORNEK_TRACE_WORKER_BEGIN(worker_id) vornek_trace::worker_begin(worker_id)
#define VORNEK_TRACE_WORKER_END() vornek_trace::worker_end()
#define VORNEK_TRACE_HIT() vornek_trace::hit()
#define VORNEK_TRACE_ENTER() vornek_trace::enter()
#define VORNEK_TRACE_HELD(counter) vornek_trace::held(counter)
#define VORNEK_TRACE_ACQUIRED() vornek_trace::acquired()
#define VORNEK_TRACE_FUTILE_WAKEUP() vornek_trace::futile_wakeup()
