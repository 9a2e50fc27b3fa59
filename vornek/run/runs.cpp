// Running a row: its timed runs of the shipped program and its traced run of the twin, each
// checked against the recount before any figure of it is kept.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/escape.hpp"
#include "support/recount.hpp"
#include "support/run_program.hpp"
#include "vornek/explain/explain.hpp"
#include "vornek/run/run.hpp"

// The programs run without the settings that would change the OpenMP team; a row's own setting
// replaces whatever the caller had.
std::vector<std::string> row_environment(const program_entry& p) {
    std::vector<std::string> env = {"-OMP_NUM_THREADS", "-OMP_THREAD_LIMIT", "-OMP_DYNAMIC",
                                    "-OMP_MAX_ACTIVE_LEVELS"};
    if (p.setting != nullptr) {
        env.push_back("-GOMP_SPINCOUNT");
        env.push_back(p.setting);
    }
    if (p.preload != nullptr) {
        env.push_back(std::string("LD_PRELOAD=") + p.preload);
    }
    return env;
}

std::string first_line(const std::string& text) {
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) {
        return "";
    }
    const size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    if (line.size() > 200) {
        line = line.substr(0, 200) + "...";
    }
    return printable(line);
}

namespace {

// What a run printed, quoted: output past what the runner keeps is said to be over its limit,
// not the length kept.
std::string quoted_output(const run_result& r) {
    if (r.out_cut == 0) {
        return quote_text(r.out);
    }
    const std::string head = quote_text(r.out.substr(0, quote_shown_chars));
    return head.substr(0, head.size() - 1) + "\xe2\x80\xa6' (over " +
           std::to_string(run_options{}.capture_limit >> 20) + " MiB)";
}

// What is wrong with the report a run printed, or "" when it is exactly the expected one.
std::string report_error(const run_result& r, const std::string& expected, int expected_hits) {
    if (r.out == expected && r.out_cut == 0) {
        return "";
    }
    const size_t at = r.out.find("\nhits:");
    const size_t start = at == std::string::npos ? at : r.out.find_first_not_of(' ', at + 6);
    const std::string printed =
        start == std::string::npos ? "" : r.out.substr(start, r.out.find('\n', start) - start);
    if (printed != std::to_string(expected_hits)) {
        return "miscounted: printed " + (printed.empty() ? "no hit count" : quote_text(printed)) +
               ", the recount gives " + std::to_string(expected_hits);
    }
    return "printed an unexpected report: " + quoted_output(r);
}

// What went wrong with one run, or "" when it printed exactly the expected report.
std::string check_run(const run_result& r, const std::string& expected, int expected_hits,
                      const settings& s) {
    if (!r.started) {
        return printable(r.err);
    }
    if (r.timed_out) {
        return "ran past the time limit of " + s.timeout_text + " s (--timeout) and was stopped";
    }
    if (r.signal != 0) {
        return std::string("killed by signal ") + std::to_string(r.signal) + " (" +
               strsignal(r.signal) + ")";
    }
    if (r.status != 0) {
        std::string what = "exited with status " + std::to_string(r.status);
        const std::string said = first_line(r.err);
        if (!said.empty()) {
            what += ": " + said;
        }
        return what;
    }
    return report_error(r, expected, expected_hits);
}

run_options options_for(const program_entry& p, const settings& s) {
    run_options o;
    o.env = row_environment(p);
    o.time_limit_s = s.timeout_s;
    return o;
}

// A run stopped at its limit whose own threads used a tenth of a CPU all along was still at
// work: a guard fallen off a cliff. Neither context switches nor the CPU time of the processes it
// started are a sign of a guard at work: a process that wakes on a timer and sleeps again
// switches hundreds of times a second, and a shell that forks `sleep` in a loop spends a tenth of
// a CPU on its children, and does nothing. Where its own threads' time could not be read, the
// run's whole time stands in.
double own_cpu_s(const run_result& r) {
    return r.own_cpu_at_limit_s >= 0 ? r.own_cpu_at_limit_s : r.user_s + r.sys_s;
}

// A cap this short tells a hang from a slow start no better than the machine's scheduling does: a
// program stopped after a millisecond on a busy machine may not have run at all. Its stop is the
// cap's doing, as a result, never a hang.
inline constexpr double shortest_judged_cap_s = 0.5;

bool was_busy(const run_result& r, double limit_s) {
    return limit_s < shortest_judged_cap_s || own_cpu_s(r) >= busy_cpu_share * limit_s;
}

std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, s < 0.1 ? "%.3g" : s < 10 ? "%.1f" : "%.0f", s);
    return text;
}

