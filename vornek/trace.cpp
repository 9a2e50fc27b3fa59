// What a traced run measured: the trace file read and checked, the "why" figures made from it,
// and each worker's hits over time for the timeline pictures.
#include "vornek/trace.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "core/escape.hpp"
#include "core/trace_format.hpp"

namespace {

// A run of 2^53 ns (104 days) is far beyond any time limit vornek takes (a day). Below it every
// time is exact in a double, and a sum of two times fits a long long.
constexpr long long longest_run_ns = 1LL << 53;

// A worker's thread is on a CPU, or waiting for one, for no longer than its share lasts: the
// tracer reads its figures within the share. The scheduler's clock is not the run's, though: the
// run's is slewed against it by up to 500 parts per million, and the two are read a moment
// apart. One per cent and a millisecond more cover both, and still refuse the figure of a broken
// twin.
long long longest_sched_ns(long long share_ns) {
    return share_ns + share_ns / 100 + 1000000;
}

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

// A whole decimal number, nothing before or after it, within a long long.
bool to_number(const std::string& word, long long* out) {
    const size_t digits = word.size() - (word.empty() || word[0] != '-' ? 0 : 1);
    if (digits == 0 || digits > 19 ||
        word.find_first_not_of("0123456789", word.size() - digits) != std::string::npos) {
        return false;
    }
    errno = 0;
    const long long v = std::strtoll(word.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        return false;
    }
    *out = v;
    return true;
}

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        words.push_back(word);
    }
    return words;
}

std::string figures_of(int id, const std::string& what) {
    return "holds impossible figures for worker " + std::to_string(id) + ": " + what;
}

// What one worker's record may hold at all; anything else is not a trace of this run. Every
// count is bounded by the hits (below 2^31) and every time by the run (below 2^53), so that
// no sum of them over the workers can overflow.
std::string implausible(const worker_trace& w, long long run_ns, bool stopped) {
    if (w.begin_ns < 0 || w.end_ns < w.begin_ns || w.end_ns > run_ns) {
        return figures_of(w.worker_id, "its share begins or ends outside the run");
    }
    if (w.hits < 0 || w.hits > 2147483647LL) {
        return figures_of(w.worker_id, std::to_string(w.hits) + " hits");
    }
    if (w.takes < 0 || w.takes > w.hits) {
        return figures_of(w.worker_id, std::to_string(w.takes) + " owner changes in " +
                                           std::to_string(w.hits) + " hits");
    }
    // One entry in trace_sample_every is timed, the first one included; a stopped worker may
    // be timing the entry of a hit it has not counted yet.
    const long long most_samples = stopped ? w.hits / trace_sample_every + 1
                                           : (w.hits + trace_sample_every - 1) / trace_sample_every;
    if (w.samples < 0 || w.samples > most_samples) {
        return figures_of(w.worker_id, std::to_string(w.samples) + " timed entries in " +
                                           std::to_string(w.hits) + " hits");
    }
    if (w.waited < 0 || w.waited > w.samples) {
        return figures_of(w.worker_id, std::to_string(w.waited) + " waits in " +
                                           std::to_string(w.samples) + " timed entries");
    }
    if (w.wait_max_ns < 0 || w.wait_max_ns > run_ns || (w.samples == 0 && w.wait_max_ns != 0)) {
        return figures_of(w.worker_id, "a longest wait of " + std::to_string(w.wait_max_ns) +
                                           " ns in " + std::to_string(w.samples) +
                                           " timed entries of a run of " +
                                           std::to_string(run_ns) + " ns");
    }
    // The timed steps are hit steps: their owner changes are among the worker's, and the other
    // steps' owner changes are at most the other steps (of a stopped worker, one more: a timed
    // step may have begun before the stop and not yet been counted as a hit).
    if (w.sampled_takes < 0 || w.sampled_takes > w.samples || w.sampled_takes > w.takes ||
        w.takes - w.sampled_takes > w.hits - w.samples + (stopped ? 1 : 0)) {
        return figures_of(w.worker_id, std::to_string(w.sampled_takes) +
                                           " owner changes in " + std::to_string(w.samples) +
                                           " timed entries, of " + std::to_string(w.takes) +
                                           " in " + std::to_string(w.hits) + " hits");
    }
    // A futile wake-up takes a trip through the kernel, far more than a nanosecond.
    if (w.futile < 0 || w.futile > run_ns) {
        return figures_of(w.worker_id, std::to_string(w.futile) + " futile wake-ups");
    }
    // Every wake-up that is not futile enters the section, once a hit (and one in progress at a
    // stop).
    if (w.wakeups < w.futile || w.wakeups - w.futile > w.hits + (stopped ? 1 : 0)) {
        return figures_of(w.worker_id, std::to_string(w.wakeups) + " wake-ups, " +
                                           std::to_string(w.futile) + " of them futile, in " +
                                           std::to_string(w.hits) + " hits");
    }
    if (w.run_ns == -1 && w.queue_ns == -1) {
        return "";
    }
    const long long share_ns = w.end_ns - w.begin_ns;
    const long long longest_ns = longest_sched_ns(share_ns);
    if (w.run_ns < 0 || w.queue_ns < 0 || w.run_ns > longest_ns || w.queue_ns > longest_ns ||
        w.run_ns + w.queue_ns > longest_ns) {
        return figures_of(w.worker_id, std::to_string(w.run_ns) + " ns on a CPU and " +
                                           std::to_string(w.queue_ns) +
                                           " ns waiting for one in a share of " +
                                           std::to_string(share_ns) + " ns");
    }
    return "";
}

