#pragma once

// A worker's record in the tracer: what it measured of its own hit steps, written by it alone,
// on cache lines of its own, and read by the end of the run or by a stop. Its memory is fixed:
// any run fits.
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "core/cache_line.hpp"
#include "core/trace_clock.hpp"
#include "core/trace_format.hpp"
#include "core/trace_sample.hpp"

namespace vornek_trace {

// The timeline twin (VORNEK_TRACE_TIMELINE set): the kind of every take, from the counter's
// value, exact and cheap; the clock read inside the section only at the sampled values and the
// timed steps. With VORNEK_TRACE_TIMELINE=sleeps, also one plain read a step after the release,
// which says whether the step can have slept, and the kernel asked only then; with =nosleep, a
// guard that never slept in the account's run, not even that. It keeps no ledger and no wait
// histogram: those are the account's (the tracer without the setting), which reads the clock
// twice at every step and moves how the workers meet the guard (more owner changes, a slower
// run: bench/results/trace_cost.txt).
inline bool timeline_only = false;
inline bool timeline_sleeps = false;
// A step shorter than this, from the release before it to its own, cannot have held a sleep: a
// wake to run takes longer (bench/results/calibration). In ticks once the clock is chosen.
inline constexpr long long trace_slept_over_ns = 3000;
inline unsigned long long slept_ticks = trace_slept_over_ns;

// Each worker's record on cache lines of its own.
struct alignas(cache_line_size) worker {
    int worker_id = 0;
    long long begin_ns = 0;
    long long end_ns = 0;
    long long hits = 0;
    long long takes = 0;  // hits at which this worker took the counter from another
    long long counter_left = 0;  // the counter after this worker's last hit
    long long futile = 0;
    long long wakeups = 0;  // returns from the condition variable's wait
    // The timed steps are the 32nd hit step and every 64th after it: never the step after a
    // timeline mark (made after every stride-th hit, stride a power of two), whose clock read
    // delays the worker's next attempt.
    int until_sample = trace_sample_every / 2;
    int until_delay = trace_sample_every;  // the same for the delayed sample, halfway between
    unsigned long long enter_ticks = 0;  // start of the step in progress
    long long samples = 0;
    long long sampled_takes = 0;  // timed steps at which this worker took the counter
    long long waited = 0;
    long long wait_max_ns = 0;
    // The delayed sample (VORNEK_TRACE_DELAY_FILE): the step in progress is one of it, and its
    // own figures.
    bool delayed = false;
    long long delayed_samples = 0;
    long long delayed_takes = 0;
    long long delayed_waited = 0;
    long long delayed_histogram[trace_wait_buckets] = {};
    long long run_ns = 0;    // on a CPU during its share
    long long queue_ns = 0;  // runnable but waiting for a CPU during its share
    long long stride = 1;
    long long next_mark = 1;
    int marks = 0;
    long long mark_ns[trace_timeline_marks] = {};
    long long wait_histogram[trace_wait_buckets] = {};
    // The thread, and its scheduler figures when its share began.
    pid_t tid = 0;
    clockid_t cpu_clock = 0;
    bool sched_known = false;
    long long cpu_at_begin = 0;
    long long queue_at_begin = 0;
    // How far the worker is, for a stop. Its figures above are written by it alone; `phase`
    // says which of them are set.
    // 0 registered; 1 begun: begin_ns and tid set; 2 ended: end_ns, run_ns and queue_ns set.
    std::atomic<int> phase{0};
    // The ledger: every hit step's time in ticks, told apart by the clock reads at its entry and
    // at the guard taken, which the tracer makes anyway; from the guard taken to the next entry
    // the worker holds the guard, leaves and draws points. Any more reads at every step would
    // change how the workers meet the guard: one inside the section lengthens it for all, one
    // after the leave holds the worker back from its next entry and hands the counter to
    // another. So the time after the guard is taken is told apart on the timed steps only.
    unsigned long long held_ticks = 0;  // the last guard taken, or the share's start
    unsigned long long leaving_ticks = 0;
    unsigned long long left_ticks = 0;
    unsigned long long left_ticks_at_begin = 0;  // the share's start, for the timeline twin
    long long held_value = 0;    // the timeline twin's: the value its step took the counter at
    bool held_sampled = false;   // ... a sampled one, timed at held_ticks
    bool held_noted = false;     // ... sampled or timed: noted after the release
    bool timing = false;  // the step in progress is a timed one
    bool record = false;  // ... or a delayed one, to be recorded after the release
    bool record_took = false;
    bool unordered = false;  // its takes were timed after an atomic add, not inside a section
    bool timing_draw = false;  // the drawing after a timed step, up to the next entry
    unsigned long long wait_ticks = 0;
    unsigned long long rest_ticks = 0;  // from the guard taken (or the start) to the next entry
    unsigned long long timed_inside_ticks = 0;
    unsigned long long timed_leave_ticks = 0;
    unsigned long long timed_draw_ticks = 0;
    unsigned long long timed_held_up_ticks = 0;  // timed steps inside over trace_held_up_ns
    unsigned long long tracer_ticks = 0;   // the tracer's own reads at the share's two ends
    long long slow_takes = 0;  // owner changes after a wait over trace_waited_over_ns
    // The counter's timeline: the steps by kind (trace_format.hpp), and the sampled takes.
    // A step that waited over trace_waited_over_ns is settled once the guard is released: it
    // slept when the thread's voluntary switches grew since the last one settled.
    long long first = 0;  // the step at the counter's 0 was this worker's
    long long woken = 0;
    bool settle = false;
    bool settle_took = false;
    take_record* settle_record = nullptr;
    long long switches_seen = 0;
    long long sleeps = -1;  // voluntary switches during the share (getrusage), -1 unknown
    long long preemptions = -1;  // involuntary ones
    long long sleeps_at_begin = 0;
    long long preemptions_at_begin = 0;
    // The timed steps' owner changes by the CPU this worker took the counter on; the last, a
    // CPU unknown.
    long long take_cpu[trace_cpus + 1] = {};
    worker* next = nullptr;
    take_sample taken;
};

inline std::atomic<worker*> workers{nullptr};
inline long long run_begin_ns = 0;
inline thread_local worker* self = nullptr;

inline unsigned long long run_begin_ticks = 0;

// A thread's scheduler figures so far: nanoseconds on a CPU, from its CPU clock (schedstat's
// own first figure is brought up to date for a running thread only at a tick or a switch), and
// runnable but waiting for one, from /proc/self/task/TID/schedstat. False when either cannot
// be read. Async-signal-safe: the stop's handler reads other threads' figures with it.
inline bool read_sched(clockid_t cpu_clock, pid_t tid, long long* cpu_ns, long long* queue_ns) {
    char path[64] = "/proc/self/task/";
    size_t at = std::strlen(path);
    char digits[16];
    int n = 0;
    for (unsigned long long u = static_cast<unsigned long long>(tid); n == 0 || u != 0; u /= 10) {
        digits[n++] = static_cast<char>('0' + u % 10);
    }
    while (n > 0) {
        path[at++] = digits[--n];
    }
    std::memcpy(path + at, "/schedstat", sizeof "/schedstat");
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char text[128];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    // "ON_CPU QUEUED SLICES": the second figure.
    ssize_t i = 0;
    while (i < got && text[i] != ' ') {
        ++i;
    }
    long long queued = 0;
    int figures = 0;
    for (++i; i < got && text[i] >= '0' && text[i] <= '9'; ++i, ++figures) {
        queued = queued * 10 + (text[i] - '0');
    }
    timespec t{};
    if (figures == 0 || clock_gettime(cpu_clock, &t) != 0) {
        return false;
    }
    *cpu_ns = static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
    *queue_ns = queued;
    return true;
}

inline void worker_begin(int worker_id) {
    // posix_memalign and placement new rather than the aligned operator new, which would load
    // the C++ runtime libraries into every twin (over a millisecond of its run).
    void* memory = nullptr;
    worker* w = posix_memalign(&memory, alignof(worker), sizeof(worker)) == 0
                    ? new (memory) worker
                    : nullptr;
    if (w == nullptr) {
        static const char message[] = "vornek-trace: cannot allocate a worker's trace\n";
        ssize_t ignored = write(2, message, sizeof message - 1);
        (void)ignored;
        _exit(1);
    }
    // The sampled takes' pages faulted in now, before the share: a fault at the first write to
    // a page would land in the interval of the take that wrote it.
    std::memset(static_cast<void*>(w->taken.records), 0, sizeof w->taken.records);
    w->worker_id = worker_id;
    w->tid = static_cast<pid_t>(syscall(SYS_gettid));
    w->sched_known = pthread_getcpuclockid(pthread_self(), &w->cpu_clock) == 0;
    w->next = workers.load(std::memory_order_relaxed);
    while (!workers.compare_exchange_weak(w->next, w, std::memory_order_release,
                                          std::memory_order_relaxed)) {
    }
    self = w;
    unsigned long long begin_ticks = 0;
    read_both(&w->begin_ns, &begin_ticks);
    // The thread's figures count from its share, not from its start: the main thread's would
    // hold the process's start too (and any wait for a CPU on a busy machine before the run).
    w->sched_known = w->sched_known &&
                     read_sched(w->cpu_clock, w->tid, &w->cpu_at_begin, &w->queue_at_begin);
    rusage usage {};
    if (getrusage(RUSAGE_THREAD, &usage) == 0) {
        w->sleeps_at_begin = usage.ru_nvcsw;
        w->preemptions_at_begin = usage.ru_nivcsw;
        w->sleeps = 0;
    }
    w->switches_seen = w->sleeps_at_begin;
    w->held_ticks = ticks_before();
    w->left_ticks = w->held_ticks;
    w->left_ticks_at_begin = w->held_ticks;
    w->tracer_ticks = w->held_ticks - begin_ticks;
    w->phase.store(1, std::memory_order_release);
}

inline void worker_end() {
    worker* w = self;
    // Read before the end's time, as they were after the beginning's, so that they cover no
    // more than the share, however long the thread waits in between.
    long long cpu_ns = -1;
    long long queue_ns = -1;
    const unsigned long long drawn_ticks = ticks_before();
    if (timeline_only) {
        // Its last take is not timed: its share's end stands for it, a few points later, and
        // the ledger holds only the timed steps' holds.
        w->held_ticks = drawn_ticks;
        w->rest_ticks = drawn_ticks - w->left_ticks_at_begin;
    }
    w->rest_ticks += drawn_ticks - w->held_ticks;
    if (w->timing_draw) {
        w->timed_draw_ticks += drawn_ticks - w->left_ticks;
    }
    rusage usage {};
    if (w->sleeps == 0 && getrusage(RUSAGE_THREAD, &usage) == 0) {
        w->sleeps = usage.ru_nvcsw - w->sleeps_at_begin;
        w->preemptions = usage.ru_nivcsw - w->preemptions_at_begin;
    } else {
        w->sleeps = -1;
    }
    const bool known = w->sched_known && read_sched(w->cpu_clock, w->tid, &cpu_ns, &queue_ns);
    long long end_ns = 0;
    unsigned long long end_ticks = 0;
    read_both(&end_ns, &end_ticks);
    w->tracer_ticks += end_ticks > drawn_ticks ? end_ticks - drawn_ticks : 0;
    w->end_ns = end_ns;
    w->run_ns = known ? cpu_ns - w->cpu_at_begin : -1;
    w->queue_ns = known ? queue_ns - w->queue_at_begin : -1;
    w->phase.store(2, std::memory_order_release);
}

}  // namespace vornek_trace
