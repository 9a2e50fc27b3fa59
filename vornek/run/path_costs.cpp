// Each guard's uncontended path before the rows: its path twin run briefly on one CPU, one twin
// after another, each line checked before its figure is kept; and what the tracer's hooks add to
// it, from the same path twin built with them.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/escape.hpp"
#include "support/run_program.hpp"
#include "vornek/run/run.hpp"

namespace {

// What went wrong with a twin's run, or "" when it ended well; then the line is read.
std::string check_ended(const run_result& r) {
    if (!r.started) {
        return printable(r.err);
    }
    if (r.timed_out) {
        return "ran past its time limit of " + std::to_string(static_cast<int>(path_limit_s)) +
               " s and was stopped";
    }
    if (r.signal != 0) {
        return "killed by signal " + std::to_string(r.signal) + " (" + strsignal(r.signal) + ")";
    }
    if (r.status != 0) {
        const std::string said = first_line(r.err);
        return "exited with status " + std::to_string(r.status) + (said.empty() ? "" : ": " + said);
    }
    return "";
}

// The twin's one line, "path_ns MEDIAN Q1 Q3 ROUNDS COUNT", with every round it was asked for
// and counted; else what is wrong with it.
std::string read_path_line(const std::string& out, spread* ns) {
    char word[8] = {};
    double median = 0, q1 = 0, q3 = 0;
    long long rounds = 0, count = 0;
    int used = 0;
    const int got = std::sscanf(out.c_str(), "%7s %lf %lf %lf %lld %lld%n", word, &median, &q1,
                                &q3, &rounds, &count, &used);
    const long long asked = static_cast<long long>(path_blocks) * path_rounds_per_block;
    if (got != 6 || std::strcmp(word, "path_ns") != 0 || out.substr(static_cast<size_t>(used)) != "\n" ||
        rounds != asked || !std::isfinite(median) || !std::isfinite(q1) || !std::isfinite(q3) ||
        !(0 < q1 && q1 <= median && median <= q3)) {
        return "printed an unexpected line: " + quote_text(first_line(out));
    }
    if (count != rounds) {
        return "counted " + std::to_string(count) + " of its " + std::to_string(rounds) +
               " rounds: a guard that lost or made up an increment";
    }
    *ns = {median, q1, q3, path_blocks};
    return "";
}

// One row's twin, or its traced twin (`traced`): its figure, or a line in the errors; run again
// where vornek was paused during it, as a row's runs are. Adds the time of the run kept to
// `took_s`: a run thrown away for a pause is in no time.
bool measure_one(const program_entry& p, bool traced, unit_costs* u, spread* ns, double* took_s) {
    const std::string path = traced ? find_traced_path_twin(p) : find_path_twin(p);
    const std::string name = std::string(p.binary) + (traced ? "_path_traced" : "_path");
    std::string error;
    if (path.empty()) {
        error = "cannot find " + name + " beside vornek";
    } else {
        run_options o;
        o.env = row_environment(p);
        o.time_limit_s = path_limit_s;
        run_result r;
        bool paused = true;
        for (int attempt = 0; attempt <= pause_retries && paused; ++attempt) {
            const unsigned before = pauses();
            r = run_program(path, {std::to_string(path_blocks), std::to_string(path_rounds_per_block)},
                            o);
            // A stop of vornek's, or of the twin alone from outside: either is in its time.
            paused = pauses() != before || r.stopped;
        }
        *took_s += r.wall_s;
        error = paused ? "was paused during every try" : check_ended(r);
        if (error.empty()) {
            error = read_path_line(r.out, ns);
        }
    }
    if (!error.empty()) {
        u->figures.errors.push_back(std::string(traced ? "tracer." : "path.") + p.row + ": the " +
                                    (traced ? "traced " : "") + "path twin " + error);
    }
    return error.empty();
}

// The row's uncontended path, and with `with_tracer` what the tracer's hooks add to it: the
// traced path twin's round less the path twin's, each the median of its blocks, on the same CPU
// one after the other.
void measure_row(const program_entry& p, bool with_tracer, unit_costs* u, double* took_s) {
    spread path, traced;
    if (!measure_one(p, false, u, &path, took_s)) {
        return;
    }
    u->path[p.row] = path;
    if (with_tracer && measure_one(p, true, u, &traced, took_s)) {
        u->tracer[p.row] = std::max(0.0, traced.median - path.median);
    }
}

}  // namespace

void measure_path_costs(const std::vector<const program_entry*>& rows, int cpu, unit_costs* u, bool traced) {
    std::vector<const program_entry*> with_twin;
    for (const program_entry* p : rows) {
        // A user's guard refused before the rows (a deadlock, a race) is not run again.
        if (p->timed_entry && p->refused == nullptr) {
            with_twin.push_back(p);
        }
    }
    if (with_twin.empty()) {
        return;
    }
    double took_s = 0;
    // The twins inherit the affinity of the thread that starts them; vornek's own stays as it was.
    std::string pin_error;
    try {
        std::thread pinned([&] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(static_cast<size_t>(cpu), &one);
            const int err = pthread_setaffinity_np(pthread_self(), sizeof one, &one);
            if (err != 0) {
                pin_error = "cannot pin a thread to CPU " + std::to_string(cpu) + ": " +
                            std::strerror(err);
                return;
            }
            try {
                for (const program_entry* p : with_twin) {
                    measure_row(*p, traced, u, &took_s);
                }
            } catch (const std::bad_alloc&) {
                pin_error = "out of memory";
            }
        });
        pinned.join();
    } catch (const std::system_error& e) {
        pin_error = std::string("cannot start a thread: ") + e.what();
    }
    u->path_seconds = took_s;
    if (!pin_error.empty()) {
        u->path.clear();
        u->tracer.clear();
        for (const program_entry* p : with_twin) {
            u->figures.errors.push_back(std::string("path.") + p->row + ": the path twin was not run: " +
                                        pin_error);
        }
    }
}

const spread* path_cost(const unit_costs& costs, const std::string& row) {
    const auto found = costs.path.find(row);
    return found != costs.path.end() ? &found->second : nullptr;
}
