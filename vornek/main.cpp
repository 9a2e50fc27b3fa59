// vornek: runs the suite's programs, the floors and the alternatives on the same points, one
// after another; checks every run's hits against an independent recount; prints what each guard
// costs, and, from a traced run of each, why.
#include <signal.h>
#include <unistd.h>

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

// The rows one after another, each printed in the cost table as it finishes; `all_exact` says
// whether every run was. This and the printers below return -1, or the exit status of a write
// that failed.
int run_rows(std::vector<row_result>& rows, const settings& s, const context& c, int width,
             bool* all_exact) {
    const bool table = s.format == output_format::table;
    const bool show_progress = isatty(2) != 0;
    rows_so_far so_far;
    const program_entry* previous = nullptr;
    for (row_result& r : rows) {
        if (s.traced) {
            measure_near_handoffs(&r, c);
        }
        run_row(&r, s, cap_for(s, so_far.slowest_s), show_progress);
        for (const std::string& error : {r.error, r.trace_error}) {
            if (!error.empty()) {
                *all_exact = false;
                report_failure(*r.program, error);
            }
        }
        place_row(&r, &so_far);
        if (table && s.timed) {
            begin_output();
            print_cost_row(r, previous, c, width);
            previous = r.program;
            if (!output_ok()) {
                return write_failure();
            }
        }
    }
    return -1;
}

int print_why_table(const std::vector<row_result>& rows, const settings& s, const context& c,
                    int width) {
    if (s.format != output_format::table || !s.traced) {
        return -1;
    }
    begin_output();
    print_why_header(width);
    const program_entry* previous = nullptr;
    for (const row_result& r : rows) {
        print_why_row(r, previous, c, width, s.threads);
        previous = r.program;
    }
    return output_ok() ? -1 : write_failure();
}

// The counter's timeline, and each kind of take's interval beside its prediction.
int print_timeline_tables(const std::vector<row_result>& rows, const settings& s,
                          const context& c, int width) {
    if (s.format != output_format::table || !s.traced) {
        return -1;
    }
    begin_output();
    print_timeline_header(width);
    const program_entry* previous = nullptr;
    for (const row_result& r : rows) {
        print_timeline_row(r, previous, c, width);
        previous = r.program;
    }
    print_account_header(width);
    previous = nullptr;
    for (const row_result& r : rows) {
        print_account_row(r, previous, c, width);
        previous = r.program;
    }
    return output_ok() ? -1 : write_failure();
}

// The summary under the tables, or the records.
int print_closing(const std::vector<row_result>& rows, const settings& s, const context& c) {
    begin_output();
    if (s.format == output_format::table) {
        print_summary(rows, s, c);
    } else if (s.format == output_format::csv) {
        print_csv(rows, s, c);
    } else {
        print_json(rows, s, c);
    }
    return output_ok() ? -1 : write_failure();
}

// What ends vornek ends the program it runs first; a reader that goes away, or a file size
// limit, is a failed write, reported like any other, not a death by SIGPIPE or SIGXFSZ.
void handle_signals() {
    static bool handled = false;
    if (handled) {
        return;
    }
    handled = true;
    end_children_on_signals();
    pause_children_with_this_process();
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

// The command's output written whole, or status 1.
int finished(int status) {
    return finish_stdout("vornek", "the results") ? status : 1;
}

int compare(int argc, char** argv) {
    settings s;
    begin_output();
    const int parsed = parse_arguments(argc, argv, &s);
    if (parsed > 0) {
        return parsed;
    }
    // The user's rows are built before anything runs, and before --list shows them.
    if (parsed < 0 && (!s.guard_files.empty() || !s.preloads.empty())) {
        handle_signals();
        const int refused = add_own_rows(&s);
        if (refused >= 0) {
            return refused;
        }
    }
    if (parsed == 0 || s.list) {
        if (s.list) {
            print_list(s);
        }
        return output_ok() ? finished(0) : write_failure();
    }
    handle_signals();
    context c = read_context();
    // On threads of its own, each pinned, which end before the rows; vornek's own affinity, and
    // so its programs', stays as it was.
    if (s.calibrate) {
        if (isatty(2) != 0) {
            std::fputs("measuring the machine's unit costs...", stderr);
            std::fflush(stderr);
        }
        c.costs = measure_unit_costs(s.rows);
        if (isatty(2) != 0) {
            std::fputs("\r\033[K", stderr);
        }
    }
    // A quarter of a second with nothing of vornek's running: what the machine does without it.
    const load_sample idle = sample_load();
    usleep(250000);
    const load_sample before = sample_load();
    c.other_before = other_work_share(idle, before, c.cpus);
    const int width = terminal_width();
    if (s.format == output_format::table) {
        begin_output();
        print_cost_header(s, c, width);
        if (!output_ok()) {
            return write_failure();
        }
    }
    if (isatty(2) != 0) {
        std::fputs("recounting the hits on one thread per worker...", stderr);
        std::fflush(stderr);
    }
    const std::vector<int> worker_hits = recount_workers(s);
    std::vector<row_result> rows = rows_for(s, worker_hits);
    bool all_exact = true;
    int failed = run_rows(rows, s, c, width, &all_exact);
    for (const row_result& r : rows) {
        const std::string unreached = preload_reach(r, rows, c.costs);
        if (!unreached.empty()) {
            report_failure(*r.program, unreached);
        }
    }
    failed = failed >= 0 ? failed : print_why_table(rows, s, c, width);
    fill_accounts(&rows, c);
    failed = failed >= 0 ? failed : print_timeline_tables(rows, s, c, width);
    if (failed >= 0) {
        return failed;
    }
    c.other_during = other_work_share(before, sample_load(), c.cpus);
    failed = print_closing(rows, s, c);
    return failed >= 0 ? failed : finished(all_exact ? 0 : 1);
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
