// Checks the counter's timeline that vornek makes from a sample of takes against every take: runs
// each row's all-values twin (bin/all-takes/, which keeps the take of every value of the counter
// and pays at every step what the traced twin pays), works out each kind's share of the span
// from all the intervals, and from the sample the traced twin would have kept, and prints both.
// Each run also runs the row's timeline twin and its count twin (the program's own loop plus one
// compare per take, no clock read), and their owner changes per hit get vornek's fidelity verdict
// (support/fidelity.hpp). Every run's hits, of all three, are checked against an independent
// recount.
//
// usage: timeline_check --bin DIR [--samples N] [--threads "1 2 4"] [--runs N] [--only ROW,...]
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/trace_format.hpp"
#include "support/fidelity.hpp"
#include "support/recount.hpp"
#include "support/run_program.hpp"

namespace {

// One program to check, from a line of rows.tsv. A setting that isn't empty goes into the
// program's environment as it stands, and first_worker tells the recount which worker id the run
// starts at.
struct row {
    std::string name, program, setting;
    int first_worker = 1;
};

// One take of the counter: the value it found, its time in ns, the worker that made it and a
// letter from kinds.
struct take {
    long long value, ns;
    int worker;
    char kind;
};

// The kinds in the order vornek prints them, and the hold.
constexpr const char kinds[] = "ahw";
// A letter's place in kinds is also its index in part_names and in the arrays of shares; the hold
// has no letter and takes the last index, 3. A new kind has to keep all of these in step.
constexpr int parts = 4;
const char* const part_names[parts] = {"again", "handoff", "woken", "held"};

struct one_run {
    bool ok = false;
    std::string error;
    double all[parts] = {};     // shares of the span from every interval
    double sample[parts] = {};  // ... and from the traced twin's sample
    double span_off = 0;        // the sample's estimate of the span over the span, less 1
    long long intervals = 0;    // sampled intervals
    long long stride = 0;
    bool woken = false;         // a take by a worker woken: the timeline twin times its sleeps
};

// A file that cannot be opened yields no rows rather than an error here; main reports the empty
// list.
std::vector<row> read_rows(const std::string& bin) {
    std::ifstream in(bin + "/rows.tsv");
    std::string line;
    // The first line holds the column names and is dropped.
    std::getline(in, line);
    std::vector<row> rows;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream cut(line);
        std::string cell;
        while (std::getline(cut, cell, '\t')) {
            cells.push_back(cell);
        }
        // row program family guard group first_worker installed setting owner_changes waits ...
        if (cells.size() < 10 || cells[9] != "1") {
            continue;  // no guard at every hit: no counter's timeline
        }
        rows.push_back({cells[0], cells[1], cells[7], std::atoi(cells[5].c_str())});
    }
    return rows;
}

// The sample the traced twin keeps (core/trace_format.hpp): the values sampled at the smallest
// stride, a power of two from trace_take_stride, at which no worker holds trace_takes_kept.
long long stride_of(const std::vector<take>& takes, int workers_end) {
    // Every worker shares one stride, so a single worker with too many takes doubles it for the
    // whole trace.
    for (long long stride = trace_take_stride;; stride *= 2) {
        // The counts start afresh at each stride. Worker ids index them directly, hence one
        // element more than the highest id.
        std::vector<long long> kept(static_cast<size_t>(workers_end) + 1, 0);
        bool fits = true;
        for (const take& t : takes) {
            // The count goes up only for a sampled value, since && stops before it otherwise.
            // Reaching trace_takes_kept already fails the stride, so a worker may hold at most one
            // less.
            if (trace_take_sampled(static_cast<unsigned long long>(t.value),
                                   static_cast<unsigned long long>(stride)) &&
                ++kept[static_cast<size_t>(t.worker)] >= trace_takes_kept) {
                fits = false;
                break;
            }
        }
        if (fits) {
            return stride;
        }
    }
}

// A trace's takes, by value, and the mean hold from the workers' ledgers; "" or what is wrong.
struct read_trace {
    std::vector<take> takes;
    double inside = 0, timed = 0;
    int last_worker = 0;
};

std::string read_takes(const std::string& trace, read_trace* t) {
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        int id = 0;
        words >> kind >> id;
        t->last_worker = std::max(t->last_worker, id);
        if (kind == "worker") {
            long long f[5] = {};
            for (long long& v : f) {
                words >> v;
            }
            t->timed += static_cast<double>(f[4]);  // begin end hits takes samples
        } else if (kind == "ledger") {
            long long wait = 0, rest = 0, in_ns = 0;
            words >> wait >> rest >> in_ns;
            t->inside += static_cast<double>(in_ns);
        } else if (kind == "takes") {
            long long stride = 0;
            words >> stride;
            std::string w;
            while (words >> w) {
                take tk{};
                char k = 0;
                if (std::sscanf(w.c_str(), "%lld:%lld:%c", &tk.value, &tk.ns, &k) != 3) {
                    return "a bad take: " + w;
                }
                tk.kind = k;
                tk.worker = id;
                t->takes.push_back(tk);
            }
        }
    }
    std::sort(t->takes.begin(), t->takes.end(),
              [](const take& a, const take& b) { return a.value < b.value; });
    return "";
}

