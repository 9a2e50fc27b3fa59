#pragma once

// The tracer behind the hooks of core/trace.hpp, compiled into the traced twins only. It measures
// the guard's mechanism from inside the guard: who owned the counter at each hit, how long a
// sample of hit steps waited to enter, when each worker ran, each worker's hits over time, and
// its ledger: how its share of the points divides into waiting to enter and what follows.
// Its memory is fixed per worker. At the end of the run it writes one text record per worker to
// the file named by VORNEK_TRACE_FILE (standard error without it). Told to stop by SIGUSR1, it
// writes the same records as they stand, marked as stopped, and ends the process.
//
// A timed step must enter its guard as an untimed one does: a delay before the attempt loses the
// race to a spinning waiter and makes the step wait longer than the others. So every hit step
// does the same before its attempt, reading the time-stamp counter and nothing else, and only
// once the guard is taken does it count down to the next timed step, whose wait it then records.
// The counter's ticks are turned into nanoseconds at a rate measured against CLOCK_MONOTONIC at
// the start of the run. Without an invariant time-stamp counter (or off x86) both reads are of
// CLOCK_MONOTONIC, which every step then pays.
//
// With VORNEK_TRACE_DELAY_FILE set, a second sample of hit steps, one in trace_sample_every
// halfway between the timed ones, is timed the same way after a clock_gettime call given to it
// on purpose, and its figures are written to that file: the delay a probe would add, measured
// against the steps that had none.
#include <fcntl.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#define VORNEK_TRACE_HAS_TSC 1
#endif
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/cache_line.hpp"
#include "core/trace_format.hpp"

namespace vornek_trace {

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
    bool timing = false;  // the step in progress is a timed one
    bool timing_draw = false;  // the drawing after a timed step, up to the next entry
    unsigned long long wait_ticks = 0;
    unsigned long long rest_ticks = 0;  // from the guard taken (or the start) to the next entry
    unsigned long long timed_inside_ticks = 0;
    unsigned long long timed_leave_ticks = 0;
    unsigned long long timed_draw_ticks = 0;
    unsigned long long timed_held_up_ticks = 0;  // timed steps inside over trace_held_up_ns
    unsigned long long tracer_ticks = 0;   // the tracer's own reads at the share's two ends
    long long slow_takes = 0;  // owner changes after a wait over trace_waited_over_ns
    long long sleeps = -1;  // voluntary switches during the share (getrusage), -1 unknown
    long long preemptions = -1;  // involuntary ones
    long long sleeps_at_begin = 0;
    long long preemptions_at_begin = 0;
    // The timed steps' owner changes by the CPU this worker took the counter on; the last, a
    // CPU unknown.
    long long take_cpu[trace_cpus + 1] = {};
    worker* next = nullptr;
};

inline std::atomic<worker*> workers{nullptr};
inline long long run_begin_ns = 0;
inline thread_local worker* self = nullptr;

// Where the trace goes, copied at the start of the run for the stop's handler, which cannot
// look it up: empty for standard error.
inline char trace_path[4096] = {};
inline bool trace_to_file = false;

// Whoever claims the trace first writes it, the end of the run or the stop's handler, never
// both: 0 unclaimed, 1 claimed.
inline std::atomic<int> trace_claim{0};

inline long long now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// ---- The clock of the timed steps -----------------------------------------------------------
inline bool tsc_used = false;
inline double ns_per_tick = 1;
inline unsigned long long held_up_ticks = trace_held_up_ns;  // trace_held_up_ns in ticks
inline unsigned long long waited_ticks = trace_waited_over_ns;  // trace_waited_over_ns in ticks
inline bool delay_sample = false;  // VORNEK_TRACE_DELAY_FILE is set
inline char delay_path[4096] = {};