// "waits ID BUCKET:COUNT...": the buckets in order, each below the bucket of the worker's
// longest wait, the counts adding up to its timed entries. Adds them to `waits`.
std::string read_waits(const std::vector<std::string>& words, const worker_trace& w,
                       std::vector<long long>* waits) {
    const std::string id = std::to_string(w.worker_id);
    const int top = trace_wait_bucket(w.wait_max_ns);
    long long seen = 0;
    long long last = -1;
    for (size_t i = 2; i < words.size(); ++i) {
        const size_t colon = words[i].find(':');
        long long bucket = 0;
        long long count = 0;
        if (colon == std::string::npos || !to_number(words[i].substr(0, colon), &bucket) ||
            !to_number(words[i].substr(colon + 1), &count) || bucket <= last ||
            bucket >= trace_wait_buckets || count < 0 || count > w.samples - seen) {
            return "holds a bad wait histogram";
        }
        // A bucket stands for a width of waits: the longest wait may lie anywhere in its own.
        if (count > 0 && bucket > top) {
            return "holds a wait histogram for worker " + id + " with waits of " +
                   std::to_string(trace_bucket_low_ns(static_cast<int>(bucket))) +
                   " ns and more, above its longest wait of " + std::to_string(w.wait_max_ns) +
                   " ns";
        }
        seen += count;
        last = bucket;
        (*waits)[static_cast<size_t>(bucket)] += count;
    }
    if (seen != w.samples) {
        return "holds a wait histogram for worker " + id + " of " + std::to_string(seen) +
               " timed entries, not its " + std::to_string(w.samples);
    }
    return "";
}

