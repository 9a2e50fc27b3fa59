// The trace a traced twin wrote, read and checked record by record: a figure of a trace that
// could not be this run's is never made.
#include "vornek/explain/explain.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <sstream>

#include "core/escape.hpp"
#include "vornek/show/show.hpp"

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
std::string read_waits(const std::vector<std::string>& words, const worker_trace& w, bool timed,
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
    // The timeline twin times its steps' holds, not their waits: its histogram is empty.
    if (seen != (timed ? w.samples : 0)) {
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

// "ledger ID WAIT REST TIMED_INSIDE TIMED_LEAVE TIMED_DRAW TIMED_HELD_UP SLEEPS PREEMPTIONS
// TRACER SLOW_TAKES": every time within the share (the bound the scheduler's figures have), the
// timed steps' parts within the rest of all steps, held up within inside, the slow owner changes
// among the worker's, every count within the run's nanoseconds. Whether the parts add up to the
// share is checked once all is read.
std::string read_ledger(const std::vector<std::string>& words, worker_trace* w) {
    trace_ledger_figures l;
    bool ok = words.size() == 2 + std::size(trace_ledger_fields);
    for (size_t i = 0; ok && i < std::size(trace_ledger_fields); ++i) {
        ok = to_number(words[2 + i], &(l.*trace_ledger_fields[i]));
    }
    if (!ok) {
        return "holds a bad ledger record";
    }
    const long long longest = longest_sched_ns(w->end_ns - w->begin_ns);
    for (const long long part : {l.wait_ns, l.rest_ns, l.tracer_ns}) {
        if (part < 0 || part > longest) {
            return figures_of(w->worker_id, "a ledger part of " + std::to_string(part) +
                                                " ns in a share of " +
                                                std::to_string(w->end_ns - w->begin_ns) + " ns");
        }
    }
    // Each sum of ticks is rounded down to ns on its own: a nanosecond apiece.
    if (l.timed_inside_ns < 0 || l.timed_leave_ns < 0 || l.timed_draw_ns < 0 ||
        l.timed_inside_ns + l.timed_leave_ns + l.timed_draw_ns > l.rest_ns + 3 ||
        l.timed_held_up_ns < 0 || l.timed_held_up_ns > l.timed_inside_ns) {
        return figures_of(w->worker_id, "timed steps longer than all steps");
    }
    if (l.slow_takes < 0 || l.slow_takes > w->takes || l.sleeps < -1 || l.sleeps > longest ||
        l.preemptions < -1 || l.preemptions > longest || (l.sleeps < 0) != (l.preemptions < 0)) {
        return figures_of(w->worker_id, "owner changes or switches beyond its share");
    }
    w->ledger = l;
    w->has_ledger = true;
    return "";
}

// "cpus ID CPU:TAKES...": CPUs in increasing order, "-" (unknown) last, the counts adding up to
// the owner changes of the worker's timed steps.
std::string read_cpus(const std::vector<std::string>& words, worker_trace* w) {
    long long total = 0;
    long long last = -1;
    for (size_t i = 2; i < words.size(); ++i) {
        const size_t colon = words[i].find(':');
        long long cpu = -1;
        long long n = 0;
        const std::string name = words[i].substr(0, colon);
        const bool unknown = name == "-";
        if (colon == std::string::npos || !(unknown || to_number(name, &cpu)) ||
            !to_number(words[i].substr(colon + 1), &n) || n <= 0 || n > w->sampled_takes ||
            (!unknown && (cpu < 0 || cpu >= trace_cpus || cpu <= last)) ||
            (unknown && i + 1 != words.size())) {
            return "holds a bad cpus record for worker " + std::to_string(w->worker_id);
        }
        last = unknown ? trace_cpus : cpu;
        total += n;
        w->take_cpus.emplace_back(unknown ? -1 : static_cast<int>(cpu), n);
    }
    if (total != w->sampled_takes) {
        return figures_of(w->worker_id, std::to_string(total) + " timed owner changes by CPU, " +
                                            std::to_string(w->sampled_takes) + " in all");
    }
    return "";
}

// "counter ID FIRST AGAIN HANDOFF WOKEN LAST_VALUE LAST_NS": the worker's hit steps by kind,
// adding up to its hits (or none, for a worker without a shared counter), its handoffs its owner
// changes, its last take within its share.
std::string read_counter(const std::vector<std::string>& words, worker_trace* w) {
    trace_counter_figures c;
    bool ok = words.size() == 2 + std::size(trace_counter_fields);
    for (size_t i = 0; ok && i < std::size(trace_counter_fields); ++i) {
        ok = to_number(words[2 + i], &(c.*trace_counter_fields[i]));
    }
    if (!ok) {
        return "holds a bad counter record";
    }
    const long long steps = c.first + c.again + c.handoff + c.woken;
    if (c.first < 0 || c.first > 1 || c.again < 0 || c.handoff < 0 || c.woken < 0 ||
        (steps != 0 && steps != w->hits) || c.handoff + c.woken != w->takes) {
        return figures_of(w->worker_id, std::to_string(c.first) + "+" + std::to_string(c.again) +
                                            "+" + std::to_string(c.handoff) + "+" +
                                            std::to_string(c.woken) + " steps by kind in " +
                                            std::to_string(w->hits) + " hits, " +
                                            std::to_string(w->takes) + " owner changes");
    }
    if ((steps == 0) != (c.last_value < 0) || c.last_value > 2147483647LL ||
        (steps > 0 && (c.last_ns < w->begin_ns || c.last_ns > w->end_ns))) {
        return figures_of(w->worker_id, "a last take at value " + std::to_string(c.last_value) +
                                            ", " + std::to_string(c.last_ns) +
                                            " ns, outside its share");
    }
    w->counter = c;
    w->has_counter = true;
    return "";
}

// "takes ID STRIDE VALUE:NS:KIND...": at most trace_takes_kept, each a value the stride samples,
// the values rising, the times in order within the worker's share, the kind one of the four and
// "first" the kind of value 0 alone.
std::string read_takes(const std::vector<std::string>& words, worker_trace* w) {
    const std::string bad = "holds a bad takes record for worker " + std::to_string(w->worker_id);
    long long stride = 0;
    if (words.size() < 3 || !to_number(words[2], &stride) || stride < trace_take_stride ||
        stride > (1LL << 31) || (stride & (stride - 1)) != 0 ||
        words.size() - 3 > static_cast<size_t>(trace_takes_kept)) {
        return bad;
    }
    w->take_stride = stride;
    long long last_value = -1;
    long long last_ns = w->begin_ns;
    for (size_t i = 3; i < words.size(); ++i) {
        const std::string& word = words[i];
        const size_t a = word.find(':');
        const size_t b = a == std::string::npos ? a : word.find(':', a + 1);
        take_point t{};
        if (b == std::string::npos || b + 2 != word.size() ||
            !to_number(word.substr(0, a), &t.value) || !to_number(word.substr(a + 1, b - a - 1), &t.ns)) {
            return bad;
        }
        const char* letter = std::strchr(trace_take_kind_letters, word[b + 1]);
        if (letter == nullptr || word[b + 1] == '\0' || t.value <= last_value ||
            !trace_take_sampled(static_cast<unsigned long long>(t.value),
                                static_cast<unsigned long long>(stride)) ||
            t.value > w->counter.last_value ||
            ((t.value == 0) != (*letter == 'f'))) {
            return bad;
        }
        if (t.ns < last_ns || t.ns > w->end_ns) {
            return "holds a take of the counter for worker " + std::to_string(w->worker_id) +
                   " at " + std::to_string(t.ns) + " ns, out of order or outside its share";
        }
        t.kind = static_cast<trace_take_kind>(letter - trace_take_kind_letters);
        w->sampled.push_back(t);
        last_value = t.value;
        last_ns = t.ns;
    }
    return "";
}

// The counter's timeline of all workers: the kinds add up to the hits but one, the last take is
// at the hits less one, and of the values the largest stride samples, every one below the hits
// was taken by exactly one worker, a later one after an earlier. Merged by value into `trace`.
std::string merge_takes(long long hits, trace_data* trace) {
    long long first = 0, steps = 0, last = -1, stride = trace_take_stride;
    for (const worker_trace& w : trace->workers) {
        const trace_counter_figures& c = w.counter;
        first += c.first;
        steps += c.first + c.again + c.handoff + c.woken;
        last = std::max(last, c.last_value);
        stride = std::max(stride, w.take_stride);
    }
    if (steps == 0) {
        return "";
    }
    if (steps != hits || first != 1 || last != hits - 1) {
        return "holds hit steps by kind of " + std::to_string(steps) + " hits, " +
               std::to_string(first) + " at the counter's 0 and the last at " +
               std::to_string(last) + ", in a run of " + std::to_string(hits) + " hits";
    }
    const auto sampled = [stride](long long v) {
        return trace_take_sampled(static_cast<unsigned long long>(v),
                                  static_cast<unsigned long long>(stride));
    };
    std::vector<take_point> all;
    for (const worker_trace& w : trace->workers) {
        for (const take_point& t : w.sampled) {
            if (sampled(t.value)) {
                all.push_back(t);
            }
        }
    }
    std::sort(all.begin(), all.end(),
              [](const take_point& a, const take_point& b) { return a.value < b.value; });
    // Every value the stride samples, below the hits, once, in order of value.
    size_t at = 0;
    for (long long v = 0; v < hits; ++v) {
        if (!sampled(v)) {
            continue;
        }
        if (at == all.size() || all[at].value != v) {
            return "holds the counter's sampled takes without value " + std::to_string(v) +
                   " or with it twice";
        }
        if (at > 0 && all[at - 1].value == v - 1 && !trace->unordered &&
            all[at].ns + take_order_slack_ns < all[at - 1].ns) {
            return "holds the counter taken at " + std::to_string(v) + " " +
                   std::to_string(all[at - 1].ns - all[at].ns) + " ns before it was taken at " +
                   std::to_string(v - 1);
        }
        ++at;
    }
    if (at != all.size()) {
        return "holds " + std::to_string(all.size()) + " sampled takes of the counter, not the " +
               std::to_string(at) + " its " + std::to_string(hits) + " hits make";
    }
    trace->has_timeline = true;
    trace->take_stride = stride;
    trace->sampled = std::move(all);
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
    bool cpus = false;
    bool takes = false;
};

// What the reader has read so far.
struct trace_reader {
    int first_worker = 0;
    int threads = 0;
    const std::vector<int>* worker_hits = nullptr;
    trace_data* trace = nullptr;
    trace_header header;
    bool given[std::size(trace_header_fields)] = {};
    bool header_done = false;
    bool ended = false;
    std::map<int, worker_records> by_id;
    std::vector<long long> waits = std::vector<long long>(static_cast<size_t>(trace_wait_buckets), 0);
};

// "NAME VALUE": a field of the header, each once, before the workers' records, holding what this
// reader takes.
std::string read_header_record(const std::vector<std::string>& words, size_t field,
                               trace_reader* r) {
    const trace_header_field& f = trace_header_fields[field];
    long long v = 0;
    if (r->header_done || r->given[field] || words.size() != 2 || !to_number(words[1], &v)) {
        return "holds a bad or repeated " + words[0] + " record";
    }
    if (f.member == &trace_header::run_ns && (v <= 0 || v > longest_run_ns)) {
        return "holds a bad run time";
    }
    if (f.member == &trace_header::read_ns && (v < 0 || v > 1000000)) {
        return "holds a bad read_ns record";
    }
    if ((f.member == &trace_header::unordered || f.member == &trace_header::timeline_only) &&
        v != 1) {
        return "holds a bad " + words[0] + " record";
    }
    if (f.member == &trace_header::stopped && v != 1) {
        return "holds a bad stopped record";
    }
    if (f.member == &trace_header::sample_every && v != trace_sample_every) {
        return "times one entry in " + std::to_string(v) + ", not one in " +
               std::to_string(trace_sample_every);
    }
    if (f.member == &trace_header::waited_over_ns && v != trace_waited_over_ns) {
        return "counts waits over " + std::to_string(v) + " ns, not over " +
               std::to_string(trace_waited_over_ns) + " ns";
    }
    r->header.*f.member = v;
    r->given[field] = true;
    return "";
}

// The header ends at the first record of another kind, with every field it needs.
std::string end_header(trace_reader* r) {
    for (size_t i = 0; i < std::size(trace_header_fields); ++i) {
        if (trace_header_fields[i].required && !r->given[i]) {
            return std::string("holds no ") + trace_header_fields[i].name +
                   " record before its workers'";
        }
    }
    r->header_done = true;
    r->trace->run_ns = r->header.run_ns;
    r->trace->stopped = r->header.stopped == 1;
    r->trace->unordered = r->header.unordered == 1;
    r->trace->timeline_only = r->header.timeline_only == 1;
    r->trace->read_ns = r->header.read_ns;
    return "";
}

// "worker ID FIGURES...": once for each worker of the run, every figure within its bounds.
std::string read_worker_record(const std::vector<std::string>& words, int id, trace_reader* r) {
    worker_trace w;
    w.worker_id = id;
    bool ok = words.size() == 2 + std::size(trace_worker_fields);
    for (size_t i = 0; ok && i < std::size(trace_worker_fields); ++i) {
        ok = to_number(words[2 + i], &(w.*trace_worker_fields[i]));
    }
    if (!ok) {
        return "holds a bad worker record";
    }
    if (id < r->first_worker || id >= static_cast<long long>(r->first_worker) + r->threads) {
        return "holds worker " + std::to_string(id) + ", not one of the run's";
    }
    if (r->by_id.count(id) != 0) {
        return "holds a second worker record for worker " + std::to_string(id);
    }
    const std::string wrong = implausible(w, r->trace->run_ns, r->trace->stopped);
    if (!wrong.empty()) {
        return wrong;
    }
    r->by_id[id].w = w;
    return "";
}

// "waits ID ..." or "timeline ID ...": once for each worker, after its worker record.
std::string read_worker_part(const std::vector<std::string>& words, int id, trace_reader* r) {
    const auto found = r->by_id.find(id);
    if (found == r->by_id.end()) {
        return "holds a record of an unknown worker";
    }
    worker_records& records = found->second;
    if (words[0] == "counter" || words[0] == "takes") {
        const bool counter = words[0] == "counter";
        if (r->trace->stopped || (counter ? records.w.has_counter : records.takes) ||
            (!counter && !records.w.has_counter)) {
            return "holds a " + std::string(r->trace->stopped ? "" : "second or early ") +
                   words[0] + " record for worker " + std::to_string(id);
        }
        records.takes = records.takes || !counter;
        return counter ? read_counter(words, &records.w) : read_takes(words, &records.w);
    }
    if (words[0] == "ledger" || words[0] == "cpus") {
        const bool ledger = words[0] == "ledger";
        if (r->trace->stopped || (ledger ? records.w.has_ledger : records.cpus)) {
            return "holds a " + std::string(r->trace->stopped ? "" : "second ") + words[0] +
                   " record for worker " + std::to_string(id);
        }
        records.cpus = records.cpus || !ledger;
        return ledger ? read_ledger(words, &records.w) : read_cpus(words, &records.w);
    }
    const bool waits = words[0] == "waits";
    bool& seen = waits ? records.waits : records.timeline;
    if (seen) {
        return "holds a second " + words[0] + " record for worker " + std::to_string(id);
    }
    seen = true;
    return waits ? read_waits(words, records.w, !r->trace->timeline_only, &r->waits)
                 : read_timeline(words, r->trace->stopped, &records.w);
}

// One line of the trace; a blank one holds nothing.
std::string read_line(const std::vector<std::string>& words, trace_reader* r) {
    if (words.empty()) {
        return "";
    }
    if (r->ended) {
        return "holds more after its end";
    }
    const std::string& word = words[0];
    for (size_t i = 0; i < std::size(trace_header_fields); ++i) {
        if (word == trace_header_fields[i].name) {
            return read_header_record(words, i, r);
        }
    }
    if (word != "worker" && word != "waits" && word != "timeline" && word != "ledger" &&
        word != "cpus" && word != "counter" && word != "takes" && word != "end") {
        return "holds an unknown record '" + printable(word.substr(0, 40)) + "'";
    }
    const std::string header = r->header_done ? "" : end_header(r);
    if (!header.empty()) {
        return header;
    }
    if (word == "end") {
        r->ended = true;
        return "";
    }
    long long id = 0;
    if (words.size() < 2 || !to_number(words[1], &id) || id < 0 || id > 2147483647LL) {
        return "holds a bad " + word + " record";
    }
    return word == "worker" ? read_worker_record(words, static_cast<int>(id), r)
                            : read_worker_part(words, static_cast<int>(id), r);
}

// A worker's ledger adds up to its share, each part measured on its own by the clock reads at
// every hit step, and the tracer's own reads at the share's ends by theirs: within
// ledger_tolerance, or ledger_slack_ns for a short share.
std::string ledger_unbalanced(const worker_trace& w) {
    if (!w.has_ledger) {
        return "";
    }
    const trace_ledger_figures& l = w.ledger;
    const double sum = static_cast<double>(l.wait_ns) + static_cast<double>(l.rest_ns) +
                       static_cast<double>(l.tracer_ns);
    const double share = static_cast<double>(w.end_ns - w.begin_ns);
    if (std::fabs(sum - share) <= std::max(ledger_tolerance * share, ledger_slack_ns)) {
        return "";
    }
    return "holds a ledger for worker " + std::to_string(w.worker_id) + " whose parts add up to " +
           format("%.0f", sum) + " ns of a " + format("%.0f", share) + " ns share (" +
           format("%+.1f", share > 0 ? 100 * (sum - share) / share : 100.0) +
           " %), beyond the " + format("%.0f", 100 * ledger_tolerance) + " % they must come within";
}

// The trace read whole: each worker's three records, every worker of a run that ran to its end,
// and each worker's hits those of its recount (of a stopped run: at most those).
std::string check_workers(trace_reader* r) {
    if (!r->ended) {
        return "ends early";
    }
    trace_data* trace = r->trace;
    const std::vector<int>& worker_hits = *r->worker_hits;
    long long traced_hits = 0;
    long long recounted = 0;
    for (const auto& entry : r->by_id) {
        const worker_records& records = entry.second;
        if (!records.waits || !records.timeline) {
            return std::string("holds no ") + (records.waits ? "timeline" : "waits") +
                   " record for worker " + std::to_string(entry.first);
        }
        if (records.w.has_ledger != records.cpus) {
            return std::string("holds no ") + (records.cpus ? "ledger" : "cpus") +
                   " record for worker " + std::to_string(entry.first);
        }
        if (records.w.has_counter != records.takes) {
            return "holds no takes record for worker " + std::to_string(entry.first);
        }
        const std::string unbalanced = ledger_unbalanced(records.w);
        if (!unbalanced.empty()) {
            return unbalanced;
        }
        traced_hits += records.w.hits;
        recounted += worker_hits[static_cast<size_t>(entry.first)];
        trace->workers.push_back(records.w);
    }
    // A stopped run's workers that had not begun by the stop have no record.
    if (!trace->stopped && static_cast<int>(trace->workers.size()) != r->threads) {
        return "traced " + std::to_string(trace->workers.size()) + " workers, not " +
               std::to_string(r->threads);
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
    trace->waits = r->waits;
    // The counter's timeline is every worker's or none of them.
    const auto with_counter = std::count_if(trace->workers.begin(), trace->workers.end(),
                                            [](const worker_trace& w) { return w.has_counter; });
    if (with_counter != 0 && with_counter != static_cast<long>(trace->workers.size())) {
        return "holds counter records for " + std::to_string(with_counter) + " of its " +
               std::to_string(trace->workers.size()) + " workers";
    }
    return with_counter == 0 ? "" : merge_takes(traced_hits, trace);
}

bool has_recount(int first_worker, int threads, const std::vector<int>& worker_hits) {
    return first_worker >= 0 && threads >= 1 &&
           worker_hits.size() >= static_cast<size_t>(first_worker) + static_cast<size_t>(threads);
}

const char* const no_recount = "has no recount of each of its workers to be checked against";

}  // namespace

std::string read_trace_text(const std::string& text, int first_worker, int threads,
                            const std::vector<int>& worker_hits, trace_data* trace) {
    if (!has_recount(first_worker, threads, worker_hits)) {
        return no_recount;
    }
    std::istringstream in(text);
    std::string line;
    const std::vector<std::string> first = {trace_magic, std::to_string(trace_version)};
    if (!std::getline(in, line) || words_of(line) != first) {
        return "wrote no trace";
    }
    trace->threads = threads;
    trace_reader r;
    r.first_worker = first_worker;
    r.threads = threads;
    r.worker_hits = &worker_hits;
    r.trace = trace;
    while (std::getline(in, line)) {
        const std::string wrong = read_line(words_of(line), &r);
        if (!wrong.empty()) {
            return wrong;
        }
    }
    return check_workers(&r);
}

std::string read_trace(int fd, int first_worker, int threads, const std::vector<int>& worker_hits,
                       trace_data* trace) {
    if (!has_recount(first_worker, threads, worker_hits)) {
        return no_recount;
    }
    std::string text;
    // A worker's record is a few hundred kilobytes at most: its memory in the tracer is fixed.
    const size_t limit = 4096 + static_cast<size_t>(threads) * (65536 + 40 * trace_takes_kept);
    if (!read_all(fd, limit, &text)) {
        return "cannot read the trace (or it is longer than any trace of " +
               std::to_string(threads) + " workers)";
    }
    return read_trace_text(text, first_worker, threads, worker_hits, trace);
}