// The time before an attempt: the counter as it stands, without waiting for what precedes it.
inline unsigned long long ticks_before() {
#ifdef VORNEK_TRACE_HAS_TSC
    if (tsc_used) {
        return __rdtsc();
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
        __rdtscp(&aux);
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
        const unsigned long long a = __rdtsc();
        const long long t = now_ns();
        const unsigned long long b = __rdtsc();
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
    clock_pair(&ns0, &ticks0);
    const timespec pause_for{0, 1000000};
    nanosleep(&pause_for, nullptr);
    clock_pair(&ns1, &ticks1);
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

inline void stop_handler(int);

inline void run_begin() {
    if (const char* path = std::getenv("VORNEK_TRACE_FILE")) {
        const size_t n = std::strlen(path);
        if (n >= sizeof trace_path) {
            std::fprintf(stderr, "vornek-trace: the trace file's name is longer than %zu bytes\n",
                         sizeof trace_path - 1);
            std::exit(1);
        }
        std::memcpy(trace_path, path, n + 1);
        trace_to_file = true;
    }
    if (const char* path = std::getenv("VORNEK_TRACE_DELAY_FILE")) {
        const size_t n = std::strlen(path);
        if (n == 0 || n >= sizeof delay_path) {
            std::fprintf(stderr, "vornek-trace: VORNEK_TRACE_DELAY_FILE is empty or longer than %zu bytes\n",
                         sizeof delay_path - 1);
            std::exit(1);
        }
        std::memcpy(delay_path, path, n + 1);
        delay_sample = true;
    }
    choose_clock();
    run_begin_ns = now_ns();
    struct sigaction action {};
    action.sa_handler = stop_handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGUSR1, &action, nullptr) != 0) {
        std::fprintf(stderr, "vornek-trace: cannot be told to stop: %s\n", std::strerror(errno));
        std::exit(1);
    }
}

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
    w->held_ticks = ticks_before();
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

// Adds without a branch: the private tally counts its hits without one, and a branch on a point
// being inside, taken at random for pi/4 of them, would cost its twin a misprediction every few
// points. After every point hits differs from next_mark, so a miss never marks.
inline void point(bool inside) {
    worker* w = self;
    w->hits += inside ? 1 : 0;
    if (w->hits == w->next_mark) {
        mark(w);
    }
}

// A delayed step (VORNEK_TRACE_DELAY_FILE) is given a clock_gettime call before its attempt.
inline void delay_step(worker* w) {
    if (--w->until_delay == 0) {
        w->until_delay = trace_sample_every;
        w->delayed = true;
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        __asm__ volatile("" : : "r"(t.tv_nsec) : "memory");
    }
}

inline void enter() {
    worker* w = self;
    if (delay_sample) {
        delay_step(w);
    }
    w->enter_ticks = ticks_before();
    w->rest_ticks += w->enter_ticks - w->held_ticks;
    if (w->timing_draw) {
        w->timed_draw_ticks += w->enter_ticks - w->left_ticks;
        w->timing_draw = false;
    }
}

// The step's wait, and whether it took the counter from another worker, and on which CPU: the
// timed steps' owner changes by CPU stand for all (a read with the CPU costs twice a plain one).
inline void record_wait(worker* w, bool took, unsigned long long after) {
    const int cpu = current_cpu();
    const unsigned long long ticks = after > w->enter_ticks ? after - w->enter_ticks : 0;
    const long long wait = static_cast<long long>(static_cast<double>(ticks) * ns_per_tick);
    if (w->delayed) {
        w->delayed = false;
        ++w->delayed_samples;
        w->delayed_takes += took ? 1 : 0;
        w->delayed_waited += wait > trace_waited_over_ns ? 1 : 0;
        ++w->delayed_histogram[trace_wait_bucket(wait)];
        return;
    }
    // The histogram first, the count after: a stop reads them in the other order.
    ++w->wait_histogram[trace_wait_bucket(wait)];
    w->wait_max_ns = wait > w->wait_max_ns ? wait : w->wait_max_ns;
    w->waited += wait > trace_waited_over_ns ? 1 : 0;
    w->sampled_takes += took ? 1 : 0;
    w->take_cpu[static_cast<unsigned>(cpu) < trace_cpus ? cpu : trace_cpus] += took ? 1 : 0;
    ++w->samples;
}

// Whether the step just taken is timed is decided only now, after its attempt.
// Every step's wait goes into the ledger; the timed ones' into the histogram too.
inline void step_taken(worker* w, bool took, unsigned long long after) {
    w->wait_ticks += after - w->enter_ticks;
#ifdef VORNEK_TRACE_DOUBLE_WAITS
    w->wait_ticks += after - w->enter_ticks;  // a broken twin, for the tests: every wait told twice
#endif
    w->held_ticks = after;
    if (--w->until_sample == 0) {
        w->until_sample = trace_sample_every;
        w->timing = true;
        record_wait(w, took, after);
    } else if (w->delayed) {
        record_wait(w, took, after);
    }
}

