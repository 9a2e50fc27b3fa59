// Running a row: its timed runs of the shipped program and its traced run of the twin, each
// checked against the recount before any figure of it is kept.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/args.hpp"
#include "support/recount.hpp"
#include "support/run_program.hpp"
#include "vornek/trace.hpp"
#include "vornek/vornek.hpp"

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The first line of what a program said that holds anything, as one bounded printable line.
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

std::string shown(const std::string& text) {
    return quote_arg(text.c_str()).text;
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
    if (r.out != expected) {
        const size_t at = r.out.find("\nhits:");
        const size_t start = at == std::string::npos ? at : r.out.find_first_not_of(' ', at + 6);
        const std::string printed =
            start == std::string::npos ? "" : r.out.substr(start, r.out.find('\n', start) - start);
        if (printed != std::to_string(expected_hits)) {
            return "miscounted: printed " + (printed.empty() ? "no hit count" : shown(printed)) +
                   ", the recount gives " + std::to_string(expected_hits);
        }
        return "printed an unexpected report: " + shown(r.out);
    }
    return "";
}

// The programs run without the settings that would change the OpenMP team; a row's own setting
// replaces whatever the caller had.
run_options options_for(const program_entry& p, const settings& s) {
    run_options o;
    o.env = {"-OMP_NUM_THREADS", "-OMP_THREAD_LIMIT", "-OMP_DYNAMIC", "-OMP_MAX_ACTIVE_LEVELS"};
    if (p.setting != nullptr) {
        o.env.push_back("-GOMP_SPINCOUNT");
        o.env.push_back(p.setting);
    }
    o.time_limit_s = s.timeout_s;
    return o;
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

std::vector<std::string> arguments(const settings& s) {
    return {std::to_string(s.samples), std::to_string(s.threads)};
}

}  // namespace

void run_timed(const program_entry& p, const settings& s, row* r, bool show_progress) {
    const std::string path = find_program(p, false);
    if (path.empty()) {
        r->error = std::string("cannot find ") + p.binary + " beside vornek";
        return;
    }
    const std::string expected = expected_report(s.samples, r->hits);
    const run_options options = options_for(p, s);
    std::vector<double> wall, user, sys, vcsw, ivcsw;
    for (int i = 0; i < s.runs; ++i) {
        progress(show_progress, "running", p, i + 1, s.runs);
        const run_result run = run_program(path, arguments(s), options);
        r->error = check_run(run, expected, r->hits, s);
        if (!r->error.empty()) {
            break;
        }
        wall.push_back(run.wall_s);
        user.push_back(run.user_s);
        sys.push_back(run.sys_s);
        vcsw.push_back(static_cast<double>(run.voluntary_switches));
        ivcsw.push_back(static_cast<double>(run.involuntary_switches));
    }
    progress_done(show_progress);
    if (r->error.empty()) {
        r->timed = true;
        r->wall_s = median(wall);
        r->wall_min_s = *std::min_element(wall.begin(), wall.end());
        r->wall_max_s = *std::max_element(wall.begin(), wall.end());
        r->user_s = median(user);
        r->sys_s = median(sys);
        r->vcsw = median(vcsw);
        r->ivcsw = median(ivcsw);
    }
}

void run_traced(const program_entry& p, const settings& s, row* r, bool show_progress) {
    const std::string path = find_program(p, true);
    if (path.empty()) {
        r->trace_error = std::string("cannot find ") + p.binary + "_traced beside vornek";
        return;
    }
    // The trace goes to a file that has no name from the start, so that nothing is left behind
    // however vornek ends; the program opens it again through the descriptor it inherits.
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
        r->trace_error = "cannot make a file for the trace in " + printable(pattern) + ": " +
                         std::strerror(errno);
        return;
    }
    unlink(pattern.c_str());
    run_options options = options_for(p, s);
    options.env.push_back("VORNEK_TRACE_FILE=/proc/self/fd/" + std::to_string(fd));
    progress(show_progress, "tracing", p, 1, 1);
    const run_result run = run_program(path, arguments(s), options);
    progress_done(show_progress);
    r->trace_error = check_run(run, expected_report(s.samples, r->hits), r->hits, s);
    trace_data trace;
    if (r->trace_error.empty()) {
        r->trace_error = read_trace(fd, p.first_worker, s.threads, r->hits, &trace);
    }
    close(fd);
    if (!r->trace_error.empty()) {
        r->trace_error = "traced run: " + r->trace_error;
        return;
    }
    r->traced = true;
    r->why = why_of(trace, p, r->hits);
    r->why.traced_wall_s = run.wall_s;
    if (!s.trace_dir.empty()) {
        const std::string error = write_timeline(trace, p, s, run.wall_s);
        if (!error.empty()) {
            r->trace_error = error;
            r->traced = false;
        }
    }
}
