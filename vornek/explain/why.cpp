// The "why" figures of a traced run, from the trace its reader has checked, and each worker's
// hits over time for the timeline pictures.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/escape.hpp"
#include "vornek/explain/explain.hpp"

namespace {

// The wait below which `share` of the timed steps waited, as the middle of its bucket; -1 for
// none.
double percentile(const std::vector<long long>& histogram, double share) {
    long long total = 0;
    for (const long long n : histogram) {
        total += n;
    }
    if (total == 0) {
        return -1;
    }
    const double wanted = share * static_cast<double>(total);
    long long seen = 0;
    for (size_t b = 0; b < histogram.size(); ++b) {
        seen += histogram[b];
        if (static_cast<double>(seen) >= wanted) {
            return trace_bucket_ns(static_cast<int>(b));
        }
    }
    return trace_bucket_ns(static_cast<int>(histogram.size()) - 1);
}


// The workers' figures summed. The reader has bounded every count by its worker's hits (below
// 2^31), so that their sums over any number of workers fit a long long; the times, each within
// the run, are summed in double.
struct trace_sums {
    long long done = 0, takes = 0, samples = 0, sampled_takes = 0, waited = 0, wait_max = 0;
    double futile = 0, wakeups = 0, run = 0, queue = 0, lifetime = 0;
    long long first_end = 0, last_end = 0, last_begin = 0;
    bool sched = true;  // every worker's scheduler figures known
};

trace_sums sums_of(const trace_data& trace) {
    trace_sums t;
    t.first_end = trace.run_ns;
    for (const worker_trace& w : trace.workers) {
        t.done += w.hits;
        t.takes += w.takes;
        t.samples += w.samples;
        t.sampled_takes += w.sampled_takes;
        t.waited += w.waited;
        t.wait_max = std::max(t.wait_max, w.wait_max_ns);
        t.futile += static_cast<double>(w.futile);
        t.wakeups += static_cast<double>(w.wakeups);
        t.lifetime += static_cast<double>(w.end_ns - w.begin_ns);
        t.first_end = std::min(t.first_end, w.end_ns);
        t.last_end = std::max(t.last_end, w.end_ns);
        t.last_begin = std::max(t.last_begin, w.begin_ns);
        t.sched = t.sched && w.run_ns >= 0 && w.queue_ns >= 0;
        t.run += static_cast<double>(w.run_ns);
        t.queue += static_cast<double>(w.queue_ns);
    }
    return t;
}

// The wait figures hold for every step only if the timed steps met the guard as the others did.
// Where the counter changes owner, the share of timed steps that took it is a test of that: a
// delay before the attempt hands the counter to a waiter first, and the delayed step then takes
// it from that waiter more often. Drawn like the others, the timed steps' count of owner changes
// is binomial around the share of all steps; beyond three standard errors (and half a step for a
// count of whole steps), the timed steps were not like the others. The excess and its variance
// are kept, so that several runs are tested together.
void judge_the_probe(const trace_sums& t, why_figures* f) {
    const double n = static_cast<double>(t.samples);
    const double all = static_cast<double>(t.takes) / static_cast<double>(t.done);
    f->sampled_owner_share = static_cast<double>(t.sampled_takes) / n;
    f->sampled_takes_excess = static_cast<double>(t.sampled_takes) - n * all;
    f->sampled_takes_variance = n * all * (1 - all);
    f->waits_bent = beyond_chance(f->sampled_takes_excess, f->sampled_takes_variance);
}

}  // namespace

