// vornek's command line: options, the two positional arguments, and one line per refusal.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/args.hpp"
#include "vornek/vornek.hpp"

#ifndef VORNEK_VERSION
#define VORNEK_VERSION "unknown"
#endif

namespace {

const char* const usage_text =
    "usage: vornek [options] [num_samples] [threads]\n"
    "Every program estimates pi the same way: each worker draws random points in the\n"
    "unit square and, at every point inside the quarter disc (a hit), adds one to a\n"
    "counter that all workers share. They differ only in the guard around that add.\n"
    "vornek runs them all on the same points and shows what each guard costs, and why.\n"
    "\n"
    "  num_samples       points per run (default 5000000)\n"
    "  threads           worker threads of every program (default 4)\n"
    "  --runs N          timed runs of each row (default 3); figures are medians\n"
    "  --only ROW,...    run only these rows: a name below, its program's name, or a\n"
    "                    word that names one row alone (ticket, passive, spin...)\n"
    "  --no-explain      timed runs only, no traced run and no \"why\" table\n"
    "  --explain-only    the traced run only\n"
    "  --cap S           seconds a run may take before it is stopped and shown as over\n"
    "                    the cap (default: 8 times the slowest row so far, at least 5 s\n"
    "                    and 1 us a point); a run that did nothing until then hangs\n"
    "  --timeout S       seconds any run may take, the hard limit (default 600)\n"
    "  A row over the cap shows >CAP as its wall time and what it used until then;\n"
    "  in the why table, > marks a traced run stopped at the cap. * marks a row whose\n"
    "  guard an inherited setting reaches (named in the header).\n"
    "  --trace-dir DIR   write each traced row's timeline to DIR/timeline-ROW.dat\n"
    "  --format F        table (default, for the terminal's width, 80 columns at least),\n"
    "                    csv or json\n"
    "  --version         print the version\n"
    "  -h, --help        print this text\n"
    "\n"
    "The cost table (timed runs of the shipped programs):\n"
    "  wall s    elapsed seconds, median over the runs; spread: the interquartile range\n"
    "            as a share of the median (of 3 runs, half their range)\n"
    "  x floor   wall time over that of the private tally, the cost of the points alone\n"
    "            (the tally's median from 11 runs at least, and up to 41 until its spread\n"
    "            is under 3%, so that the unit holds still)\n"
    "  cpu s     user + system seconds of all the program's threads\n"
    "  sys       the kernel's share of that CPU time\n"
    "  sleeps    voluntary context switches (a thread went to sleep) per 1000 hits;\n"
    "            with fewer than 10 in the run, a bound (<0.01: what 10 would be)\n"
    "  preempts  involuntary context switches (a thread was preempted) per 1000 hits\n"
    "The \"why\" table (one traced run: the same source with a tracer compiled in):\n"
    "  owner     share of hits at which the counter passed to another worker\n"
    "  stint     mean run of consecutive hits by one worker\n"
    "  p50, p99  wait to enter the guard, from 1 in 64 hit steps; - below 100 of\n"
    "            them (p99: 1000)\n"
    "  waited    share of those steps that waited more than 1 us\n"
    "  first     when the first worker finished, as a share of the run\n"
    "  cpu wait  share of the workers' lifetimes spent runnable without a CPU\n"
    "  traced    the traced run's wall time over the timed median: the tracer's cost\n"
    "  !         after waited: the timed steps took the counter more often than all\n"
    "            steps, beyond chance: the probe bends that row's waits\n"
    "  max wait, futile/hit and futile/wake (condition variable wake-ups that found\n"
    "            the section taken, per hit and per wake-up), all busy (share of the\n"
    "            run with every worker running): on wider terminals\n"
    "\n"
    "Rows:\n";

int usage_error(const std::string& message) {
    std::fprintf(stderr, "vornek: %s (see vornek --help)\n", message.c_str());
    return 2;
}

std::string shown(const std::string& text) {
    return quote_arg(text.c_str()).text;
}

// A whole decimal number from `low` to `high`, nothing else.
bool parse_count(const std::string& text, long long low, long long high, int* value) {
    if (text.empty() || text.size() > 10) {
        return false;
    }
    long long v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high) {
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

// Seconds: digits with an optional fraction, above 0 and at most a day.
bool parse_seconds(const std::string& text, double* value) {
    size_t digits = 0;
    size_t points = 0;
    for (const char c : text) {
        digits += c >= '0' && c <= '9' ? 1 : 0;
        points += c == '.' ? 1 : 0;
        if ((c < '0' || c > '9') && c != '.') {
            return false;
        }
    }
    if (digits == 0 || points > 1 || text.size() > 12) {
        return false;
    }
    *value = std::strtod(text.c_str(), nullptr);
    return *value > 0 && *value <= 86400;
}

int print_help() {
    std::fputs(usage_text, stdout);
    std::string line;
    for (const program_entry& p : all_rows) {
        if (line.size() + std::string(p.row).size() + 1 > 76) {
            std::printf("%s\n", line.c_str());
            line.clear();
        }
        line += std::string(line.empty() ? "  " : " ") + p.row;
    }
    std::printf("%s\n", line.c_str());
    return 0;
}

// Whether `word` is one of the words of `text`, split at any of `separators`.
bool has_word(const std::string& text, const std::string& word, const char* separators) {
    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = text.find_first_of(separators, at);
        if (text.compare(at, (end == std::string::npos ? text.size() : end) - at, word) == 0 &&
            word.size() == (end == std::string::npos ? text.size() : end) - at) {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return false;
}

int choose_rows(const std::string& list, settings* s) {
    s->rows.clear();
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        const std::string name =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const program_entry* found = nullptr;
        for (const program_entry& p : all_rows) {
            if (name == p.row) {
                found = &p;
            }
        }
        // A word of a row's name or of its guard's, where it names that row alone.
        std::vector<const program_entry*> named;
        for (const program_entry& p : all_rows) {
            if (found == nullptr && !name.empty() &&
                (has_word(p.row, name, "_+") || has_word(p.guard, name, " ,+"))) {
                named.push_back(&p);
            }
        }
        if (found == nullptr && named.size() == 1) {
            found = named[0];
        }
        if (found == nullptr && named.size() > 1) {
            std::string rows;
            for (const program_entry* p : named) {
                rows += std::string(rows.empty() ? "" : ", ") + p->row;
            }
            return usage_error("--only: " + shown(name) + " names several rows (" + rows +
                               "); give one of their names");
        }
        if (found == nullptr) {
            return usage_error("--only takes the row names that --help lists, got " + shown(name));
        }
        bool already = false;
        for (const program_entry* p : s->rows) {
            already = already || p == found;
        }
        if (!already) {
            s->rows.push_back(found);
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    // In the table's order, whatever the order asked for.
    std::vector<const program_entry*> ordered;
    for (const program_entry& p : all_rows) {
        for (const program_entry* q : s->rows) {
            if (q == &p) {
                ordered.push_back(q);
            }
        }
    }
    s->rows = ordered;
    return -1;
}

}  // namespace

int parse_arguments(int argc, char** argv, settings* s) {
    for (const program_entry& p : all_rows) {
        s->rows.push_back(&p);
    }
    std::vector<std::string> positional;
    bool explain_only = false;
    bool no_explain = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string name = arg;
        std::string value;
        bool has_value = false;
        const size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_value = true;
        }
        if ((name == "-h" || name == "--help" || name == "--version") && has_value) {
            return usage_error(name + " takes no value");
        }
        if (name == "-h" || name == "--help") {
            return print_help();
        }
        if (name == "--version") {
            std::puts("vornek " VORNEK_VERSION);
            return 0;
        }
        if (name == "--no-explain" || name == "--explain-only") {
            if (has_value) {
                return usage_error(name + " takes no value");
            }
            (name == "--no-explain" ? no_explain : explain_only) = true;
            continue;
        }
        if (name == "--runs" || name == "--format" || name == "--timeout" || name == "--only" ||
            name == "--trace-dir" || name == "--cap") {
            if (!has_value) {
                if (i + 1 >= argc) {
                    return usage_error(name + " needs a value");
                }
                value = argv[++i];
            }
            int refused = -1;
            if (name == "--runs") {
                if (!parse_count(value, 1, 1000, &s->runs)) {
                    refused = usage_error("--runs must be a whole number from 1 to 1000, got " +
                                          shown(value));
                }
            } else if (name == "--timeout") {
                s->timeout_text = value;
                if (!parse_seconds(value, &s->timeout_s)) {
                    refused = usage_error(
                        "--timeout must be seconds above 0 and at most 86400, got " +
                        shown(value));
                }
            } else if (name == "--cap") {
                if (!parse_seconds(value, &s->cap_s)) {
                    refused = usage_error("--cap must be seconds above 0 and at most 86400, got " +
                                          shown(value));
                }
            } else if (name == "--only") {
                refused = choose_rows(value, s);
            } else if (name == "--trace-dir") {
                if (value.empty()) {
                    refused = usage_error("--trace-dir needs a directory");
                }
                s->trace_dir = value;
            } else if (value == "table") {
                s->format = output_format::table;
            } else if (value == "csv") {
                s->format = output_format::csv;
            } else if (value == "json") {
                s->format = output_format::json;
            } else {
                refused = usage_error("--format must be table, csv or json, got " + shown(value));
            }
            if (refused >= 0) {
                return refused;
            }
        } else if (arg == "--") {
            positional.insert(positional.end(), argv + i + 1, argv + argc);
            break;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage_error("unknown option " + shown(arg));
        } else {
            positional.push_back(arg);
        }
    }
    if (explain_only && no_explain) {
        return usage_error("--explain-only and --no-explain exclude each other");
    }
    s->timed = !explain_only;
    s->traced = !no_explain;
    if (positional.size() > 2) {
        return usage_error("at most two arguments (num_samples and threads), got " +
                           std::to_string(positional.size()));
    }
    if (!positional.empty() && !parse_count(positional[0], 1, 2147483647LL, &s->samples)) {
        return usage_error("num_samples must be a whole number from 1 to 2147483647, got " +
                           shown(positional[0]));
    }
    // More threads than any system here runs at once; it also bounds the recount's table.
    constexpr int max_threads = 100000;
    if (positional.size() > 1 && !parse_count(positional[1], 1, max_threads, &s->threads)) {
        return usage_error("threads must be a whole number from 1 to " +
                           std::to_string(max_threads) + ", got " + shown(positional[1]));
    }
    return -1;
}
