// What a traced run measured: the trace file read and checked, the "why" figures made from it,
// and each worker's hits over time for the timeline pictures.
#include "vornek/trace.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "core/trace_format.hpp"

namespace {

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

// What one worker's record may hold at all; anything else is not a trace of this run.
bool plausible(const worker_trace& w, long long run_ns) {
    return w.begin_ns >= 0 && w.end_ns >= w.begin_ns && w.end_ns <= run_ns && w.hits >= 0 &&
           w.hits <= 2147483647LL && w.takes >= 0 && w.takes <= w.hits && w.samples >= 0 &&
           w.samples <= w.hits && w.waited >= 0 && w.waited <= w.samples &&
           w.wait_max_ns >= 0 && w.wait_max_ns <= run_ns && w.futile >= 0 && w.run_ns >= -1 &&
           w.queue_ns >= -1;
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

}  // namespace

std::string read_trace(int fd, int first_worker, int threads, int hits, trace_data* trace) {
    std::string text;
    // A worker's record is a few tens of kilobytes at most: its memory in the tracer is fixed.
    const size_t limit = 4096 + static_cast<size_t>(threads) * 65536;
    if (!read_all(fd, limit, &text)) {
        return "cannot read the trace (or it is longer than any trace of " +
               std::to_string(threads) + " workers)";
    }
    std::istringstream in(text);
    std::string word;
    int version = 0;
    if (!(in >> word >> version) || word != "vornek-trace" || version != 1) {
        return "wrote no trace";
    }
    std::map<int, worker_trace> by_id;
    std::vector<long long> waits;
    bool ended = false;
    while (!ended && in >> word) {
        if (word == "run_ns") {
            if (!(in >> trace->run_ns) || trace->run_ns <= 0) {
                return "holds a bad run time";
            }
        } else if (word == "sample_every" || word == "waited_over_ns") {
            long long ignored = 0;
            in >> ignored;
        } else if (word == "worker") {
            worker_trace w;
            in >> w.worker_id >> w.begin_ns >> w.end_ns >> w.hits >> w.takes >> w.samples >>
                w.waited >> w.wait_max_ns >> w.futile >> w.run_ns >> w.queue_ns;
            if (!in || by_id.count(w.worker_id) != 0) {
                return "holds a bad or repeated worker record";
            }
            if (w.worker_id < first_worker || w.worker_id >= first_worker + threads) {
                return "holds worker " + std::to_string(w.worker_id) + ", not one of the run's";
            }
            if (!plausible(w, trace->run_ns)) {
                return "holds impossible figures for worker " + std::to_string(w.worker_id);
            }
            by_id[w.worker_id] = w;
        } else if (word == "waits" || word == "timeline") {
            int id = 0;
            std::string rest;
            in >> id;
            std::getline(in, rest);
            if (!in || by_id.count(id) == 0) {
                return "holds a record of an unknown worker";
            }
            std::istringstream items(rest);
            if (word == "waits") {
                std::string item;
                long long seen = 0;
                while (items >> item) {
                    size_t bucket = 0;
                    long long count = 0;
                    if (std::sscanf(item.c_str(), "%zu:%lld", &bucket, &count) != 2 ||
                        bucket >= static_cast<size_t>(trace_wait_buckets) || count < 0 || count > by_id[id].samples - seen) {
                        return "holds a bad wait histogram";
                    }
                    seen += count;
                    waits.resize(std::max(waits.size(), bucket + 1), 0);
                    waits[bucket] += count;
                }
            } else {
                worker_trace& w = by_id[id];
                items >> w.stride;
                long long t = 0;
                while (items >> t) {
                    const long long last = w.marks_ns.empty() ? 0 : w.marks_ns.back();
                    if (t < last || t > trace->run_ns || w.marks_ns.size() >= static_cast<size_t>(trace_timeline_marks)) {
                        return "holds a bad timeline";
                    }
                    w.marks_ns.push_back(t);
                }
                if (w.stride < 1 || w.stride > w.hits + 1 ||
                    static_cast<double>(w.marks_ns.size()) * static_cast<double>(w.stride) >
                        static_cast<double>(w.hits)) {
                    return "holds a bad timeline";
                }
            }
        } else if (word == "end") {
            ended = true;
        } else {
            return "holds an unknown record '" + printable(word.substr(0, 40)) + "'";
        }
    }
    if (!ended || trace->run_ns <= 0) {
        return "ends early";
    }
    long long traced_hits = 0;
    for (auto& entry : by_id) {
        traced_hits += entry.second.hits;
        trace->workers.push_back(entry.second);
    }
    if (static_cast<int>(trace->workers.size()) != threads) {
        return "traced " + std::to_string(trace->workers.size()) + " workers, not " +
               std::to_string(threads);
    }
    if (traced_hits != hits) {
        return "the workers' traced hits add up to " + std::to_string(traced_hits) + ", not " +
               std::to_string(hits);
    }
    trace->waits = waits;
    return "";
}

why_figures why_of(const trace_data& trace, const program_entry& p, int hits) {
    why_figures f;
    long long takes = 0, samples = 0, waited = 0, wait_max = 0, futile = 0;
    long long first_end = trace.run_ns, last_end = 0, last_begin = 0, first_begin = trace.run_ns;
    long long run = 0, queue = 0;
    bool sched = true;
    for (const worker_trace& w : trace.workers) {
        takes += w.takes;
        samples += w.samples;
        waited += w.waited;
        wait_max = std::max(wait_max, w.wait_max_ns);
        futile += w.futile;
        first_end = std::min(first_end, w.end_ns);
        last_end = std::max(last_end, w.end_ns);
        first_begin = std::min(first_begin, w.begin_ns);
        last_begin = std::max(last_begin, w.begin_ns);
        sched = sched && w.run_ns >= 0 && w.queue_ns >= 0;
        run += w.run_ns;
        queue += w.queue_ns;
    }
    const double span = static_cast<double>(trace.run_ns);
    if (p.exclusive && hits > 0) {
        f.owner_changes_per_hit = static_cast<double>(takes) / hits;
        f.hits_per_stint = static_cast<double>(hits) / static_cast<double>(takes + 1);
    }
    if (p.timed_entry && samples > 0) {
        f.wait_p50_ns = percentile(trace.waits, 0.50);
        f.wait_p99_ns = percentile(trace.waits, 0.99);
        f.wait_max_ns = static_cast<double>(wait_max);
        f.waited_share = static_cast<double>(waited) / static_cast<double>(samples);
    }
    if (p.condvar && hits > 0) {
        f.futile_wakeups_per_hit = static_cast<double>(futile) / hits;
    }
    f.first_done = static_cast<double>(first_end) / span;
    f.last_done = static_cast<double>(last_end) / span;
    f.full_concurrency_share = std::max(0.0, static_cast<double>(first_end - last_begin) / span);
    if (sched && run + queue > 0) {
        f.cpu_wait_share = static_cast<double>(queue) / static_cast<double>(run + queue);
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
