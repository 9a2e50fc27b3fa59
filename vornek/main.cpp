// vornek: runs the suite's programs, the floors and the alternatives on the same points, one
// after another; checks every run's hits against an independent recount; prints what each guard
// costs, and, from a traced run of each, why.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "core/escape.hpp"
#include "core/output.hpp"
#include "support/run_program.hpp"
#include "vornek/compare/compare.hpp"
#include "vornek/explain/explain.hpp"
#include "vornek/options.hpp"
#include "vornek/own/own.hpp"
#include "vornek/predict/predict.hpp"
#include "vornek/run/run.hpp"
#include "vornek/show/show.hpp"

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

// A --preload row whose library did not reach its guard fails, with no figures: before its runs
// where the loader said where its calls bound (`ran` false), after them where only their timings
// can tell. Whether it failed so.
bool unreached(row_result* r, const std::vector<row_result>& rows, const context& c, bool ran) {
    if (r->program->preloaded_from == nullptr) {
        return false;
    }
    const auto at = c.bindings.find(r->program->row);
    const mutex_binding bound = at != c.bindings.end() ? at->second : mutex_binding{};
    if (bound.known == ran) {
        return false;
    }
    const std::string why = preload_reach(*r, rows, c.costs, bound);
    if (why.empty()) {
        return false;
    }
    fail_unreached(r, why);
    return true;
}

// Where the loader binds each --preload row's calls, into c->bindings; the rows to measure the
// uncontended path of: a row whose calls it bound elsewhere has no figures, that one included.
std::vector<const program_entry*> probe_bindings(const settings& s, context* c) {
    std::vector<const program_entry*> measured;
    for (const program_entry* p : s.rows) {
        if (p->preloaded_from != nullptr) {
            const mutex_binding bound = c->bindings[p->row] = probe_mutex_binding(*p);
            if (bound.known && !bound_to_preload(*p, bound)) {
                continue;
            }
        }
        measured.push_back(p);
    }
    return measured;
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
        if (!unreached(&r, rows, c, false)) {
            if (s.traced) {
                measure_near_handoffs(&r, c);
            }
            run_row(&r, s, cap_for(s, so_far.slowest_s), show_progress);
            unreached(&r, rows, c, true);
        }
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
    for (const std::string& line : handoff_states(rows)) {
        print_wrapped(line, width, 2);
    }
    return output_ok() ? -1 : write_failure();
}

// The summary under the tables, or the records.
int print_closing(const std::vector<row_result>& rows, const settings& s, const context& c) {
    begin_output();
    print_closing_part(rows, s, c);
    return output_ok() ? -1 : write_failure();
}

// What ends vornek ends the program it runs first, and whatever that program started, a process
// in a session of its own included; a table cut short by Ctrl-C, SIGTERM or SIGHUP says so after
// what it showed. A reader that goes away, or a file size limit, is a failed write, reported like
// any other, not a death by SIGPIPE or SIGXFSZ.
void handle_signals(const settings& s) {
    static bool handled = false;
    if (handled) {
        return;
    }
    handled = true;
    end_whatever_children_leave();
    end_children_on_signals();
    // Ended by Ctrl-C, a kill (SIGTERM) or the terminal's hang-up alike.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        if (isatty(2) != 0) {
            say_on_signal(sig, 2, "\r\033[K");  // the line of which program is running
        }
        if (s.format == output_format::table) {
            say_on_signal(sig, 1, "interrupted\n");
        } else {
            say_on_signal(sig, 2, "vornek: interrupted\n");
        }
    }
    pause_children_with_this_process();
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

// The command's output written whole, or status 1.
int finished(int status) {
    return finish_stdout("vornek", "the results") ? status : 1;
}

// --html for a run: its timelines, which the traced runs write where --trace-dir says, else in
// a folder of their own that goes with vornek, whether the page was written or not.
struct page_timelines {
    std::string dir;
    bool own = false;
    page_timelines() = default;
    page_timelines(const page_timelines&) = delete;
    page_timelines& operator=(const page_timelines&) = delete;
    ~page_timelines() {
        if (own) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }
};

