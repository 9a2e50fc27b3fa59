#pragma once

// The run's two ends: where the trace goes and how the stop is asked for, read at the start;
// every worker's records written at the end. A trace that cannot be written fails the run: a
// figure from half a trace is wrong.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/trace_clock.hpp"
#include "core/trace_format.hpp"
#include "core/trace_hooks.hpp"
#include "core/trace_worker.hpp"

namespace vornek_trace {

// Where the trace goes, copied at the start of the run for the stop's handler, which cannot
// look it up: empty for standard error.
inline char trace_path[4096] = {};
inline bool trace_to_file = false;
inline long long read_ns = 0;  // the timeline twin's clock read, measured at the start

// Whoever claims the trace first writes it, the end of the run or the stop's handler, never
// both: 0 unclaimed, 1 claimed.
inline std::atomic<int> trace_claim{0};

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
    if (const char* only = std::getenv("VORNEK_TRACE_TIMELINE")) {
        timeline_sleeps = std::strcmp(only, "sleeps") == 0;
        if (!timeline_sleeps && std::strcmp(only, "nosleep") != 0) {
            std::fprintf(stderr, "vornek-trace: VORNEK_TRACE_TIMELINE is sleeps or nosleep, not %s\n", only);
            std::exit(1);
        }
        timeline_only = true;
    }
    choose_clock();
    slept_ticks = tsc_used ? static_cast<unsigned long long>(
                                 static_cast<double>(trace_slept_over_ns) / ns_per_tick)
                           : trace_slept_over_ns;
    // Without the probe's read at every release, a sampled step's own read delays the worker's
    // next attempt, which a take by the same worker again holds.
    read_ns = timeline_only && !timeline_sleeps ? sampled_read_ns() : 0;
    read_both(&run_begin_ns, &run_begin_ticks);
    struct sigaction action {};
    action.sa_handler = stop_handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGUSR1, &action, nullptr) != 0) {
        std::fprintf(stderr, "vornek-trace: cannot be told to stop: %s\n", std::strerror(errno));
        std::exit(1);
    }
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

// `v` in decimal at `out`; returns the digits written.
inline size_t decimal(unsigned long long v, char* out) {
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; ++i) {
        out[i] = digits[n - 1 - i];
    }
    return n;
}

// A worker's "counter" and "takes" records, each on a line of its own.
inline void write_counter(std::FILE* out, const worker* w) {
    trace_counter_figures c;
    // Every hit is one step, of a guard at every hit; the steps that were not handoffs, nor the
    // first, took the counter again.
    const bool steps = w->counter_left > 0;
    c.first = w->first;
    c.again = steps ? w->hits - w->takes - w->first : 0;
    c.handoff = w->takes - w->woken;
    c.woken = w->woken;
    c.last_value = steps ? w->counter_left - 1 : -1;
    c.last_ns = steps ? ticks_since(w->held_ticks, run_begin_ticks) : 0;
    // The timeline twin's last take stands at its share's end, on the counter's clock, which over
    // a long run may drift past the end on CLOCK_MONOTONIC by the error of its measured rate.
    if (timeline_only && steps) {
        c.last_ns = std::min(std::max(c.last_ns, w->begin_ns - run_begin_ns), w->end_ns - run_begin_ns);
    }
    std::fprintf(out, "\ncounter %d", w->worker_id);
    for (const auto field : trace_counter_fields) {
        std::fprintf(out, " %lld", c.*field);
    }
    std::fprintf(out, "\ntakes %d %u", w->worker_id, w->taken.stride);
    // Tens of thousands of records: written through a buffer of their own, not one formatted
    // call each, which took a quarter of a short twin's run.
    char line[4096];
    size_t at = 0;
    for (int i = 0; i < w->taken.kept; ++i) {
        const take_record& r = w->taken.records[i];
        if (at > sizeof line - 64) {
            std::fwrite(line, 1, at, out);
            at = 0;
        }
        line[at++] = ' ';
        at += decimal(r.value, line + at);
        line[at++] = ':';
        const long long ns = ticks_since(r.ticks, run_begin_ticks);
        at += decimal(static_cast<unsigned long long>(ns < 0 ? 0 : ns), line + at);
        line[at++] = ':';
        line[at++] = trace_take_kind_letters[r.kind & 3];
    }
    std::fwrite(line, 1, at, out);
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
    refine_rate(run_begin_ns, run_begin_ticks);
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
    header.timeline_only = timeline_only ? 1 : 0;
    header.read_ns = read_ns;
    for (worker* w = workers.load(std::memory_order_acquire); w != nullptr; w = w->next) {
        header.unordered = header.unordered != 0 || w->unordered || timeline_only ? 1 : 0;
    }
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
        write_counter(out, w);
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

}  // namespace vornek_trace