std::string cpu_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", s);
    return text;
}

// The limit a run was stopped at, as a message names it.
std::string limit_text(double limit_s, bool limit_is_timeout, const settings& s) {
    return limit_is_timeout ? "the time limit of " + s.timeout_text + " s (--timeout)"
                            : "its cap of " + seconds_text(limit_s) + " s";
}

// What a run stopped at its limit had printed, as a failure, or "" when it printed nothing: a
// program prints its report as it ends, so a report before the stop is one that went wrong, or
// one after which the program did not end.
std::string printed_before_stop(const run_result& r, double limit_s, bool limit_is_timeout,
                                const std::string& expected, int expected_hits, const settings& s) {
    if (r.out.empty() && r.out_cut == 0) {
        return "";
    }
    const std::string wrong = report_error(r, expected, expected_hits);
    if (!wrong.empty()) {
        return wrong;
    }
    return "printed its report, then ran on to " + limit_text(limit_s, limit_is_timeout, s) +
           " and was stopped";
}

// A run stopped at its limit: over the cap when it was busy (or, `progress`, its trace shows
// hits done), else a failure that says which limit it passed doing nothing.
std::string stopped_run(const run_result& r, double limit_s, bool limit_is_timeout,
                        const settings& s, bool progress, bool* over_cap) {
    *over_cap = progress || was_busy(r, limit_s);
    if (*over_cap) {
        return "";
    }
    if (limit_is_timeout) {
        return "ran past the time limit of " + s.timeout_text + " s (--timeout) and was stopped";
    }
    const double own_s = own_cpu_s(r);
    const double others_s = r.user_s + r.sys_s - own_s;
    const std::string started =
        others_s >= 0.005 ? ", the processes it started " + cpu_text(others_s) + " more" : "";
    return "did nothing for its cap of " + seconds_text(limit_s) + " s (its own threads used " +
           cpu_text(own_s) + " CPU s, under the tenth of the cap a guard at work uses" + started +
           "; " + std::to_string(r.voluntary_switches + r.involuntary_switches) +
           " context switches) and was stopped: it hangs";
}

// How a run was paused: by a stop of vornek's, which stops its program with it, or by a stop of
// the program alone, sent from outside; either is in its wall time.
enum class pause_kind { none, vornek, program };

// Runs the program once, again when vornek or the program was stopped during the run; each run
// made again for a stop from outside says so, on standard error.
run_result run_unpaused(const std::string& path, const program_entry& p, const settings& s,
                        const run_options& o, bool show_progress, pause_kind* paused_out) {
    run_result run;
    for (int attempt = 0; attempt <= pause_retries; ++attempt) {
        const unsigned before = pauses();
        run = run_program(path, {std::to_string(s.samples), std::to_string(s.threads)}, o);
        *paused_out = pauses() != before ? pause_kind::vornek
                      : run.stopped      ? pause_kind::program
                                         : pause_kind::none;
        if (*paused_out == pause_kind::none) {
            break;
        }
        if (*paused_out == pause_kind::program) {
            std::fprintf(stderr, "%svornek: %s: %s was stopped from outside for %s s and went on: "
                         "its time holds the pause, so it is made again\n",
                         show_progress ? "\r\033[K" : "", p.row, path.c_str() + path.rfind('/') + 1,
                         seconds_text(run.stopped_s).c_str());
        }
    }
    return run;
}