// An atomic increment: no section, so the step ends where its wait does.
inline void acquired() {
    worker* w = self;
    const unsigned long long after = ticks_before();
    step_taken(w, false, after);
    if (w->timing) {
        w->left_ticks = after;
        w->timing = false;
        w->timing_draw = true;
    }
}

// The increment is done and the guard is about to be released: timed on the timed steps.
inline void leaving() {
    worker* w = self;
    if (w->timing) {
        w->leaving_ticks = ticks_before();
        const unsigned long long inside = w->leaving_ticks - w->held_ticks;
        w->timed_inside_ticks += inside;
        w->timed_held_up_ticks += inside > held_up_ticks ? inside : 0;
    }
}

// The guard is released: the hit step is over.
inline void left() {
    worker* w = self;
    if (w->timing) {
        w->left_ticks = ticks_before();
        w->timed_leave_ticks += w->left_ticks - w->leaving_ticks;
        w->timing = false;
        w->timing_draw = true;
    }
}

// The counter itself tells who had it last: another worker made the last hit exactly when the
// counter is not where this worker's own last hit left it. No shared word is added to the
// section, so the traced guard moves no more cache lines than the shipped one.
inline void held(long long counter) {
    worker* w = self;
    const bool took = counter != w->counter_left;
    const unsigned long long after = ticks_before();
    step_taken(w, took, after);
    w->takes += took ? 1 : 0;
    w->slow_takes += took && after - w->enter_ticks > waited_ticks ? 1 : 0;
    w->counter_left = counter + 1;
}

// Every return from the condition variable's wait; futile when the section is still taken.
inline void woken(bool still_taken) {
    worker* w = self;
    ++w->wakeups;
    w->futile += still_taken ? 1 : 0;
}

// The delayed sample's figures, one line per worker: "delayed ID TIMED TAKES WAITED" and its
// histogram, "delayed_waits ID BUCKET:COUNT...".
inline bool write_delayed() {
    std::FILE* out = std::fopen(delay_path, "w");
    if (out == nullptr) {
        return false;
    }
    for (worker* w = workers.load(std::memory_order_acquire); w != nullptr; w = w->next) {
        std::fprintf(out, "delayed %d %lld %lld %lld\ndelayed_waits %d", w->worker_id,
                     w->delayed_samples, w->delayed_takes, w->delayed_waited, w->worker_id);
        for (int b = 0; b < trace_wait_buckets; ++b) {
            if (w->delayed_histogram[b] != 0) {
                std::fprintf(out, " %d:%lld", b, w->delayed_histogram[b]);
            }
        }
        std::fputc('\n', out);
    }
    const bool ok = std::fflush(out) == 0 && std::ferror(out) == 0;
    return std::fclose(out) == 0 && ok;
}

inline long long ticks_ns(unsigned long long ticks) {
    return static_cast<long long>(static_cast<double>(ticks) * ns_per_tick);
}

// A worker's "ledger" and "cpus" records, each on a line of its own.
inline void write_ledger(std::FILE* out, const worker* w) {
    trace_ledger_figures figures;
    figures.wait_ns = ticks_ns(w->wait_ticks);
    figures.rest_ns = ticks_ns(w->rest_ticks);
    figures.timed_draw_ns = ticks_ns(w->timed_draw_ticks);
    figures.timed_inside_ns = ticks_ns(w->timed_inside_ticks);
    figures.timed_leave_ns = ticks_ns(w->timed_leave_ticks);
    figures.timed_held_up_ns = ticks_ns(w->timed_held_up_ticks);
    figures.tracer_ns = ticks_ns(w->tracer_ticks);
    figures.slow_takes = w->slow_takes;
    figures.sleeps = w->sleeps;
    figures.preemptions = w->sleeps < 0 ? -1 : w->preemptions;
    std::fprintf(out, "\nledger %d", w->worker_id);
    for (const auto field : trace_ledger_fields) {
        std::fprintf(out, " %lld", figures.*field);
    }
    std::fprintf(out, "\ncpus %d", w->worker_id);
    for (int c = 0; c < trace_cpus; ++c) {
        if (w->take_cpu[c] != 0) {
            std::fprintf(out, " %d:%lld", c, w->take_cpu[c]);
        }
    }
    if (w->take_cpu[trace_cpus] != 0) {
        std::fprintf(out, " -:%lld", w->take_cpu[trace_cpus]);
    }
}

