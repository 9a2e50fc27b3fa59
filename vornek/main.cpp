// vornek: runs the suite's programs, the floors and the alternatives on the same points, one
// after another; checks every run's hits against an independent recount; prints what each guard
// costs, and, from a traced run of each, why.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "core/output.hpp"
#include "support/run_program.hpp"
#include "vornek/vornek.hpp"

namespace {

// Written output must reach its reader: a table lost to a full disk is not a success. Each row is
// flushed as it is written, so that a failure is seen, with its reason, when it happens.
int write_errno = 0;

// Called before a batch of writes, so that errno holds the reason of the first one that fails.
void begin_output() {
    errno = 0;
}

bool output_ok() {
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) {
        return true;
    }
    write_errno = errno != 0 ? errno : EIO;
    return false;
}

int write_failure() {
    std::fprintf(stderr, "vornek: cannot write the results: %s\n", std::strerror(write_errno));
    return 1;
}

void report_failure(const program_entry& p, const std::string& error) {
    std::fprintf(stderr, "vornek: %s: %s\n", p.row, error.c_str());
}

int compare(int argc, char** argv) {
    settings s;
    begin_output();
    const int parsed = parse_arguments(argc, argv, &s);
    if (parsed >= 0) {
        if (parsed == 0) {
            return output_ok() ? (finish_stdout("vornek", "the results") ? 0 : 1)
                               : write_failure();
        }
        return parsed;
    }
    // A signal that ends vornek ends the program it is running first. A reader that goes away,
    // or a file size limit, is a failed write, reported like any other, not a death by SIGPIPE
    // or SIGXFSZ.
    end_children_on_signals();
    pause_children_with_this_process();
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    context c = read_context();
    // A quarter of a second with nothing of vornek's running: what the machine does without it.
    const load_sample idle = sample_load();
    usleep(250000);
    const load_sample before = sample_load();
    c.other_before = other_work_share(idle, before, c.cpus);
    const bool table = s.format == output_format::table;
    const int width = terminal_width();
    const bool show_progress = isatty(2) != 0;

    if (table) {
        begin_output();
        print_cost_header(s, c, width);
        if (!output_ok()) {
            return write_failure();
        }
    }
    if (show_progress) {
        std::fputs("recounting the hits on one thread per worker...", stderr);
        std::fflush(stderr);
    }
    const std::vector<int> worker_hits = recount_workers(s);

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
    bool all_exact = true;
    // The slowest row that finished so far, which sets the next rows' cap.
    double slowest_s = 0;
    double floor_s = 0;
    const program_entry* previous = nullptr;
    for (row_result& r : rows) {
        const double cap_s = cap_for(s, slowest_s);
        // Timed and traced runs in turns, so that a busy minute falls on both alike.
        bool timing = s.timed;
        bool tracing = s.traced;
        // Every row's multiple of the floor carries the floor's jitter: the private tally, the
        // unit, is timed at least floor_runs times (each a few milliseconds), and more until
        // its spread is small, so that it holds still.
        const bool unit = std::strcmp(r.program->row, "baseline_tally") == 0;
        const int timed_runs = unit ? std::max(s.runs, floor_runs) : s.runs;
        int i = 1;
        for (; i <= timed_runs && (timing || tracing); ++i) {
            timing = timing && run_timed_once(*r.program, s, cap_s, &r, i, show_progress);
            tracing = tracing && i <= s.runs &&
                      run_traced_once(*r.program, s, cap_s, &r, i, show_progress);
        }
        for (; unit && timing && i <= floor_max_runs && wall_spread(r) >= floor_spread; ++i) {
            timing = run_timed_once(*r.program, s, cap_s, &r, i, show_progress);
        }
        finish_timed(&r);
        finish_traced(&r);
        for (const std::string& error : {r.error, r.trace_error}) {
            if (!error.empty()) {
                all_exact = false;
                report_failure(*r.program, error);
            }
        }
        if (r.timed) {
            slowest_s = std::max(slowest_s, r.wall_max_s);
        } else if (r.traced && !r.why.stopped) {
            slowest_s = std::max(slowest_s, r.why_hi.traced_wall_s);
        }
        if (r.timed && unit) {
            floor_s = r.wall_s;
        }
        if ((r.timed || r.over_cap) && floor_s > 0) {
            r.x_floor = (r.timed ? r.wall_s : r.cap_s) / floor_s;
        }
        if (table && s.timed) {
            begin_output();
            print_cost_row(r, previous, c, width);
            previous = r.program;
            if (!output_ok()) {
                return write_failure();
            }
        }
    }
    if (table && s.traced) {
        begin_output();
        print_why_header(width);
        previous = nullptr;
        for (const row_result& r : rows) {
            print_why_row(r, previous, c, width, s.threads);
            previous = r.program;
        }
        if (!output_ok()) {
            return write_failure();
        }
    }
    c.other_during = other_work_share(before, sample_load(), c.cpus);
    begin_output();
    if (table) {
        print_summary(rows, s, c);
    } else if (s.format == output_format::csv) {
        print_csv(rows, s, c);
    } else {
        print_json(rows, s, c);
    }
    if (!output_ok()) {
        return write_failure();
    }
    if (!finish_stdout("vornek", "the results")) {
        return 1;
    }
    return all_exact ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Memory or a thread that cannot be had is one line and status 1, never an abort.
    try {
        return compare(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "vornek: out of memory\n");
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "vornek: %s\n", e.what());
    }
    return 1;
}