void progress(bool show, const char* what, const program_entry& p, int run, int runs) {
    if (show) {
        if (runs > 1) {
            std::fprintf(stderr, "\r\033[K%s %s (run %d of %d)", what, p.row, run, runs);
        } else {
            std::fprintf(stderr, "\r\033[K%s %s", what, p.row);
        }
        std::fflush(stderr);
    }
}

void progress_done(bool show) {
    if (show) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
}

// One run of a row's program under its cap or the time limit, whichever comes first, made again
// where vornek or the program was paused during it.
struct capped_run {
    run_result run;
    double limit_s;
    bool limit_is_timeout;
    pause_kind paused;
};

// A run paused at every try has no figure.
std::string paused_error(pause_kind paused) {
    return paused == pause_kind::vornek ? "vornek was paused during every try of a run"
                                        : "the program was stopped from outside during every try of a run";
}

capped_run run_capped(const std::string& path, const program_entry& p, const settings& s,
                      double cap_s, run_options options, const char* what, int run_number,
                      bool show_progress) {
    capped_run c{};
    c.limit_is_timeout = s.timeout_s <= cap_s;
    c.limit_s = options.time_limit_s = std::min(cap_s, s.timeout_s);
    progress(show_progress, what, p, run_number, std::max(run_number, s.runs));
    c.run = run_unpaused(path, p, s, options, show_progress, &c.paused);
    progress_done(show_progress);
    return c;
}

// The trace goes to a file that has no name from the start, so that nothing is left behind
// however vornek ends; the program opens it again through the descriptor it inherits. Returns
// the descriptor, or -1 with what went wrong in `error`.
int trace_file(std::string* error) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/vornek-trace-XXXXXX";
    const int made = mkstemp(pattern.data());
    // Above the standard three, should any of them be closed: the program writes its trace
    // through this number, and vornek its results through 1.
    const int fd = made >= 0 && made < 3 ? fcntl(made, F_DUPFD, 3) : made;
    if (made >= 0 && made < 3) {
        close(made);
    }
    if (fd < 0) {
        *error = "cannot make a file for the trace in " + printable(pattern) + ": " +
                 std::strerror(errno);
        return -1;
    }
    unlink(pattern.c_str());
    return fd;
}

}  // namespace

double stop_grace_s(int threads) {
    return stop_grace_base_s + stop_grace_per_worker_s * threads;
}

double traced_past_cap_s(double cap_s) {
    return std::min(cap_s, std::max(traced_past_cap_min_s, cap_s * traced_past_cap_share));
}

double cap_for(const settings& s, double slowest_s) {
    if (s.cap_s > 0) {
        return s.cap_s;
    }
    return std::max({min_cap_s, cap_per_point_s * s.samples, cap_over_slowest * slowest_s});
}

bool run_timed_once(const program_entry& p, const settings& s, double cap_s, row_result* r, int run_number,
                    bool show_progress) {
    const std::string path = find_program(p, false);
    if (path.empty()) {
        r->error = std::string("cannot find ") + p.binary + " beside vornek";
        return false;
    }
    const capped_run c =
        run_capped(path, p, s, cap_s, options_for(p, s), "running", run_number, show_progress);
    const run_result& run = c.run;
    const bool limit_is_timeout = c.limit_is_timeout;
    if (c.paused != pause_kind::none) {
        r->error = paused_error(c.paused);
        return false;
    }
    if (run.timed_out && run.started) {
        r->error = printed_before_stop(run, c.limit_s, limit_is_timeout,
                                       expected_report(s.samples, r->hits), r->hits, s);
        if (r->error.empty()) {
            r->error = stopped_run(run, c.limit_s, limit_is_timeout, s, false, &r->over_cap);
        }
        if (r->over_cap) {
            // What the run used until the cap; one such run tells the row, so no more.
            r->cap_s = c.limit_s;
            r->cap_is_timeout = limit_is_timeout;
            r->user_s = run.user_s;
            r->sys_s = run.sys_s;
            r->vcsw = static_cast<double>(run.voluntary_switches);
            r->ivcsw = static_cast<double>(run.involuntary_switches);
        }
        return false;
    }
    r->error = check_run(run, expected_report(s.samples, r->hits), r->hits, s);
    if (!r->error.empty()) {
        return false;
    }
    r->timed_runs.push_back({run.wall_s, run.user_s, run.sys_s,
                             static_cast<double>(run.voluntary_switches),
                             static_cast<double>(run.involuntary_switches)});
    return true;
}