one_run analyse(const std::string& trace, long long hits) {
    one_run r;
    read_trace t;
    r.error = read_takes(trace, &t);
    if (!r.error.empty()) {
        return r;
    }
    const std::vector<take>& takes = t.takes;
    if (static_cast<long long>(takes.size()) != hits || hits < 2) {
        r.error = "kept " + std::to_string(takes.size()) + " takes of " + std::to_string(hits) +
                  " hits";
        return r;
    }
    for (long long v = 0; v < hits; ++v) {
        if (takes[static_cast<size_t>(v)].value != v) {
            r.error = "no take of value " + std::to_string(v);
            return r;
        }
    }
    const double hold = t.timed > 0 ? t.inside / t.timed : 0;
    const double span = static_cast<double>(takes.back().ns - takes.front().ns);
    double count[3] = {}, total[3] = {}, sampled[3] = {}, sampled_n[3] = {};
    r.stride = stride_of(takes, t.last_worker);
    for (size_t v = 1; v < takes.size(); ++v) {
        const int k = static_cast<int>(std::string(kinds).find(takes[v].kind));
        if (k < 0 || k > 2) {
            r.error = "a take of kind " + std::string(1, takes[v].kind) + " after the first";
            return r;
        }
        const double interval = static_cast<double>(takes[v].ns - takes[v - 1].ns);
        count[k] += 1;
        total[k] += interval;
        r.woken = r.woken || k == 2;
        if (trace_take_starts(v - 1, static_cast<unsigned long long>(r.stride))) {
            sampled[k] += interval;
            sampled_n[k] += 1;
            ++r.intervals;
        }
    }
    double estimate = 0;
    for (int k = 0; k < 3; ++k) {
        estimate += sampled_n[k] > 0 ? count[k] * sampled[k] / sampled_n[k] : 0;
    }
    if (span <= 0 || estimate <= 0) {
        r.error = "an empty span";
        return r;
    }
    for (int k = 0; k < 3; ++k) {
        r.all[k] = (total[k] - count[k] * hold) / span;
        const double mean = sampled_n[k] > 0 ? sampled[k] / sampled_n[k] : 0;
        r.sample[k] = count[k] * (mean - hold) / estimate;
    }
    r.all[3] = (static_cast<double>(hits) - 1) * hold / span;
    r.sample[3] = (static_cast<double>(hits) - 1) * hold / estimate;
    r.span_off = estimate / span - 1;
    r.ok = true;
    return r;
}

// Sorts its own copy, so the caller's runs keep their order. An even count gives the mean of the
// middle two: 1, 4, 2, 3 gives 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Counts the CPUs in this process's affinity mask, not those of the machine; 1 when the mask
// cannot be read.
int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

struct tool_options {
    std::string bin = "build/release/bin";
    int samples = 2000000;
    int runs = 5;
    std::vector<int> thread_counts = {1, 2, 4};
    std::string only;
};

// Reads the command line into *o; -1 to go on, else the exit status after the line that says why.
int read_options(int argc, char** argv, tool_options* o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--bin") {
            o->bin = value;
        } else if (flag == "--samples") {
            o->samples = std::atoi(value.c_str());
        } else if (flag == "--runs") {
            o->runs = std::atoi(value.c_str());
        } else if (flag == "--threads") {
            o->thread_counts.clear();
            std::istringstream in(value);
            for (int t = 0; in >> t;) {
                o->thread_counts.push_back(t);
            }
        } else if (flag == "--only") {
            o->only = "," + value + ",";
        } else {
            std::fprintf(stderr, "timeline_check: unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    if ((argc - 1) % 2 != 0 || o->samples < 1 || o->runs < 1 || o->thread_counts.empty()) {
        std::fprintf(stderr, "usage: timeline_check --bin DIR [--samples N] [--threads \"1 2 4\"] "
                             "[--runs N] [--only ROW,...]\n");
        return 2;
    }
    return -1;
}

// Each run's parts, over the runs of one row at one thread count, and the owner changes per hit
// of its timeline twin and its count twin.
struct row_runs {
    std::vector<double> all[parts], sample[parts], off, span, timeline, count;
    long long stride = 0, intervals = 0;
};

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One run of `program` that must print the report of `hits`: "" or what failed.
std::string run_checked(const std::string& program, const row& r, int threads,
                        const tool_options& o, const std::vector<std::string>& env, int hits) {
    run_options options;
    options.env = env;
    if (!r.setting.empty()) {
        options.env.push_back(r.setting);
    }
    options.time_limit_s = 300;
    const run_result got =
        run_program(program, {std::to_string(o.samples), std::to_string(threads)}, options);
    if (got.status != 0 || got.out != expected_report(o.samples, hits)) {
        return program.substr(program.rfind('/') + 1) +
               " failed or miscounted: " + got.err.substr(0, 200);
    }
    return "";
}