// "timeline ID STRIDE MARK...": the time of every stride-th hit, in order within the worker's
// share. The tracer keeps a mark for each stride-th hit, and halves the marks and doubles the
// stride (a power of two) only when they are full.
std::string read_timeline(const std::vector<std::string>& words, bool stopped, worker_trace* w) {
    const std::string id = std::to_string(w->worker_id);
    long long stride = 0;
    if (words.size() < 3 || !to_number(words[2], &stride) || stride < 1 ||
        stride > 2147483647LL || (stride & (stride - 1)) != 0 ||
        words.size() - 3 > static_cast<size_t>(trace_timeline_marks)) {
        return "holds a bad timeline";
    }
    w->stride = stride;
    long long last = w->begin_ns;
    for (size_t i = 3; i < words.size(); ++i) {
        long long t = 0;
        if (!to_number(words[i], &t)) {
            return "holds a bad timeline";
        }
        if (t < last || t > w->end_ns) {
            return "holds a timeline for worker " + id + " with a mark at " + std::to_string(t) +
                   " ns, out of order or outside its share (" + std::to_string(w->begin_ns) +
                   " to " + std::to_string(w->end_ns) + " ns)";
        }
        w->marks_ns.push_back(t);
        last = t;
    }
    const long long marks = static_cast<long long>(w->marks_ns.size());
    const long long made = w->hits / stride;
    const bool halved_when_full = stride == 1 || marks >= trace_timeline_marks / 2;
    if (stopped ? marks > made : (marks != made || !halved_when_full)) {
        return "holds a timeline for worker " + id + " of " + std::to_string(marks) +
               " marks of every " + std::to_string(stride) + (stride == 1 ? "" : "th") +
               " hit, where its " + std::to_string(w->hits) + " hits make " +
               std::to_string(made);
    }
    return "";
}

bool read_all(int fd, size_t limit, std::string* text) {
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || text->size() + static_cast<size_t>(n) > limit) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        text->append(buffer, static_cast<size_t>(n));
        at += n;
    }
}

struct worker_records {
    worker_trace w;
    bool waits = false;
    bool timeline = false;
};

}  // namespace

