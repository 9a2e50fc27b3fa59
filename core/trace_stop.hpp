#pragma once

// The stop: told by SIGUSR1, the tracer writes every worker's records as they stand, marked as
// stopped, and ends the process. The handler may interrupt any thread anywhere, so it calls only
// what is async-signal-safe (open, read, write, close, clock_gettime, _exit), formats its
// numbers itself in a fixed buffer, and takes no lock and no memory.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/trace_format.hpp"
#include "core/trace_run.hpp"
#include "core/trace_worker.hpp"

namespace vornek_trace {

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

// The scheduler's figures of a worker at the stop, within its share up to it: those it wrote at
// its end, or read now.
struct stopped_sched {
    long long end_ns;
    long long cpu_ns = -1;
    long long queue_ns = -1;
};

inline stopped_sched sched_at_stop(const worker* w, int phase, long long stop_ns) {
    stopped_sched s{stop_ns};
    if (phase == 2) {
        s.end_ns = w->end_ns < stop_ns ? w->end_ns : stop_ns;
        s.cpu_ns = w->run_ns;
        s.queue_ns = w->queue_ns;
    } else if (w->sched_known && read_sched(w->cpu_clock, w->tid, &s.cpu_ns, &s.queue_ns)) {
        s.cpu_ns -= w->cpu_at_begin;
        s.queue_ns -= w->queue_at_begin;
    } else {
        s.cpu_ns = s.queue_ns = -1;
    }
    // Read after the stop (or at a later end), they may cover more than the share up to it.
    const long long share_ns = s.end_ns - w->begin_ns;
    if (s.cpu_ns >= 0 && s.queue_ns >= 0) {
        s.cpu_ns = s.cpu_ns < share_ns ? s.cpu_ns : share_ns;
        s.queue_ns = s.queue_ns < share_ns - s.cpu_ns ? s.queue_ns : share_ns - s.cpu_ns;
    } else {
        s.cpu_ns = s.queue_ns = -1;
    }
    return s;
}

// The wait histogram as it stands: no wait longer than the run (one timed across the stop is
// dropped), and at most one timed entry in trace_sample_every hits, the one in progress
// included, the longest waits dropped first. Returns the timed entries it holds.
inline long long histogram_at_stop(const worker* w, long long run_ns, long long hits,
                                   long long* histogram) {
    long long entries = 0;
    for (int b = 0; b < trace_wait_buckets; ++b) {
        histogram[b] = snapshot(w->wait_histogram[b]);
        if (histogram[b] < 0 || trace_bucket_low_ns(b) > run_ns) {
            histogram[b] = 0;
        }
        entries += histogram[b];
    }
    long long excess = entries - (hits / trace_sample_every + 1);
    for (int b = trace_wait_buckets - 1; b >= 0 && excess > 0; --b) {
        const long long dropped = histogram[b] < excess ? histogram[b] : excess;
        histogram[b] -= dropped;
        entries -= dropped;
        excess -= dropped;
    }
    return entries;
}

// The worker's figures as they stand, each clamped to what the counts read before it allow.
inline trace_worker_figures figures_at_stop(const worker* w, const stopped_sched& s,
                                            long long run_ns, long long* histogram) {
    trace_worker_figures f;
    long long waited = snapshot(w->waited);
    long long wait_max = snapshot(w->wait_max_ns);
    long long sampled_takes = snapshot(w->sampled_takes);
    long long takes = snapshot(w->takes);
    long long futile = snapshot(w->futile);
    long long wakeups = snapshot(w->wakeups);
    const long long hits = snapshot(w->hits);
    const long long entries = histogram_at_stop(w, run_ns, hits, histogram);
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
    f.begin_ns = w->begin_ns - run_begin_ns;
    f.end_ns = s.end_ns - run_begin_ns;
    f.hits = hits;
    f.takes = takes;
    f.samples = entries;
    f.sampled_takes = sampled_takes;
    f.waited = waited;
    f.wait_max_ns = wait_max;
    f.futile = futile;
    f.wakeups = wakeups;
    f.run_ns = s.cpu_ns;
    f.queue_ns = s.queue_ns;
    return f;
}

// The marks up to the stop, in order, no more than the hits make; one of a halving in progress
// ends them.
inline void write_marks_at_stop(stop_writer& out, const worker* w, long long hits,
                                long long end_ns) {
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
    const stopped_sched s = sched_at_stop(w, phase, stop_ns);
    long long histogram[trace_wait_buckets];
    const trace_worker_figures figures = figures_at_stop(w, s, stop_ns - run_begin_ns, histogram);
    out.text("worker ");
    out.number(w->worker_id);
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
    write_marks_at_stop(out, w, figures.hits, s.end_ns);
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