// The timeline twin's owner changes per hit from its workers' "counter ID first again handoff
// woken ..." records, whose steps must add up to the hits; -1 with *error set if they do not.
double timeline_changes(const std::string& trace, long long hits, std::string* error) {
    std::istringstream in(trace);
    std::string line;
    long long first = 0, steps = 0, changes = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        long long id = 0, f[4] = {-1, -1, -1, -1};
        if (!(words >> kind) || kind != "counter") {
            continue;
        }
        words >> id >> f[0] >> f[1] >> f[2] >> f[3];
        if (!words || *std::min_element(f, f + 4) < 0) {
            *error = "the timeline twin wrote a bad counter record: " + line.substr(0, 80);
            return -1;
        }
        first += f[0];
        steps += f[0] + f[1] + f[2] + f[3];
        changes += f[2] + f[3];
    }
    if (first != 1 || steps != hits) {
        *error = "the timeline twin's takes, " + std::to_string(steps) + " (" +
                 std::to_string(first) + " first), are not the " + std::to_string(hits) + " hits";
        return -1;
    }
    return static_cast<double>(changes) / static_cast<double>(hits);
}

// The count twin's "vornek-owners HITS CHANGES": its owner changes per hit, or -1 with *error.
double counted_changes(const std::string& text, long long hits, std::string* error) {
    long long counted = -1, changes = -1;
    char end = 0;
    if (std::sscanf(text.c_str(), "vornek-owners %lld %lld%c", &counted, &changes, &end) != 3 ||
        end != '\n' || counted != hits || changes < 0 || changes > counted) {
        *error = "the count twin counted " + text.substr(0, 80) + ", not " +
                 std::to_string(hits) + " hits";
        return -1;
    }
    return static_cast<double>(changes) / static_cast<double>(hits);
}

// One run each of the row's timeline twin (timing its sleeps where the all-values twin saw a
// take by a worker woken, as vornek does after its account run) and count twin, into *runs.
std::string run_twins(const row& r, int threads, const tool_options& o, const std::string& trace,
                      bool sleeps, int hits, row_runs* runs) {
    const std::string file = "VORNEK_TRACE_FILE=" + trace;
    const std::string mode =
        std::string("VORNEK_TRACE_TIMELINE=") + (sleeps ? "sleeps" : "nosleep");
    std::string error =
        run_checked(o.bin + "/" + r.program + "_traced", r, threads, o, {file, mode}, hits);
    const double timeline = error.empty() ? timeline_changes(read_text(trace), hits, &error) : -1;
    if (!error.empty()) {
        return error;
    }
    error = run_checked(o.bin + "/" + r.program + "_count", r, threads, o, {file}, hits);
    const double count = error.empty() ? counted_changes(read_text(trace), hits, &error) : -1;
    if (!error.empty()) {
        return error;
    }
    runs->timeline.push_back(timeline);
    runs->count.push_back(count);
    return "";
}

// One run of the row's all-values twin, its trace analysed into *runs, and of its other twins:
// "" or what failed.
std::string run_once(const row& r, int threads, const tool_options& o, const std::string& trace,
                     row_runs* runs) {
    const int expected = reference_total_hits(r.first_worker, threads, o.samples);
    const std::string error = run_checked(o.bin + "/all-takes/" + r.program + "_traced", r,
                                          threads, o, {"VORNEK_TRACE_FILE=" + trace}, expected);
    if (!error.empty()) {
        return error;
    }
    const one_run one = analyse(read_text(trace), expected);
    if (!one.ok) {
        return one.error;
    }
    double worst = 0;
    for (int p = 0; p < parts; ++p) {
        runs->all[p].push_back(one.all[p]);
        runs->sample[p].push_back(one.sample[p]);
        worst = std::max(worst, std::fabs(one.all[p] - one.sample[p]));
    }
    runs->off.push_back(100 * worst);
    runs->span.push_back(100 * one.span_off);
    runs->stride = one.stride;
    runs->intervals = one.intervals;
    return run_twins(r, threads, o, trace, one.woken, expected, runs);
}

// The timeline twin's owner changes per hit against the count twin's, medians and ranges, and
// the verdict; *verdict is the fidelity.
std::string owner_column(const row_runs& runs, fidelity* verdict) {
    const auto [lo, hi] = std::minmax_element(runs.timeline.begin(), runs.timeline.end());
    *verdict = fidelity_between(runs.count, *lo, median(runs.timeline), *hi);
    char text[128];
    std::snprintf(text, sizeof text, "%.3f (%.3f-%.3f) %.3f (%.3f-%.3f) %-8s", verdict->traced,
                  *lo, *hi, verdict->count, verdict->count_lo, verdict->count_hi,
                  fidelity_verdict(*verdict));
    return text;
}