std::string read_trace(int fd, int first_worker, int threads, const std::vector<int>& worker_hits,
                       trace_data* trace) {
    if (first_worker < 0 || threads < 1 ||
        worker_hits.size() < static_cast<size_t>(first_worker) + static_cast<size_t>(threads)) {
        return "has no recount of each of its workers to be checked against";
    }
    std::string text;
    // A worker's record is a few tens of kilobytes at most: its memory in the tracer is fixed.
    const size_t limit = 4096 + static_cast<size_t>(threads) * 65536;
    if (!read_all(fd, limit, &text)) {
        return "cannot read the trace (or it is longer than any trace of " +
               std::to_string(threads) + " workers)";
    }
    std::istringstream in(text);
    std::string line;
    const std::vector<std::string> first = {"vornek-trace", "1"};
    if (!std::getline(in, line) || words_of(line) != first) {
        return "wrote no trace";
    }
    trace->threads = threads;
    // The header, each field once, before the workers' records.
    std::map<std::string, long long> header;
    bool header_done = false;
    std::map<int, worker_records> by_id;
    std::vector<long long> waits(static_cast<size_t>(trace_wait_buckets), 0);
    bool ended = false;
    while (std::getline(in, line)) {
        const std::vector<std::string> words = words_of(line);
        if (words.empty()) {
            continue;
        }
        if (ended) {
            return "holds more after its end";
        }
        const std::string& word = words[0];
        if (word == "run_ns" || word == "stopped" || word == "sample_every" ||
            word == "waited_over_ns") {
            long long v = 0;
            if (header_done || header.count(word) != 0 || words.size() != 2 ||
                !to_number(words[1], &v)) {
                return "holds a bad or repeated " + word + " record";
            }
            if (word == "run_ns" && (v <= 0 || v > longest_run_ns)) {
                return "holds a bad run time";
            }
            if (word == "stopped" && v != 1) {
                return "holds a bad stopped record";
            }
            if (word == "sample_every" && v != trace_sample_every) {
                return "times one entry in " + std::to_string(v) + ", not one in " +
                       std::to_string(trace_sample_every);
            }
            if (word == "waited_over_ns" && v != trace_waited_over_ns) {
                return "counts waits over " + std::to_string(v) + " ns, not over " +
                       std::to_string(trace_waited_over_ns) + " ns";
            }
            header[word] = v;
            continue;
        }
        if (word != "worker" && word != "waits" && word != "timeline" && word != "end") {
            return "holds an unknown record '" + printable(word.substr(0, 40)) + "'";
        }
        if (!header_done) {
            for (const char* field : {"run_ns", "sample_every", "waited_over_ns"}) {
                if (header.count(field) == 0) {
                    return std::string("holds no ") + field + " record before its workers'";
                }
            }
            header_done = true;
            trace->run_ns = header["run_ns"];
            trace->stopped = header.count("stopped") != 0;
        }
        if (word == "end") {
            ended = true;
            continue;
        }
        long long id = 0;
        if (words.size() < 2 || !to_number(words[1], &id) || id < 0 || id > 2147483647LL) {
            return "holds a bad " + word + " record";
        }
        if (word == "worker") {
            worker_trace w;
            w.worker_id = static_cast<int>(id);
            long long* const fields[] = {&w.begin_ns,    &w.end_ns,  &w.hits,
                                         &w.takes,       &w.samples, &w.sampled_takes,
                                         &w.waited,      &w.wait_max_ns, &w.futile,
                                         &w.wakeups,     &w.run_ns,  &w.queue_ns};
            bool ok = words.size() == 2 + sizeof fields / sizeof fields[0];
            for (size_t i = 0; ok && i < sizeof fields / sizeof fields[0]; ++i) {
                ok = to_number(words[2 + i], fields[i]);
            }
            if (!ok) {
                return "holds a bad worker record";
            }
            if (id < first_worker || id >= static_cast<long long>(first_worker) + threads) {
                return "holds worker " + std::to_string(id) + ", not one of the run's";
            }
            if (by_id.count(w.worker_id) != 0) {
                return "holds a second worker record for worker " + std::to_string(id);
            }
            const std::string wrong = implausible(w, trace->run_ns, trace->stopped);
            if (!wrong.empty()) {
                return wrong;
            }
            by_id[w.worker_id].w = w;
            continue;
        }
        const auto found = by_id.find(static_cast<int>(id));
        if (found == by_id.end()) {
            return "holds a record of an unknown worker";
        }
        worker_records& records = found->second;
        bool& seen = word == "waits" ? records.waits : records.timeline;
        if (seen) {
            return "holds a second " + word + " record for worker " + std::to_string(id);
        }
        seen = true;
        const std::string wrong = word == "waits"
                                      ? read_waits(words, records.w, &waits)
                                      : read_timeline(words, trace->stopped, &records.w);
        if (!wrong.empty()) {
            return wrong;
        }
    }
    if (!ended) {
        return "ends early";
    }
    long long traced_hits = 0;
    long long recounted = 0;
    for (const auto& entry : by_id) {
        const worker_records& records = entry.second;
        if (!records.waits || !records.timeline) {
            return std::string("holds no ") + (records.waits ? "timeline" : "waits") +
                   " record for worker " + std::to_string(entry.first);
        }
        traced_hits += records.w.hits;
        recounted += worker_hits[static_cast<size_t>(entry.first)];
        trace->workers.push_back(records.w);
    }
    // A stopped run's workers that had not begun by the stop have no record.
    if (!trace->stopped && static_cast<int>(trace->workers.size()) != threads) {
        return "traced " + std::to_string(trace->workers.size()) + " workers, not " +
               std::to_string(threads);
    }
    if (!trace->stopped && traced_hits != recounted) {
        return "the workers' traced hits add up to " + std::to_string(traced_hits) + ", not " +
               std::to_string(recounted);
    }
    for (const worker_trace& w : trace->workers) {
        const long long recount = worker_hits[static_cast<size_t>(w.worker_id)];
        if (trace->stopped ? w.hits > recount : w.hits != recount) {
            return "worker " + std::to_string(w.worker_id) + " traced " + std::to_string(w.hits) +
                   " hits" + (trace->stopped ? " before the stop" : "") + ", its recount gives " +
                   std::to_string(recount);
        }
    }
    trace->waits = waits;
    return "";
}