// One line per worker and its histogram and timeline; the reader checks each worker's hits
// against its recount. A trace that cannot be written fails the run: a figure from half a trace
// is wrong.
inline void run_end() {
    int unclaimed = 0;
    if (!trace_claim.compare_exchange_strong(unclaimed, 1)) {
        // The stop's handler is writing the trace, and ends the process when it is written.
        for (;;) {
            pause();
        }
    }
    const long long end_ns = now_ns();
    const char* path = trace_to_file ? trace_path : nullptr;
    std::FILE* out = path != nullptr ? std::fopen(path, "w") : stderr;
    if (out == nullptr) {
        std::fprintf(stderr, "vornek-trace: cannot open %s: %s\n", path, std::strerror(errno));
        std::exit(1);
    }
    trace_header header;
    header.run_ns = end_ns - run_begin_ns;
    header.sample_every = trace_sample_every;
    header.waited_over_ns = trace_waited_over_ns;
    std::fprintf(out, "%s %d\n", trace_magic, trace_version);
    for (const trace_header_field& f : trace_header_fields) {
        if (f.required || header.*f.member != 0) {
            std::fprintf(out, "%s %lld\n", f.name, header.*f.member);
        }
    }
    for (worker* w = workers.load(std::memory_order_acquire); w != nullptr; w = w->next) {
        trace_worker_figures figures;
        figures.begin_ns = w->begin_ns - run_begin_ns;
        figures.end_ns = w->end_ns - run_begin_ns;
        figures.hits = w->hits;
        figures.takes = w->takes;
        figures.samples = w->samples;
        figures.sampled_takes = w->sampled_takes;
        figures.waited = w->waited;
        figures.wait_max_ns = w->wait_max_ns;
        figures.futile = w->futile;
        figures.wakeups = w->wakeups;
        figures.run_ns = w->run_ns;
        figures.queue_ns = w->queue_ns;
        std::fprintf(out, "worker %d", w->worker_id);
        for (const auto field : trace_worker_fields) {
            std::fprintf(out, " %lld", figures.*field);
        }
        write_ledger(out, w);
        std::fprintf(out, "\nwaits %d", w->worker_id);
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
    if (delay_sample && !write_delayed()) {
        std::fprintf(stderr, "vornek-trace: cannot write %s: %s\n", delay_path, std::strerror(errno));
        std::exit(1);
    }
}

// ---- The stop: SIGUSR1 --------------------------------------------------------------------------
// The handler may interrupt any thread anywhere, so it calls only what is async-signal-safe
// (open, read, write, close, clock_gettime, _exit), formats its numbers itself in a fixed
// buffer, and takes no lock and no memory.

// The trace's text, written out whenever the buffer is full.
struct stop_writer {
    int fd = 2;
    bool failed = false;
    size_t used = 0;
    char buffer[4096];

    void flush() {
        for (size_t at = 0; at < used && !failed;) {
            const ssize_t n = write(fd, buffer + at, used - at);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            failed = n <= 0;
            at += n > 0 ? static_cast<size_t>(n) : 0;
        }
        used = 0;
    }
    void text(const char* s) {
        for (; *s != '\0'; ++s) {
            if (used == sizeof buffer) {
                flush();
            }
            buffer[used++] = *s;
        }
    }
    void number(long long v) {
        char digits[24];
        int n = 0;
        unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                     : static_cast<unsigned long long>(v);
        do {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (v < 0) {
            digits[n++] = '-';
        }
        char out[24];
        for (int i = 0; i < n; ++i) {
            out[i] = digits[n - 1 - i];
        }
        out[n] = '\0';
        text(out);
    }
};

// A plain read that the compiler makes once and whole.
template <typename T>
inline T snapshot(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

// One worker's records as they stand at the stop. The workers go on running while it reads
// their counters, which it does without any synchronisation: the figures are a racy snapshot,
// not one moment's. It reads them in the order that keeps each bounded by the next (the
// histogram, then the timed entries and waits, the owner changes, the hits last), then clamps
// what a race may still have left inconsistent, so that the record is one the reader accepts.
inline void write_stopped_worker(stop_writer& out, worker* w, long long stop_ns) {
    const int phase = w->phase.load(std::memory_order_acquire);
    if (phase == 0 || w->begin_ns > stop_ns) {
        return;  // not begun by the stop: no figure of it yet
    }
    const long long run_ns = stop_ns - run_begin_ns;
    long long end_ns = stop_ns;
    long long cpu_ns = -1;
    long long queue_ns = -1;
    if (phase == 2) {
        end_ns = w->end_ns < stop_ns ? w->end_ns : stop_ns;
        cpu_ns = w->run_ns;
        queue_ns = w->queue_ns;
    } else if (w->sched_known && read_sched(w->cpu_clock, w->tid, &cpu_ns, &queue_ns)) {
        cpu_ns -= w->cpu_at_begin;
        queue_ns -= w->queue_at_begin;
    } else {
        cpu_ns = queue_ns = -1;
    }
    // Read after the stop (or at a later end), they may cover more than the share up to it.
    const long long share_ns = end_ns - w->begin_ns;
    if (cpu_ns >= 0 && queue_ns >= 0) {
        cpu_ns = cpu_ns < share_ns ? cpu_ns : share_ns;
        queue_ns = queue_ns < share_ns - cpu_ns ? queue_ns : share_ns - cpu_ns;
    } else {
        cpu_ns = queue_ns = -1;
    }
    long long histogram[trace_wait_buckets];
    long long entries = 0;
    for (int b = 0; b < trace_wait_buckets; ++b) {
        histogram[b] = snapshot(w->wait_histogram[b]);
        // No wait is longer than the run; one timed across the stop is dropped.
        if (histogram[b] < 0 || trace_bucket_low_ns(b) > run_ns) {
            histogram[b] = 0;
        }
        entries += histogram[b];
    }
    long long waited = snapshot(w->waited);
    long long wait_max = snapshot(w->wait_max_ns);
    long long sampled_takes = snapshot(w->sampled_takes);
    long long takes = snapshot(w->takes);
    long long futile = snapshot(w->futile);
    long long wakeups = snapshot(w->wakeups);
    long long hits = snapshot(w->hits);
    // At most one timed entry in trace_sample_every, the one in progress included.
    long long excess = entries - (hits / trace_sample_every + 1);
    for (int b = trace_wait_buckets - 1; b >= 0 && excess > 0; --b) {
        const long long dropped = histogram[b] < excess ? histogram[b] : excess;
        histogram[b] -= dropped;
        entries -= dropped;
        excess -= dropped;
    }
    int top = -1;
    for (int b = 0; b < trace_wait_buckets; ++b) {
        top = histogram[b] > 0 ? b : top;
    }
    // The longest wait lies in the highest bucket, and within the run.
    if (top < 0) {
        wait_max = 0;
    } else if (trace_wait_bucket(wait_max) != top) {
        wait_max = trace_bucket_low_ns(top);
    }
    wait_max = wait_max < run_ns ? wait_max : run_ns;
    waited = waited < entries ? waited : entries;
    takes = takes < hits ? takes : hits;
    // The owner changes of the timed steps are of those steps, and among the others' at most one
    // a step that was not timed (the one in progress included).
    sampled_takes = sampled_takes < entries ? sampled_takes : entries;
    sampled_takes = sampled_takes < takes ? sampled_takes : takes;
    const long long untimed = hits - entries + 1 > 0 ? hits - entries + 1 : 0;
    takes = takes - sampled_takes < untimed ? takes : sampled_takes + untimed;
    // A wake-up that is not futile ends in the section: at most one a hit, and one in progress.
    futile = futile < run_ns ? futile : run_ns;
    wakeups = wakeups > futile ? wakeups : futile;
    wakeups = wakeups - futile <= hits + 1 ? wakeups : futile + hits + 1;
    out.text("worker ");
    out.number(w->worker_id);
    trace_worker_figures figures;
    figures.begin_ns = w->begin_ns - run_begin_ns;
    figures.end_ns = end_ns - run_begin_ns;
    figures.hits = hits;
    figures.takes = takes;
    figures.samples = entries;
    figures.sampled_takes = sampled_takes;
    figures.waited = waited;
    figures.wait_max_ns = wait_max;
    figures.futile = futile;
    figures.wakeups = wakeups;
    figures.run_ns = cpu_ns;
    figures.queue_ns = queue_ns;
    for (const auto field : trace_worker_fields) {
        out.text(" ");
        out.number(figures.*field);
    }
    out.text("\nwaits ");
    out.number(w->worker_id);
    for (int b = 0; b < trace_wait_buckets; ++b) {
        if (histogram[b] != 0) {
            out.text(" ");
            out.number(b);
            out.text(":");
            out.number(histogram[b]);
        }
    }
    // The marks up to the stop, in order, no more than the hits make; one of a halving in
    // progress ends them.
    const long long stride = snapshot(w->stride);
    long long marks = snapshot(w->marks);
    marks = marks < trace_timeline_marks ? marks : trace_timeline_marks;
    marks = stride >= 1 && marks > hits / stride ? hits / stride : marks;
    out.text("\ntimeline ");
    out.number(w->worker_id);
    out.text(" ");
    out.number(stride);
    long long last = w->begin_ns;
    for (long long m = 0; m < marks; ++m) {
        const long long t = snapshot(w->mark_ns[m]);
        if (t < last || t > end_ns) {
            break;
        }
        out.text(" ");
        out.number(t - run_begin_ns);
        last = t;
    }
    out.text("\n");
}

[[noreturn]] inline void stop_failed(const char* message) {
    ssize_t ignored = write(2, message, std::strlen(message));
    (void)ignored;
    _exit(1);
}

// Writes the trace as it stands, with `stopped 1` after the run's time, and ends the process.
// Returns at once when the end of the run has claimed the trace: it writes the whole trace.
inline void stop_handler(int) {
    int unclaimed = 0;
    if (!trace_claim.compare_exchange_strong(unclaimed, 1)) {
        return;
    }
    const long long stop_ns = now_ns();
    stop_writer out;
    if (trace_to_file) {
        out.fd = open(trace_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out.fd < 0) {
            stop_failed("vornek-trace: cannot open the trace file at the stop\n");
        }
    }
    const long long run_ns = stop_ns - run_begin_ns;
    trace_header header;
    header.run_ns = run_ns > 0 ? run_ns : 1;
    header.stopped = 1;
    header.sample_every = trace_sample_every;
    header.waited_over_ns = trace_waited_over_ns;
    out.text(trace_magic);
    out.text(" ");
    out.number(trace_version);
    out.text("\n");
    for (const trace_header_field& f : trace_header_fields) {
        if (f.required || header.*f.member != 0) {
            out.text(f.name);
            out.text(" ");
            out.number(header.*f.member);
            out.text("\n");
        }
    }
    for (worker* w = workers.load(std::memory_order_acquire); w != nullptr; w = w->next) {
        write_stopped_worker(out, w, stop_ns);
    }
    out.text("end\n");
    out.flush();
    if (out.failed || (trace_to_file && close(out.fd) != 0)) {
        stop_failed("vornek-trace: cannot write the trace at the stop\n");
    }
    _exit(0);
}

}  // namespace vornek_trace

#define VORNEK_TRACE_RUN_BEGIN() vornek_trace::run_begin()
#define VORNEK_TRACE_RUN_END() vornek_trace::run_end()
#define VORNEK_TRACE_WORKER_BEGIN(worker_id) vornek_trace::worker_begin(worker_id)
#define VORNEK_TRACE_WORKER_END() vornek_trace::worker_end()
#define VORNEK_TRACE_POINT(inside) vornek_trace::point(inside)
#define VORNEK_TRACE_ENTER() vornek_trace::enter()
#define VORNEK_TRACE_HELD(counter) vornek_trace::held(counter)
#define VORNEK_TRACE_ACQUIRED() vornek_trace::acquired()
#define VORNEK_TRACE_LEAVING() vornek_trace::leaving()
#define VORNEK_TRACE_LEFT() vornek_trace::left()
#define VORNEK_TRACE_WOKEN(still_taken) vornek_trace::woken(still_taken)