// A traced run stopped at its limit: over the cap is a result only by the trace of what was
// done until then, which is read from `fd` into *trace; else r->trace_error says why not.
void judge_stopped_trace(const capped_run& c, const program_entry& p, const settings& s, int fd,
                         double grace_s, row_result* r, trace_data* trace) {
    const run_result& run = c.run;
    const std::string expected = expected_report(s.samples, r->hits);
    r->trace_error = printed_before_stop(run, c.limit_s, c.limit_is_timeout, expected, r->hits, s);
    const std::string trace_error =
        read_trace(fd, p.first_worker, s.threads, *r->worker_hits, trace);
    long long done = 0;
    for (const worker_trace& w : trace->workers) {
        done += w.hits;
    }
    const bool progress = trace_error.empty() && trace->stopped && done > 0;
    bool busy = false;
    if (r->trace_error.empty()) {
        r->trace_error = stopped_run(run, c.limit_s, c.limit_is_timeout, s, progress, &busy);
    }
    // Over the cap is a result only by the trace of what was done until then.
    const std::string at = "stopped at " + limit_text(c.limit_s, c.limit_is_timeout, s);
    if (r->trace_error.empty() && run.killed_in_grace) {
        r->trace_error = at + ", and killed when its " + seconds_text(grace_s) +
                         " s to write its trace ran out: a trace cut off";
    } else if (r->trace_error.empty() && !trace_error.empty()) {
        r->trace_error = at + ": " + trace_error;
    } else if (r->trace_error.empty()) {
        r->trace_over_cap = true;
        r->trace_cap_s = c.limit_s;
        r->trace_shortened = r->over_cap && c.limit_s < r->cap_s;
    }
}