why_figures why_of(const trace_data& trace, const program_entry& p, int hits) {
    why_figures f;
    f.stopped = trace.stopped;
    // The reader has bounded every count by its worker's hits (below 2^31), so that their sums
    // over any number of workers fit a long long; the times, each within the run, are summed in
    // double.
    long long done = 0, takes = 0, samples = 0, sampled_takes = 0, waited = 0, wait_max = 0;
    double futile = 0, wakeups = 0, run = 0, queue = 0, lifetime = 0;
    long long first_end = trace.run_ns, last_end = 0, last_begin = 0;
    bool sched = true;
    for (const worker_trace& w : trace.workers) {
        done += w.hits;
        takes += w.takes;
        samples += w.samples;
        sampled_takes += w.sampled_takes;
        waited += w.waited;
        wait_max = std::max(wait_max, w.wait_max_ns);
        futile += static_cast<double>(w.futile);
        wakeups += static_cast<double>(w.wakeups);
        lifetime += static_cast<double>(w.end_ns - w.begin_ns);
        first_end = std::min(first_end, w.end_ns);
        last_end = std::max(last_end, w.end_ns);
        last_begin = std::max(last_begin, w.begin_ns);
        sched = sched && w.run_ns >= 0 && w.queue_ns >= 0;
        run += static_cast<double>(w.run_ns);
        queue += static_cast<double>(w.queue_ns);
    }
    if (trace.stopped) {
        f.hits_done = done;
    }
    f.wait_samples = samples;
    if (trace.workers.empty()) {
        return f;
    }
    // Of a stopped run, the figures per hit are of the hits done.
    const double counted = static_cast<double>(trace.stopped ? done : hits);
    const double span = static_cast<double>(trace.run_ns);
    if (p.exclusive && counted > 0) {
        f.owner_changes_per_hit = static_cast<double>(takes) / counted;
        f.hits_per_stint = counted / static_cast<double>(takes + 1);
    }
    if (p.timed_entry && samples > 0) {
        // A bucket stands for its middle, which may lie above the longest wait in it.
        const double longest = static_cast<double>(wait_max);
        f.wait_p50_ns = std::min(percentile(trace.waits, 0.50), longest);
        f.wait_p99_ns = std::min(percentile(trace.waits, 0.99), longest);
        f.wait_max_ns = longest;
        f.waited_share = static_cast<double>(waited) / static_cast<double>(samples);
    }
    // The wait figures hold for every step only if the timed steps met the guard as the others
    // did. Where the counter changes owner, the share of timed steps that took it is a test of
    // that: a delay before the attempt hands the counter to a waiter first, and the delayed step
    // then takes it from that waiter more often. Drawn like the others, the timed steps' count of
    // owner changes is binomial around the share of all steps; beyond three standard errors
    // (and half a step for a count of whole steps), the timed steps were not like the others.
    if (p.exclusive && p.timed_entry && samples > 0 && done > 0) {
        const double n = static_cast<double>(samples);
        const double all = static_cast<double>(takes) / static_cast<double>(done);
        f.sampled_owner_share = static_cast<double>(sampled_takes) / n;
        f.sampled_takes_excess = static_cast<double>(sampled_takes) - n * all;
        f.sampled_takes_variance = n * all * (1 - all);
        f.waits_bent = beyond_chance(f.sampled_takes_excess, f.sampled_takes_variance);
    }
    if (p.counts_futile_wakeups && counted > 0) {
        f.futile_wakeups_per_hit = futile / counted;
    }
    if (p.counts_futile_wakeups && wakeups > 0) {
        f.futile_wakeups_per_wakeup = futile / wakeups;
    }
    f.first_done = static_cast<double>(first_end) / span;
    f.last_done = static_cast<double>(last_end) / span;
    // Workers that never began were never all at work together.
    const bool all_began = static_cast<int>(trace.workers.size()) >= trace.threads;
    f.full_concurrency_share =
        all_began ? std::max(0.0, static_cast<double>(first_end - last_begin) / span) : 0.0;
    // Runnable without a CPU, as a share of the workers' lifetimes (each from the start to the
    // end of its share); and as a share of the time they wanted a CPU, on one or waiting for
    // one, which leaves out the time they slept.
    if (sched && lifetime > 0) {
        f.cpu_wait_share = std::min(1.0, queue / lifetime);
    }
    if (sched && run + queue > 0) {
        f.queue_share_of_cpu_demand = queue / (run + queue);
    }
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
