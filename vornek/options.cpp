// vornek's command line: one table of options, read by getopt_long and printed as the help; the
// two positional arguments; one line per refusal.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/escape.hpp"
#include "vornek/vornek.hpp"

#ifndef VORNEK_VERSION
#define VORNEK_VERSION "unknown"
#endif

namespace {

const char* const usage_intro =
    "usage: vornek [options] [num_samples] [threads]\n"
    "Every program estimates pi the same way: each worker draws random points in the\n"
    "unit square and, at every point inside the quarter disc (a hit), adds one to a\n"
    "counter that all workers share. They differ only in the guard around that add.\n"
    "vornek runs them all on the same points and shows what each guard costs, and why.\n"
    "\n"
    "  num_samples       points per run (default 5000000)\n"
    "  threads           worker threads of every program (default 4)\n";

const char* const usage_tables =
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

// What the options have said so far.
struct parse_state {
    settings* s = nullptr;
    bool explain_only = false;
    bool no_explain = false;
    const char* comparing_only = nullptr;  // an option given that means something to --compare alone
    std::vector<std::string> positional;
};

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

// The row `name` stands for: its own name, or a word of a row's name or of its guard's that
// names that row alone. Returns -1 with *found set, else the refusal's status.
int row_named(const std::string& name, const program_entry** found) {
    *found = nullptr;
    for (const program_entry& p : all_rows) {
        if (name == p.row) {
            *found = &p;
            return -1;
        }
    }
    std::vector<const program_entry*> named;
    for (const program_entry& p : all_rows) {
        if (!name.empty() && (has_word(p.row, name, "_+") || has_word(p.guard, name, " ,+"))) {
            named.push_back(&p);
        }
    }
    if (named.size() == 1) {
        *found = named[0];
        return -1;
    }
    if (named.size() > 1) {
        std::string rows;
        for (const program_entry* p : named) {
            rows += std::string(rows.empty() ? "" : ", ") + p->row;
        }
        return usage_error("--only: " + quote_text(name) + " names several rows (" + rows +
                           "); give one of their names");
    }
    return usage_error("--only takes the row names that --help lists, got " + quote_text(name));
}

// --only: the rows named, each once, in the table's order whatever the order asked for.
int take_rows(const std::string& list, parse_state* st) {
    std::vector<const program_entry*> chosen;
    for (size_t start = 0; start <= list.size();) {
        const size_t comma = list.find(',', start);
        const program_entry* found = nullptr;
        const int refused = row_named(
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start),
            &found);
        if (refused >= 0) {
            return refused;
        }
        chosen.push_back(found);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    st->s->rows.clear();
    for (const program_entry& p : all_rows) {
        for (const program_entry* q : chosen) {
            if (q == &p) {
                st->s->rows.push_back(q);
                break;
            }
        }
    }
    return -1;
}

int take_runs(const std::string& value, parse_state* st) {
    if (!parse_count(value, 1, 1000, &st->s->runs)) {
        return usage_error("--runs must be a whole number from 1 to 1000, got " +
                           quote_text(value));
    }
    return -1;
}

int take_timeout(const std::string& value, parse_state* st) {
    st->s->timeout_text = value;
    if (!parse_seconds(value, &st->s->timeout_s)) {
        return usage_error("--timeout must be seconds above 0 and at most 86400, got " +
                           quote_text(value));
    }
    return -1;
}

int take_cap(const std::string& value, parse_state* st) {
    if (!parse_seconds(value, &st->s->cap_s)) {
        return usage_error("--cap must be seconds above 0 and at most 86400, got " +
                           quote_text(value));
    }
    return -1;
}

int take_trace_dir(const std::string& value, parse_state* st) {
    if (value.empty()) {
        return usage_error("--trace-dir needs a directory");
    }
    st->s->trace_dir = value;
    return -1;
}

int take_format(const std::string& value, parse_state* st) {
    if (value == "table") {
        st->s->format = output_format::table;
    } else if (value == "csv") {
        st->s->format = output_format::csv;
    } else if (value == "json") {
        st->s->format = output_format::json;
    } else {
        return usage_error("--format must be table, csv or json, got " + quote_text(value));
    }
    return -1;
}

int take_no_explain(const std::string&, parse_state* st) {
    st->no_explain = true;
    return -1;
}

int take_explain_only(const std::string&, parse_state* st) {
    st->explain_only = true;
    return -1;
}

int take_no_calibrate(const std::string&, parse_state* st) {
    st->s->calibrate = false;
    return -1;
}

int take_list(const std::string&, parse_state* st) {
    st->s->list = true;
    return -1;
}

int take_html(const std::string& value, parse_state* st) {
    if (value.empty()) {
        return usage_error("--html needs a file");
    }
    st->s->html_file = value;
    return -1;
}

int take_compare(const std::string& value, parse_state* st) {
    if (value.empty()) {
        return usage_error("--compare needs a saved run (vornek --format json > FILE)");
    }
    st->s->compare_old = value;
    return -1;
}

// A per cent from 0 to 1000, digits with an optional fraction, as a share.
int take_percent(const char* option, const std::string& value, double* share) {
    double v = 0;
    if (value.empty() || value.find_first_not_of("0123456789.") != std::string::npos ||
        value.find('.') != value.rfind('.') || value.find_first_of("0123456789") == std::string::npos ||
        value.size() > 12 || (v = std::strtod(value.c_str(), nullptr)) > 1000) {
        return usage_error(std::string(option) + " must be a per cent from 0 to 1000, got " +
                           quote_text(value));
    }
    *share = v / 100;
    return -1;
}

int take_threshold(const std::string& value, parse_state* st) {
    st->comparing_only = "--threshold";
    return take_percent("--threshold", value, &st->s->threshold);
}

int take_fail_on_slower(const std::string& value, parse_state* st) {
    st->comparing_only = "--fail-on-slower";
    return take_percent("--fail-on-slower", value, &st->s->fail_on_slower);
}

int take_force(const std::string&, parse_state* st) {
    st->comparing_only = "--force";
    st->s->force = true;
    return -1;
}

int print_version(const std::string&, parse_state*) {
    std::puts("vornek " VORNEK_VERSION);
    return 0;
}

int print_help(const std::string&, parse_state*);

// Every option, in the order the help shows them. A handler returns -1 to go on, else the
// exit status: 0 after --help or --version, 2 after a refusal, which it has printed.
struct option_spec {
    const char* name;   // the long name, without its dashes
    char short_name;    // or 0
    const char* value;  // the value's name in the help; nullptr for an option that takes none
    const char* help;   // its lines in the help
    int (*take)(const std::string& value, parse_state* st);
    const char* note = nullptr;  // lines the help shows after it
};

const option_spec options[] = {
    {"runs", 0, "N", "timed runs of each row (default 3); figures are medians", take_runs},
    {"only", 0, "ROW,...",
     "run only these rows: a name below, its program's name, or a\n"
     "word that names one row alone (ticket, passive, spin...)",
     take_rows},
    {"no-explain", 0, nullptr, "timed runs only, no traced run and no \"why\" table",
     take_no_explain},
    {"explain-only", 0, nullptr, "the traced run only", take_explain_only},
    {"no-calibrate", 0, nullptr,
     "do not measure the machine's unit costs (cache-line handoff,\n"
     "futex wake and call) before the rows, nor compare them",
     take_no_calibrate},
    {"cap", 0, "S",
     "seconds a run may take before it is stopped and shown as over\n"
     "the cap (default: 8 times the slowest row so far, at least 5 s\n"
     "and 1 us a point); a run that did nothing until then hangs",
     take_cap},
    {"timeout", 0, "S", "seconds any run may take, the hard limit (default 600)", take_timeout,
     "  A row over the cap shows >CAP as its wall time and what it used until then;\n"
     "  in the why table, > marks a traced run stopped at the cap. * marks a row whose\n"
     "  guard an inherited setting reaches (named in the header).\n"},
    {"trace-dir", 0, "DIR", "write each traced row's timeline to DIR/timeline-ROW.dat",
     take_trace_dir},
    {"format", 0, "F",
     "table (default, for the terminal's width, 80 columns at least),\n"
     "csv or json",
     take_format},
    {"html", 0, "FILE",
     "also write the results as one self-contained page to FILE:\n"
     "the tables, where each row's time goes, each traced row's\n"
     "workers over time; with --compare, the comparison",
     take_html},
    {"compare", 0, "OLD",
     "compare a run saved with --format json with a new run, or\n"
     "with a second saved one, NEW.json, the first argument that\n"
     "is not a number; each row's verdict from a rank test on the\n"
     "runs (Mann-Whitney U, 5% level): save --runs 10",
     take_compare},
    {"threshold", 0, "PCT", "with --compare, a change within PCT% is no change (default 5)",
     take_threshold},
    {"fail-on-slower", 0, "PCT",
     "with --compare, exit 1 when a row is slower by more than PCT%\n"
     "with the test's verdict",
     take_fail_on_slower},
    {"force", 0, nullptr,
     "with --compare, compare runs of other points, threads, CPUs,\n"
     "CPU model or inherited settings",
     take_force},
    {"list", 0, nullptr,
     "print the rows, run nothing: each row's program, family,\n"
     "where it is installed, guard, group and settings; as CSV or\n"
     "JSON with --format, only some with --only",
     take_list},
    {"version", 0, nullptr, "print the version", print_version},
    {"help", 'h', nullptr, "print this text", print_help},
};

// The column at which every option's help begins.
constexpr size_t help_column = 20;

void print_option(const option_spec& o) {
    std::string label = "  ";
    if (o.short_name != 0) {
        label += std::string("-") + o.short_name + ", ";
    }
    label += std::string("--") + o.name + (o.value != nullptr ? std::string(" ") + o.value : "");
    std::string text = o.help;
    // A label that reaches the help's column stands on a line of its own.
    if (label.size() >= help_column) {
        std::printf("%s\n", label.c_str());
        label.clear();
    }
    for (size_t start = 0; start <= text.size();) {
        const size_t end = text.find('\n', start);
        label.resize(help_column, ' ');
        std::printf("%s%s\n", label.c_str(), text.substr(start, end - start).c_str());
        label.clear();
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    if (o.note != nullptr) {
        std::fputs(o.note, stdout);
    }
}

int print_help(const std::string&, parse_state*) {
    std::fputs(usage_intro, stdout);
    for (const option_spec& o : options) {
        print_option(o);
    }
    std::fputs(usage_tables, stdout);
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

// getopt_long would take a unique prefix of a long option and a cluster of short ones; vornek
// takes an option only spelled whole: "-h", "--NAME" or "--NAME=VALUE".
const option_spec* spelled(const std::string& arg) {
    for (const option_spec& o : options) {
        const std::string name = std::string("--") + o.name;
        if (arg == name || arg.compare(0, name.size() + 1, name + "=") == 0 ||
            (o.short_name != 0 && arg == std::string("-") + o.short_name)) {
            return &o;
        }
    }
    return nullptr;
}

// One option that getopt_long returned as `got`, spelled `arg` on the command line.
int take_option(int got, const char* arg, parse_state* st) {
    const option_spec* o = spelled(arg);
    if (o == nullptr) {
        return usage_error("unknown option " + quote_text(arg));
    }
    const std::string name = arg[1] != '-' ? arg : std::string("--") + o->name;
    if (o->value == nullptr && std::string(arg).find('=') != std::string::npos) {
        return usage_error(name + " takes no value");
    }
    if (got == ':') {
        return usage_error(name + " needs a value");
    }
    return o->take(o->value != nullptr && optarg != nullptr ? optarg : "", st);
}

// The positional arguments, and what the options say together.
int finish(const parse_state& st, settings* s) {
    if (st.explain_only && st.no_explain) {
        return usage_error("--explain-only and --no-explain exclude each other");
    }
    s->timed = !st.explain_only;
    s->traced = !st.no_explain;
    if (st.comparing_only != nullptr && s->compare_old.empty()) {
        return usage_error(std::string(st.comparing_only) + " goes with --compare");
    }
    std::vector<std::string> positional = st.positional;
    // With --compare, a first argument that is not a number is the second saved run.
    if (!s->compare_old.empty() && !positional.empty() &&
        positional[0].find_first_not_of("0123456789") != std::string::npos) {
        s->compare_new = positional[0];
        positional.erase(positional.begin());
    }
    if (positional.size() > 2) {
        return usage_error("at most two arguments (num_samples and threads), got " +
                           std::to_string(positional.size()));
    }
    if (!positional.empty() && !parse_count(positional[0], 1, 2147483647LL, &s->samples)) {
        return usage_error("num_samples must be a whole number from 1 to 2147483647, got " +
                           quote_text(positional[0]));
    }
    // More threads than any system here runs at once; it also bounds the recount's table.
    constexpr int max_threads = 100000;
    if (positional.size() > 1 && !parse_count(positional[1], 1, max_threads, &s->threads)) {
        return usage_error("threads must be a whole number from 1 to " +
                           std::to_string(max_threads) + ", got " + quote_text(positional[1]));
    }
    return -1;
}

}  // namespace

int parse_arguments(int argc, char** argv, settings* s) {
    s->rows.clear();
    for (const program_entry& p : all_rows) {
        s->rows.push_back(&p);
    }
    std::vector<option> long_options;
    std::string short_options = "-:";  // arguments in order; ':' for a missing value
    for (const option_spec& o : options) {
        long_options.push_back({o.name, o.value != nullptr ? required_argument : no_argument,
                                nullptr, 0});
        if (o.short_name != 0) {
            short_options += o.short_name;
        }
    }
    long_options.push_back({nullptr, 0, nullptr, 0});
    parse_state st;
    st.s = s;
    opterr = 0;
    optind = 0;  // from the start, whatever read argv before
    for (;;) {
        // In order, the next option starts at optind: a cluster is refused at its start.
        const int at = optind == 0 ? 1 : optind;
        const int got = getopt_long(argc, argv, short_options.c_str(), long_options.data(), nullptr);
        if (got == -1) {
            break;
        }
        if (got == 1) {
            st.positional.push_back(optarg);
            continue;
        }
        const int status = take_option(got, argv[at], &st);
        if (status >= 0) {
            return status;
        }
    }
    st.positional.insert(st.positional.end(), argv + optind, argv + argc);
    return finish(st, s);
}