bool run_traced_once(const program_entry& p, const settings& s, double cap_s, row_result* r,
                     int run_number, bool show_progress, trace_kind kind) {
    const std::string path = find_program(p, true);
    if (path.empty()) {
        r->trace_error = std::string("cannot find ") + p.binary + "_traced beside vornek";
        return false;
    }
    const int fd = trace_file(&r->trace_error);
    if (fd < 0) {
        return false;
    }
    run_options options = options_for(p, s);
    options.env.push_back("VORNEK_TRACE_FILE=/proc/self/fd/" + std::to_string(fd));
    if (kind != trace_kind::account) {
        options.env.push_back(std::string("VORNEK_TRACE_TIMELINE=") +
                              (kind == trace_kind::timeline_sleeps ? "sleeps" : "nosleep"));
    }
    // Told to stop at the cap, the traced twin writes what it has measured so far: each worker's
    // records, which take longer the more workers there are, and the more they share a CPU.
    options.stop_signal = SIGUSR1;
    options.stop_grace_s = stop_grace_s(s.threads);
    const char* what = kind == trace_kind::account ? "accounting" : "tracing";
    const capped_run c = run_capped(path, p, s, cap_s, options, what, run_number, show_progress);
    const run_result& run = c.run;
    const std::string expected = expected_report(s.samples, r->hits);
    // Stopped at the limit, unless it ended well within the grace: then it simply finished late.
    const bool stopped = run.timed_out && run.started &&
                         !(run.signal == 0 && run.status == 0 && !run.out.empty());
    trace_data trace;
    if (c.paused != pause_kind::none) {
        r->trace_error = paused_error(c.paused);
    } else if (stopped && run.signal == options.stop_signal && run.out.empty() &&
               c.limit_s < traced_start_s) {
        // Ended by the stop itself, which a twin catches once its run has begun: stopped before
        // it began, it measured nothing, and a cap this short says nothing of the guard.
        close(fd);
        r->trace_over_cap = true;
        r->trace_cap_s = c.limit_s;
        return false;
    } else if (stopped) {
        judge_stopped_trace(c, p, s, fd, options.stop_grace_s, r, &trace);
    } else {
        // One that ended on its own within the grace after the stop finished, late.
        run_result finished = run;
        finished.timed_out = false;
        r->trace_error = check_run(finished, expected, r->hits, s);
        if (r->trace_error.empty()) {
            r->trace_error = read_trace(fd, p.first_worker, s.threads, *r->worker_hits, &trace);
        }
    }
    close(fd);
    if (!r->trace_error.empty()) {
        r->trace_error = "traced run: " + r->trace_error;
        return false;
    }
    why_figures why = why_of(trace, p, r->hits);
    why.traced_wall_s = why.stopped ? -1 : run.wall_s;
    std::vector<why_figures>& runs = kind == trace_kind::account ? r->account_runs : r->why_runs;
    if (r->trace_over_cap) {
        // The stopped run alone tells the row: the figures of whole runs are of another kind.
        r->why_runs.clear();
        r->account_runs.clear();
    }
    runs.push_back(why);
    // The first run's timeline stands for the row's.
    if (!s.trace_dir.empty() && kind != trace_kind::account && r->why_runs.size() == 1) {
        const std::string error = write_timeline(trace, p, s, run.wall_s);
        if (!error.empty()) {
            r->trace_error = error;
            return false;
        }
    }
    return !r->trace_over_cap;
}

trace_kind timeline_kind(const row_result& r) {
    for (const why_figures& w : r.account_runs) {
        if (w.woken_per_hit > 0) {
            return trace_kind::timeline_sleeps;
        }
    }
    return r.account_runs.empty() ? trace_kind::timeline_sleeps : trace_kind::timeline_nosleep;
}