why_figures why_of(const trace_data& trace, const program_entry& p, int hits) {
    why_figures f;
    f.stopped = trace.stopped;
    const trace_sums t = sums_of(trace);
    if (trace.stopped) {
        f.hits_done = t.done;
    }
    f.wait_samples = t.samples;
    if (trace.workers.empty()) {
        return f;
    }
    // Of a stopped run, the figures per hit are of the hits done.
    const double counted = static_cast<double>(trace.stopped ? t.done : hits);
    const double span = static_cast<double>(trace.run_ns);
    // The counter's own value tells an owner change, of an atomic add as of a section.
    if (p.timed_entry && counted > 0) {
        f.owner_changes_per_hit = static_cast<double>(t.takes) / counted;
        f.hits_per_stint = counted / static_cast<double>(t.takes + 1);
    }
    if (p.timed_entry && t.samples > 0 && !trace.timeline_only) {
        // A bucket stands for its middle, which may lie above the longest wait in it.
        const double longest = static_cast<double>(t.wait_max);
        f.wait_p50_ns = std::min(percentile(trace.waits, 0.50), longest);
        f.wait_p99_ns = std::min(percentile(trace.waits, 0.99), longest);
        f.wait_max_ns = longest;
        f.waited_share = static_cast<double>(t.waited) / static_cast<double>(t.samples);
    }
    if (p.exclusive && p.timed_entry && t.samples > 0 && t.done > 0 && !trace.timeline_only) {
        judge_the_probe(t, &f);
    }
    if (p.counts_futile_wakeups && counted > 0) {
        f.futile_wakeups_per_hit = t.futile / counted;
    }
    if (p.counts_futile_wakeups && t.wakeups > 0) {
        f.futile_wakeups_per_wakeup = t.futile / t.wakeups;
    }
    f.first_done = static_cast<double>(t.first_end) / span;
    f.last_done = static_cast<double>(t.last_end) / span;
    // Workers that never began were never all at work together.
    const bool all_began = static_cast<int>(trace.workers.size()) >= trace.threads;
    f.full_concurrency_share =
        all_began ? std::max(0.0, static_cast<double>(t.first_end - t.last_begin) / span) : 0.0;
    // Runnable without a CPU, as a share of the workers' lifetimes (each from the start to the
    // end of its share); and as a share of the time they wanted a CPU, on one or waiting for
    // one, which leaves out the time they slept.
    if (t.sched && t.lifetime > 0) {
        f.cpu_wait_share = std::min(1.0, t.queue / t.lifetime);
    }
    if (t.sched && t.run + t.queue > 0) {
        f.queue_share_of_cpu_demand = t.queue / (t.run + t.queue);
    }
    if (!trace.timeline_only) {
        worker_ledger(trace, counted, &f);
    }
    counter_timeline(trace, p.exclusive, &f);
    return f;
}

std::string write_timeline(const trace_data& trace, const program_entry& p, const settings& s,
                           double wall_s) {
    mkdir(s.trace_dir.c_str(), 0777);
    const std::string path = s.trace_dir + "/timeline-" + p.row + ".dat";
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        return "cannot write " + printable(path) + ": " + std::strerror(errno);
    }
    constexpr int buckets = 100;
    const double bucket_ns = static_cast<double>(trace.run_ns) / buckets;
    std::fprintf(out, "# row %s\n# guard %s\n# threads %d\n# points %d\n# wall_s %.6f\n",
                 p.row, p.guard, s.threads, s.samples, wall_s);
    std::fprintf(out, "# time_s worker_index hits_per_ms, one block per worker\n");
    for (size_t i = 0; i < trace.workers.size(); ++i) {
        const worker_trace& w = trace.workers[i];
        std::vector<long long> counts(buckets, 0);
        for (const long long t : w.marks_ns) {
            const int b = std::min(buckets - 1, static_cast<int>(static_cast<double>(t) / bucket_ns));
            counts[static_cast<size_t>(std::max(0, b))] += w.stride;
        }
        for (int b = 0; b < buckets; ++b) {
            std::fprintf(out, "%.6f %zu %.3f\n", (b + 0.5) * bucket_ns * 1e-9, i,
                         static_cast<double>(counts[static_cast<size_t>(b)]) / (bucket_ns * 1e-6));
        }
        std::fputc('\n', out);
    }
    const bool ok = std::fflush(out) == 0 && std::ferror(out) == 0;
    if (std::fclose(out) != 0 || !ok) {
        return "cannot write " + printable(path) + ": " + std::strerror(errno);
    }
    return "";
}