void timelines_for(settings* s, page_timelines* t) {
    if (s->html_file.empty() || !s->traced || !s->compare_old.empty()) {
        return;
    }
    if (!s->trace_dir.empty()) {
        t->dir = s->trace_dir;
        return;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vornek-page.XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
        t->dir = s->trace_dir = pattern;
        t->own = true;
    }
}

int write_run_page(const std::vector<row_result>& rows, const settings& s, const context& c,
                   const page_timelines& t) {
    std::vector<worker_timeline> timelines;
    for (const row_result& r : rows) {
        const std::string path = t.dir + "/timeline-" + r.program->row + ".dat";
        worker_timeline w;
        if (!t.dir.empty() && r.traced && access(path.c_str(), R_OK) == 0 &&
            read_timeline_file(path, r.program->row, &w).empty()) {
            timelines.push_back(w);
        }
    }
    parsed_json run;
    parse_json(json_text(rows, s, c), &run);
    const std::string error = write_page(s.html_file, run_page(run.root(), timelines));
    if (!error.empty()) {
        std::fprintf(stderr, "vornek: cannot write %s: %s\n", quote_text(s.html_file).c_str(),
                     error.c_str());
        return 1;
    }
    return -1;
}

// The comparison in the format asked for, and as a page with --html; its exit status.
int print_comparison(const comparison& cmp, const settings& s, int status) {
    begin_output();
    const std::string text = s.format == output_format::csv    ? comparison_csv(cmp)
                             : s.format == output_format::json ? comparison_json(cmp)
                                                               : comparison_table(cmp);
    std::fputs(text.c_str(), stdout);
    if (!output_ok()) {
        return write_failure();
    }
    if (!s.html_file.empty()) {
        const std::string error = write_page(s.html_file, comparison_page(cmp));
        if (!error.empty()) {
            std::fprintf(stderr, "vornek: cannot write %s: %s\n", quote_text(s.html_file).c_str(),
                         error.c_str());
            return 1;
        }
    }
    if (s.fail_on_slower >= 0) {
        const std::vector<const compared_figure*> slower = slower_than(cmp, s.fail_on_slower);
        for (const compared_figure* f : slower) {
            std::fprintf(stderr, "vornek: %s\n", slower_line(*f).c_str());
        }
        status = slower.empty() ? status : 1;
    }
    return finished(status);
}

// Runs whose settings differ are compared only with --force; the refusal says in what.
bool may_compare(const json& old_run, const json& new_run, const settings& s) {
    const std::vector<std::string> differences = run_differences(old_run, new_run);
    if (differences.empty() || s.force) {
        return true;
    }
    std::string what;
    for (const std::string& d : differences) {
        what += (what.empty() ? "" : "; ") + d;
    }
    std::fprintf(stderr, "vornek: --compare: the runs differ in %s: --force compares them anyway\n",
                 what.c_str());
    return false;
}

// What a new run will be, as far as the comparison's refusal needs it, before it runs.
parsed_json planned_run(const settings& s, const context& c) {
    std::string inherited = "[";
    for (size_t i = 0; i < c.inherited.size(); ++i) {
        inherited += (i == 0 ? "" : ", ") + json_string(c.inherited[i]);
    }
    parsed_json planned;
    parse_json("{\"points\": " + std::to_string(s.samples) + ", \"threads\": " +
                   std::to_string(s.threads) + ", \"cpus\": " + std::to_string(c.cpus) +
                   ", \"cpu\": " + json_string(c.cpu) + ", \"inherited\": " + inherited + "]}",
               &planned);
    return planned;
}