// What the rows' lines add up to: whether every part and span met the goal, and how many rows'
// timeline twins kept the count twin's owner changes.
struct tally {
    bool goal = true;
    int faithful = 0, judged = 0;
};

// The row's runs at one thread count, and its line; false when a run failed. t->goal is cleared
// where a part or the span is off by more than the goal allows.
bool check_row(const row& r, int threads, const tool_options& o, const std::string& trace,
               tally* t) {
    row_runs runs;
    std::string error;
    for (int run = 0; run < o.runs && error.empty(); ++run) {
        error = run_once(r, threads, o, trace, &runs);
    }
    unlink(trace.c_str());
    if (!error.empty()) {
        std::printf("%-28s %3d  failed: %s\n", r.name.c_str(), threads, error.c_str());
        return false;
    }
    const std::vector<double>* all = runs.all;
    const std::vector<double>* sample = runs.sample;
    char a[96], s[64];
    const auto [again_lo, again_hi] = std::minmax_element(all[0].begin(), all[0].end());
    std::snprintf(a, sizeof a, "%5.1f (%5.1f-%5.1f) %7.1f %5.1f %4.1f", 100 * median(all[0]),
                  100 * *again_lo, 100 * *again_hi, 100 * median(all[1]), 100 * median(all[2]),
                  100 * median(all[3]));
    std::snprintf(s, sizeof s, "%5.1f %7.1f %5.1f %4.1f", 100 * median(sample[0]),
                  100 * median(sample[1]), 100 * median(sample[2]), 100 * median(sample[3]));
    double worst_span = 0;
    for (double x : runs.span) {
        worst_span = std::fabs(x) > std::fabs(worst_span) ? x : worst_span;
    }
    const double worst_off = *std::max_element(runs.off.begin(), runs.off.end());
    t->goal = t->goal && worst_off <= 3 && std::fabs(worst_span) <= 5;
    fidelity f;
    const std::string owners = owner_column(runs, &f);
    t->judged += f.known ? 1 : 0;
    t->faithful += f.known && !f.moved ? 1 : 0;
    std::printf("%-28s %3d  %-41s  %-27s %6.2f %6.2f %+6.1f%% %+6.1f%%  %s (1 in %lld, %lld "
                "intervals)\n",
                r.name.c_str(), threads, a, s, median(runs.off), worst_off, median(runs.span),
                worst_span, owners.c_str(), runs.stride / 2, runs.intervals);
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    tool_options o;
    const int refused = read_options(argc, argv, &o);
    if (refused >= 0) {
        return refused;
    }
    const std::vector<row> rows = read_rows(o.bin);
    if (rows.empty()) {
        std::fprintf(stderr, "timeline_check: no rows in %s/rows.tsv\n", o.bin.c_str());
        return 1;
    }
    const std::string trace = "/tmp/timeline_check." + std::to_string(getpid()) + ".trace";
    std::printf("%d points, %d runs of each on %d CPUs: each kind's share of the counter's span "
                "from every take (all) and from the traced twin's sample (sample), medians over "
                "the runs (and the range of all's again); off: the largest difference between "
                "the two of any part, in points, and the sample's estimate of the span "
                "against the span, median and worst; "
                "owner changes per hit of the timeline twin (tl) and of the count twin (cnt), "
                "median (lowest-highest), and vornek's fidelity verdict on them\n",
                o.samples, o.runs, usable_cpus());
    std::printf("%-28s %3s  %-41s  %-27s %6s %6s %7s %7s  %-19s %-19s %-8s\n", "row", "thr",
                "all: again (lowest-highest) handoff woken held",
                "sample: again handoff woken held", "off", "worst", "span", "worst",
                "tl owner changes", "cnt owner changes", "fidelity");
    int failures = 0;
    tally t;
    for (const row& r : rows) {
        if (!o.only.empty() && o.only.find("," + r.name + ",") == std::string::npos) {
            continue;
        }
        for (const int threads : o.thread_counts) {
            failures += check_row(r, threads, o, trace, &t) ? 0 : 1;
        }
    }
    std::printf("goal (every part within 3 points, the span within 5 %%, in every run): %s\n",
                t.goal ? "met" : "not met");
    std::printf("fidelity (the timeline twin's owner changes within the larger of either twin's "
                "range, %.0f %% of the count and %.3f per hit): %d of %d faithful\n",
                100 * fidelity_floor, fidelity_floor_per_hit, t.faithful, t.judged);
    return failures == 0 ? 0 : 1;
}