// The count twin's "vornek-owners HITS CHANGES": its owner changes per hit, or -1 with what is
// wrong in `error`.
double owner_count(int fd, int hits, std::string* error) {
    std::string text;
    char buffer[256];
    ssize_t got = 0;
    lseek(fd, 0, SEEK_SET);
    while (text.size() < 4096 && (got = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    long long counted = -1, changes = -1;
    char end = 0;
    if (std::sscanf(text.c_str(), "vornek-owners %lld %lld%c", &counted, &changes, &end) != 3 ||
        end != '\n' || changes < 0 || changes > counted) {
        *error = "wrote no owner count";
        return -1;
    }
    if (counted != hits) {
        *error = "counted " + std::to_string(counted) + " hits, not " + std::to_string(hits);
        return -1;
    }
    return hits > 0 ? static_cast<double>(changes) / hits : 0;
}

bool run_count_once(const program_entry& p, const settings& s, double cap_s, row_result* r,
                    int run_number, bool show_progress) {
    const std::string path = find_count_twin(p);
    if (path.empty()) {
        r->count_error = std::string("no count twin ") + p.binary + "_count beside vornek";
        return false;
    }
    const int fd = trace_file(&r->count_error);
    if (fd < 0) {
        return false;
    }
    run_options options = options_for(p, s);
    options.env.push_back("VORNEK_TRACE_FILE=/proc/self/fd/" + std::to_string(fd));
    const capped_run c = run_capped(path, p, s, cap_s, options, "counting", run_number, show_progress);
    if (c.paused != pause_kind::none) {
        r->count_error = paused_error(c.paused);
    } else if (c.run.timed_out) {
        r->count_error = "stopped at " + limit_text(c.limit_s, c.limit_is_timeout, s);
    } else {
        r->count_error = check_run(c.run, expected_report(s.samples, r->hits), r->hits, s);
    }
    const double per_hit = r->count_error.empty() ? owner_count(fd, r->hits, &r->count_error) : -1;
    close(fd);
    if (per_hit < 0) {
        r->count_error = "count twin: " + r->count_error;
        return false;
    }
    r->count_runs.push_back(per_hit);
    return true;
}

std::vector<row_result> rows_for(const settings& s, const std::vector<int>& worker_hits) {
    std::vector<row_result> rows;
    for (const program_entry* p : s.rows) {
        row_result r;
        r.program = p;
        r.worker_hits = &worker_hits;
        for (int w = p->first_worker; w < p->first_worker + s.threads; ++w) {
            r.hits += worker_hits[static_cast<size_t>(w)];
        }
        rows.push_back(r);
    }
    return rows;
}

bool is_unit(const program_entry& p) {
    return std::strcmp(p.row, "baseline_tally") == 0;
}

namespace {

}  // namespace

void run_row(row_result* r, const settings& s, double cap_s, bool show_progress) {
    if (r->program->refused != nullptr) {
        r->error = r->program->refused;
        return;
    }
    // Timed and traced runs in turns, so that a busy minute falls on both alike. The first traced
    // run is the account's, whose clock reads at every step give the workers' ledger and the
    // waits; the others are the timeline twin's, which moves the guard less, each beside a run
    // of the count twin it is held against.
    bool timing = s.timed;
    bool tracing = s.traced;
    bool counting = s.traced && r->program->timed_entry;
    // Every row's multiple of the floor carries the floor's jitter: the unit is timed at least
    // floor_runs times (each a few milliseconds), and more until its spread is small, so that it
    // holds still.
    const bool unit = is_unit(*r->program);
    const int timed_runs = unit ? std::max(s.runs, floor_runs) : s.runs;
    int i = 1;
    for (; i <= timed_runs && (timing || tracing); ++i) {
        timing = timing && run_timed_once(*r->program, s, cap_s, r, i, show_progress);
        // Past the cap the trace is of the hits done before its stop: a shorter run gives
        // the same kind of figures.
        const double limit_s = r->over_cap ? traced_past_cap_s(cap_s) : cap_s;
        if (tracing && i == 1) {
            tracing = run_traced_once(*r->program, s, limit_s, r, i, show_progress,
                                      trace_kind::account);
        }
        tracing = tracing && i <= s.runs &&
                  run_traced_once(*r->program, s, limit_s, r, i, show_progress, timeline_kind(*r));
        counting = counting && tracing &&
                   run_count_once(*r->program, s, limit_s, r, i, show_progress);
    }
    for (; unit && timing && i <= floor_max_runs && wall_spread(*r) >= floor_spread; ++i) {
        timing = run_timed_once(*r->program, s, cap_s, r, i, show_progress);
    }
    finish_timed(r);
    finish_traced(r);
}

void place_row(row_result* r, rows_so_far* so_far) {
    if (r->timed) {
        so_far->slowest_s = std::max(so_far->slowest_s, r->wall_max_s);
    } else if (r->traced && !r->why.stopped) {
        so_far->slowest_s = std::max(so_far->slowest_s, r->why_hi.traced_wall_s);
    }
    if (r->timed && is_unit(*r->program)) {
        so_far->floor_s = r->wall_s;
    }
    if ((r->timed || r->over_cap) && so_far->floor_s > 0) {
        r->x_floor = (r->timed ? r->wall_s : r->cap_s) / so_far->floor_s;
    }
}