// Reads the saved run of --compare into *old_run; given a second saved run, compares the two.
// Returns -1 to go on with a new run, else the exit status.
int compare_saved(const settings& s, parsed_json* old_run) {
    if (!s.compare_old.empty()) {
        const std::string error = read_saved_run(s.compare_old, quote_text(s.compare_old), old_run);
        if (!error.empty()) {
            std::fprintf(stderr, "vornek: --compare: %s\n", error.c_str());
            return 2;
        }
    }
    if (!s.compare_new.empty()) {
        parsed_json new_run;
        const std::string error = read_saved_run(s.compare_new, quote_text(s.compare_new), &new_run);
        if (!error.empty()) {
            std::fprintf(stderr, "vornek: --compare: %s\n", error.c_str());
            return 2;
        }
        if (!may_compare(old_run->root(), new_run.root(), s)) {
            return 2;
        }
        return print_comparison(compare_runs(old_run->root(), new_run.root(), s.compare_old,
                                             s.compare_new, s.threshold),
                                s, 0);
    }
    return -1;
}

// The machine before the rows: the unit costs of `measured`, unless --no-calibrate, saved with
// --save-unit-costs; then the other work on its CPUs, and in *before the load that the share
// during the rows starts from. Returns -1 to go on, else the exit status.
int measure_before_rows(const settings& s, const std::vector<const program_entry*>& measured,
                        context* c, load_sample* before) {
    // On threads of its own, each pinned, which end before the rows; vornek's own affinity, and
    // so its programs', stays as it was.
    if (s.calibrate) {
        if (isatty(2) != 0) {
            std::fputs("measuring the machine's unit costs...", stderr);
            std::fflush(stderr);
        }
        c->costs = measure_unit_costs(measured, !s.save_unit_costs, s.traced);
        if (isatty(2) != 0) {
            std::fputs("\r\033[K", stderr);
        }
        std::string where;
        const std::string unsaved = s.save_unit_costs ? save_unit_costs(c->costs, &where) : "";
        if (!unsaved.empty()) {
            std::fprintf(stderr, "vornek: --save-unit-costs: %s\n", unsaved.c_str());
            return 1;
        }
        if (s.save_unit_costs) {
            std::fprintf(stderr, "vornek: unit costs saved in %s; later runs on these CPUs compare "
                         "theirs with them\n", where.c_str());
        }
    }
    // A quarter of a second with nothing of vornek's running: what the machine does without it.
    const load_sample idle = sample_load();
    usleep(250000);
    *before = sample_load();
    c->other_before = other_work_share(idle, *before, c->cpus);
    return -1;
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
        handle_signals(s);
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
    parsed_json old_run;
    const int compared = compare_saved(s, &old_run);
    if (compared >= 0) {
        return compared;
    }
    handle_signals(s);
    context c = read_context();
    // Comparing with a new run: its settings first, then the run with no output of its own.
    const output_format asked = s.format;
    if (!s.compare_old.empty()) {
        if (!may_compare(old_run.root(), planned_run(s, c).root(), s)) {
            return 2;
        }
        s.format = output_format::json;
    }
    page_timelines timelines;
    timelines_for(&s, &timelines);
    const std::vector<const program_entry*> measured = probe_bindings(s, &c);
    load_sample before;
    const int unmeasured = measure_before_rows(s, measured, &c, &before);
    if (unmeasured >= 0) {
        return unmeasured;
    }
    if (!s.predict_threads.empty()) {
        return finished(run_predict(s, c));
    }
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
    failed = failed >= 0 ? failed : print_why_table(rows, s, c, width);
    fill_accounts(&rows, c);
    failed = failed >= 0 ? failed : print_timeline_tables(rows, s, c, width);
    if (failed >= 0) {
        return failed;
    }
    c.other_during = other_work_share(before, sample_load(), c.cpus);
    if (!s.compare_old.empty()) {
        parsed_json new_run;
        parse_json(json_text(rows, s, c), &new_run);
        s.format = asked;
        return print_comparison(
            compare_runs(old_run.root(), new_run.root(), s.compare_old, "the new run",
                         s.threshold),
            s, all_exact ? 0 : 1);
    }
    failed = print_closing(rows, s, c);
    if (failed < 0 && !s.html_file.empty()) {
        failed = write_run_page(rows, s, c, timelines);
    }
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
