// The machine's unit costs in a vornek run: measured before the rows on the CPUs vornek may use,
// compared with the figures saved for this machine, and shown in the header, the warnings and the
// records.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/escape.hpp"
#include "support/run_program.hpp"
#include "vornek/run/run.hpp"
#include "vornek/show/show.hpp"


namespace {

// The figures over the pairs and of the futex, in the records' order: the key a saved file has,
// the records' name, and what a warning calls it. A single pair's handoff is left to the JSON:
// on a virtual machine the fast pairs change from run to run.
struct summary_figure {
    const char* key;
    const char* name;
    const char* called;
};

const summary_figure summaries[] = {
    {"handoff", "handoff", "the cache-line handoff over the pairs"},
    {"handoff.min", "handoff_min", "the cache-line handoff of the fastest pair"},
    {"handoff.max", "handoff_max", "the cache-line handoff of the slowest pair"},
    {"wake.same", "wake_same", "the futex wake to run on one CPU"},
    {"wake.near", "wake_near", "the futex wake to run across the fastest pair"},
    {"wake.far", "wake_far", "the futex wake to run across the slowest pair"},
    {"futex_call", "futex_call", "the futex call"},
    {"wake_call", "wake_call", "the futex call that wakes a sleeper"},
};

const summary_figure* summary_of(const std::string& key) {
    for (const summary_figure& f : summaries) {
        if (key == f.key) {
            return &f;
        }
    }
    return nullptr;
}

bool is_pair_key(const std::string& key) {
    return key.compare(0, 8, "handoff.") == 0 && summary_of(key) == nullptr;
}

bool is_pair(const figure& f) {
    return is_pair_key(f.key);
}

// A row's uncontended path as a saved file keys it.
const char path_prefix[] = "path.";

bool is_path_key(const std::string& key) {
    return key.compare(0, sizeof path_prefix - 1, path_prefix) == 0;
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// What a warning of the saved figures tells a user to do to replace them.
const char save_hint[] = "save this run's with vornek --save-unit-costs";

}  // namespace

std::string unit_costs_file(const calibration& c) {
    if (const char* named = std::getenv("VORNEK_CALIBRATION_FILE")) {
        return named;
    }
    const char* data = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    const std::string base = data != nullptr && data[0] == '/'   ? std::string(data)
                             : home != nullptr && home[0] == '/' ? std::string(home) + "/.local/share"
                                                                 : "";
    return base.empty() ? "" : base + "/vornek/unit-costs/" + machine_name(c) + ".txt";
}

namespace {

// Where the figures the user saved for this machine are, and what a message calls them; "" with
// a note for none. Only what the user saved: figures of other machines, however alike their
// names, say nothing of this one.
std::string saved_file(const calibration& c, std::string* shown, std::string* note) {
    const std::string path = unit_costs_file(c);
    if (const char* named = std::getenv("VORNEK_CALIBRATION_FILE")) {
        *shown = printable(named);
        if (*named == '\0') {
            *note = "VORNEK_CALIBRATION_FILE is empty: nothing to compare with";
        }
        return named;
    }
    if (path.empty()) {
        *note = "no unit costs saved: neither XDG_DATA_HOME nor HOME is an absolute path";
        return "";
    }
    if (!exists(path)) {
        *note = "no unit costs saved for this machine (" + printable(path) + "): to compare later "
                "runs with this one's, " + save_hint;
        return "";
    }
    *shown = printable(path);
    return path;
}

// A time as the header shows it: whole ns below a microsecond, else two significant digits.
struct shown_time {
    std::string number;
    std::string unit;
};

shown_time shown(double ns) {
    double v = ns < 999.5 ? std::round(ns) : to_digits(ns, 2);
    const char* const units[] = {"ns", "us", "ms", "s"};
    size_t u = 0;
    while (u < 3 && v >= 999.5) {
        v /= 1000;
        ++u;
    }
    return {format(u > 0 && v < 9.95 ? "%.1f" : "%.0f", v), units[u]};
}

std::string time_text(double ns) {
    const shown_time t = shown(ns);
    return t.number + " " + t.unit;
}

// "52-249", with the unit where it is not the one the figure beside it has, or "900 ns to 1.2 us".
std::string range_text(double low, double high, const std::string& beside_unit) {
    const shown_time a = shown(low);
    const shown_time b = shown(high);
    if (a.unit != b.unit) {
        return a.number + " " + a.unit + " to " + b.number + " " + b.unit;
    }
    if (a.number == b.number) {
        return a.number + (a.unit == beside_unit ? "" : " " + a.unit);
    }
    return a.number + "-" + b.number + (a.unit == beside_unit ? "" : " " + a.unit);
}

// A median, and after it its quartiles where `spread` asks for them and they differ as shown.
std::string median_text(const figure& f, bool spread) {
    const std::string m = time_text(f.ns.median);
    if (!spread || time_text(f.ns.q1) == time_text(f.ns.q3)) {
        return m;
    }
    return m + " (" + range_text(f.ns.q1, f.ns.q3, shown(f.ns.median).unit) + ")";
}

// One part of the header's paragraph, plain and with its quartiles.
struct clause {
    std::string plain;
    std::string spread;
};

std::string handoff_clause(const calibration& c) {
    const figure* all = find_figure(c, "handoff");
    const figure* low = find_figure(c, "handoff.min");
    const figure* high = find_figure(c, "handoff.max");
    if (all == nullptr || low == nullptr || high == nullptr) {
        return "";
    }
    const int n = all->ns.samples;
    const std::string pairs =
        (n == c.pairs_possible ? std::to_string(n)
                               : std::to_string(n) + " of " + std::to_string(c.pairs_possible)) +
        (c.pairs_possible == 1 ? " pair" : " pairs");
    const std::string range = range_text(low->ns.median, high->ns.median, shown(all->ns.median).unit);
    // One pair's handoff flips between states within seconds: its repeats' spread is shown, and
    // each row is priced with the pair measured again just before it.
    const std::string repeats =
        "; repeats " + range_text(low->ns.q1, low->ns.q3, shown(low->ns.median).unit);
    return "cache-line handoff " + time_text(all->ns.median) + " (" +
           (n == 1 ? pairs + repeats : range + " over " + pairs) + ")";
}

std::vector<clause> clauses(const calibration& c) {
    std::vector<clause> parts;
    const std::string handoff = handoff_clause(c);
    if (!handoff.empty()) {
        parts.push_back({handoff, handoff});
    }
    if (const figure* same = find_figure(c, "wake.same")) {
        parts.push_back({"futex wake to run " + median_text(*same, false) + " on one CPU",
                         "futex wake to run " + median_text(*same, true) + " on one CPU"});
    }
    const figure* near = find_figure(c, "wake.near");
    const figure* far = find_figure(c, "wake.far");
    if (near != nullptr && far != nullptr && time_text(near->ns.median) != time_text(far->ns.median)) {
        // The pair with the slowest handoff need not be the slowest to wake across.
        const double low = std::min(near->ns.median, far->ns.median);
        const double high = std::max(near->ns.median, far->ns.median);
        parts.push_back({range_text(low, high, "") + " across",
                         median_text(*near, true) + " to " + median_text(*far, true) + " across"});
    } else if (near != nullptr || far != nullptr) {
        const figure& one = near != nullptr ? *near : *far;
        parts.push_back({median_text(one, false) + " across", median_text(one, true) + " across"});
    }
    if (const figure* call = find_figure(c, "futex_call")) {
        parts.push_back({"futex call " + median_text(*call, false),
                         "futex call " + median_text(*call, true)});
    }
    if (const figure* call = find_figure(c, "wake_call")) {
        parts.push_back({median_text(*call, false) + " waking one",
                         median_text(*call, true) + " waking one"});
    }
    return parts;
}

std::string joined(const std::vector<std::string>& parts, const std::string& between) {
    std::string text;
    for (const std::string& p : parts) {
        text += (text.empty() ? "" : between) + p;
    }
    return text;
}

// The summary figures moved past a factor of two, in the records' order; with one pair, the
// fastest and the slowest are that pair, and only the figure over the pairs is named.
// The paths moved past a factor of two, in the comparison's order (by key).
std::vector<const figure_change*> moved_paths(const unit_costs& u) {
    std::vector<const figure_change*> moved;
    for (const figure_change& m : u.comparison.changed) {
        if (is_path_key(m.key)) {
            moved.push_back(&m);
        }
    }
    return moved;
}

std::vector<const figure_change*> moved_summaries(const unit_costs& u) {
    std::vector<const figure_change*> moved;
    const figure* all = find_figure(u.figures, "handoff");
    const bool one_pair = all != nullptr && all->ns.samples == 1;
    for (const summary_figure& s : summaries) {
        const std::string key = s.key;
        if (one_pair && (key == "handoff.min" || key == "handoff.max")) {
            continue;
        }
        for (const figure_change& m : u.comparison.changed) {
            if (m.key == key) {
                moved.push_back(&m);
            }
        }
    }
    return moved;
}

std::string number_or_empty(const figure* f, double spread::*which) {
    return f != nullptr ? format("%.1f", f->ns.*which) : "";
}

bool numeric_field(const std::string& name) {
    return name == "unit_costs_s" || name == "handoff_pairs" ||
           name.find("_ns") != std::string::npos;
}

std::string json_strings(const std::vector<std::string>& items) {
    std::vector<std::string> quoted;
    for (const std::string& item : items) {
        quoted.push_back(json_string(item));
    }
    return "[" + joined(quoted, ", ") + "]";
}

std::string changes_json(const std::vector<figure_change>& changes, bool pairs) {
    std::vector<std::string> items;
    for (const figure_change& m : changes) {
        if (is_pair_key(m.key) == pairs) {
            items.push_back("{\"key\": " + json_string(m.key) + ", \"before_ns\": " +
                            format("%.1f", m.before_ns) + ", \"now_ns\": " +
                            format("%.1f", m.now_ns) + "}");
        }
    }
    return "[" + joined(items, ", ") + "]";
}

// Every pair measured, one a line.
std::string pairs_json(const calibration& c) {
    std::string out = "[";
    for (const figure& f : c.figures) {
        if (is_pair(f)) {
            out += std::string(out.size() > 1 ? "," : "") + "\n      {\"cpus\": [" +
                   std::to_string(f.cpus[0]) + ", " + std::to_string(f.cpus[1]) +
                   "], \"median_ns\": " + format("%.1f", f.ns.median) +
                   ", \"q1_ns\": " + format("%.1f", f.ns.q1) +
                   ", \"q3_ns\": " + format("%.1f", f.ns.q3) +
                   ", \"samples\": " + std::to_string(f.ns.samples) + "}";
        }
    }
    return out + (out.size() > 1 ? "\n    ]" : "]");
}

// Every row's path measured, by its name, in the rows' order.
std::string paths_json(const unit_costs& u) {
    std::vector<std::string> items;
    for (const program_entry* row : known_rows()) {
        const program_entry& p = *row;
        if (const spread* ns = path_cost(u, p.row)) {
            items.push_back(json_string(p.row) + ": {\"median\": " + format("%.2f", ns->median) +
                            ", \"q1\": " + format("%.2f", ns->q1) +
                            ", \"q3\": " + format("%.2f", ns->q3) + "}");
        }
    }
    return "{" + joined(items, ", ") + "}";
}

// What each row's traced twin adds to a hit step on one thread, ns.
std::string tracers_json(const unit_costs& u) {
    std::vector<std::string> items;
    for (const program_entry& p : all_rows) {
        const auto found = u.tracer.find(p.row);
        if (found != u.tracer.end()) {
            items.push_back(json_string(p.row) + ": " + format("%.2f", found->second));
        }
    }
    return "{" + joined(items, ", ") + "}";
}

std::string compared_json(const unit_costs& u) {
    if (u.file.empty() || !u.file_error.empty()) {
        return "null";
    }
    const calibration_comparison& m = u.comparison;
    return "{\"file\": " + json_string(u.file) + ", \"figures\": " + std::to_string(m.compared) +
           ", \"machine\": " + (m.machine_note.empty() ? "null" : json_string(m.machine_note)) +
           ",\n      \"moved\": " + changes_json(m.changed, false) +
           ",\n      \"pairs_moved\": " + changes_json(m.changed, true) +
           ",\n      \"missing\": " + json_strings(m.missing) + "}";
}

// The first CPU this process may use: where the path twins run, as the wake on one CPU does.
int first_cpu(const calibration& c) {
    if (!c.cpus.empty()) {
        return c.cpus.front();
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                return static_cast<int>(cpu);
            }
        }
    }
    return 0;
}

// The saved figures that this run can be held against: a saved path of a row not chosen is
// neither compared nor missing.
saved_calibration comparable(saved_calibration before,
                             const std::vector<const program_entry*>& rows) {
    for (auto it = before.figures.begin(); it != before.figures.end();) {
        bool chosen = !is_path_key(it->first);
        for (const program_entry* p : rows) {
            chosen = chosen || it->first == path_prefix + std::string(p->row);
        }
        it = chosen ? std::next(it) : before.figures.erase(it);
    }
    return before;
}

}  // namespace

unit_costs measure_unit_costs(const std::vector<const program_entry*>& rows, bool compare, bool traced) {
    unit_costs u;
    u.measured = true;
    // Measured again where vornek was paused during them, as a row's runs are: a pause loses
    // the figures that wait with a time limit, and is in no figure's time.
    bool paused = true;
    for (int attempt = 0; attempt <= pause_retries && paused; ++attempt) {
        const unsigned before = pauses();
        u.figures = calibrate();
        paused = pauses() != before;
    }
    if (paused) {
        u.figures.errors.push_back("vornek was paused during every try of the unit costs");
    }
    measure_path_costs(rows, first_cpu(u.figures), &u, traced);
    if (!compare) {
        return u;
    }
    std::string shown_name;
    const std::string path = saved_file(u.figures, &shown_name, &u.note);
    if (path.empty()) {
        return u;
    }
    u.file = shown_name;
    saved_calibration before;
    if (read_calibration(path, &before, &u.file_error, shown_name)) {
        saved_calibration now = saved_form(u.figures);
        for (const auto& [row, ns] : u.path) {
            now.figures[path_prefix + row] = ns.median;
        }
        u.comparison = compare_calibrations(comparable(before, rows), now);
        u.saved_cpus = before.cpus;
    }
    return u;
}

namespace {

// A path as the header shows it: two significant digits, "7.6 ns", "19 ns".
std::string path_time(double ns) {
    return ns < 9.95 ? format("%.1f", ns) + " ns" : ns < 99.5 ? format("%.0f", ns) + " ns"
                                                               : time_text(ns);
}

// The header's line of the paths, each under its row's guard, in the rows' order, and how many
// twins failed; none when no row chosen has a twin.
std::vector<std::string> path_lines(const unit_costs& u, int width) {
    std::vector<std::string> parts;
    for (const program_entry* row : known_rows()) {
        const program_entry& p = *row;
        if (const spread* ns = path_cost(u, p.row)) {
            parts.push_back(std::string(p.guard) + " " + path_time(ns->median));
        }
    }
    const size_t failed = static_cast<size_t>(
        std::count_if(u.figures.errors.begin(), u.figures.errors.end(), is_path_key));
    if (failed > 0) {
        parts.push_back(std::to_string(failed) + (failed == 1 ? " twin" : " twins") +
                        " failed (in the warnings)");
    }
    if (parts.empty()) {
        return {};
    }
    // As the lines above: breaks between the parts only.
    std::string text = "uncontended\x1fpath:";
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string part = parts[i] + (i + 1 < parts.size() ? ";" : "");
        for (char& ch : part) {
            ch = ch == ' ' ? '\x1f' : ch;
        }
        text += (i == 0 ? "\x1f" : " ") + part;
    }
    std::vector<std::string> lines = wrapped(text, width, 2);
    for (std::string& line : lines) {
        for (char& ch : line) {
            ch = ch == '\x1f' ? ' ' : ch;
        }
    }
    return lines;
}

}  // namespace

std::vector<std::string> unit_costs_lines(const unit_costs& u, int width) {
    if (!u.measured) {
        return {"unit costs: not measured (--no-calibrate)"};
    }
    const calibration& c = u.figures;
    std::vector<clause> parts = clauses(c);
    if (parts.empty()) {
        parts.push_back({"none measured", "none measured"});
    }
    if (c.cpus.size() == 1) {
        parts.back().plain += ";";
        parts.back().spread += ";";
        parts.push_back({"on one CPU no handoff and no wake across CPUs",
                         "on one CPU no handoff and no wake across CPUs"});
    }
    if (!c.errors.empty()) {
        const std::string failed = std::to_string(c.errors.size()) +
                                   (c.errors.size() == 1 ? " measurement" : " measurements") +
                                   " failed (in the warnings)";
        parts.back().plain += ";";
        parts.back().spread += ";";
        parts.push_back({failed, failed});
    }
    // Lines break between the parts only: within one, its spaces are held together.
    const auto glued = [](std::string text) {
        for (char& ch : text) {
            ch = ch == ' ' ? '\x1f' : ch;
        }
        return text;
    };
    const auto lines_of = [&](const std::vector<std::string>& chosen) {
        std::string text = glued("unit costs:");
        for (size_t i = 0; i < chosen.size(); ++i) {
            text += (i == 0 ? "\x1f" : " ") + glued(chosen[i]);
        }
        return wrapped(text, width, 2);
    };
    // Plain, then each part with its quartiles, from the last, while the whole keeps to two lines.
    std::vector<std::string> chosen;
    for (const clause& p : parts) {
        chosen.push_back(p.plain + (&p == &parts.back() || p.plain.back() == ';' ? "" : ","));
    }
    for (size_t i = parts.size(); i-- > 0;) {
        std::vector<std::string> tried = chosen;
        tried[i] = parts[i].spread + chosen[i].substr(parts[i].plain.size());
        if (lines_of(tried).size() <= lines_of(chosen).size() || lines_of(tried).size() <= 2) {
            chosen = tried;
        }
    }
    std::vector<std::string> lines = lines_of(chosen);
    for (std::string& line : lines) {
        for (char& ch : line) {
            ch = ch == '\x1f' ? ' ' : ch;
        }
    }
    for (const std::string& line : path_lines(u, width)) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> unit_cost_warnings(const unit_costs& u) {
    std::vector<std::string> lines;
    if (!u.file_error.empty()) {
        lines.push_back("warning: the unit costs were not compared with the saved ones: " +
                        u.file_error + "; mend or remove it, or " + save_hint);
    } else if (!u.file.empty() && u.comparison.compared == 0) {
        lines.push_back("warning: nothing was compared with the saved unit costs: " + u.file +
                        " holds none of the figures this run measured; " + save_hint);
    }
    // A figure moved on a busy machine, or on other CPUs than those saved, is no change of the
    // machine: the first thing to try is the same CPUs, quiet; if it holds there, the machine
    // changed.
    const std::string moved_hint =
        std::string("; run again on ") +
        (u.saved_cpus.empty() || u.saved_cpus == cpu_list(u.figures.cpus)
             ? "a quiet machine"
             : "CPUs " + u.saved_cpus + " (taskset -c " + u.saved_cpus + "), quiet") +
        ", and if it holds, the machine has changed: " + save_hint;
    const std::string now_cpus = cpu_list(u.figures.cpus);
    const std::string where =
        u.file + (u.saved_cpus.empty() || u.saved_cpus == now_cpus
                      ? ""
                      : " (saved on CPUs " + u.saved_cpus + ", these are " + now_cpus + ")");
    for (const figure_change* m : moved_summaries(u)) {
        lines.push_back("warning: " + std::string(summary_of(m->key)->called) + " took " +
                        time_text(m->now_ns) + ", " +
                        (m->now_ns > m->before_ns ? "over twice" : "under half") + " the " +
                        time_text(m->before_ns) + " of " + where + moved_hint);
    }
    for (const figure_change* m : moved_paths(u)) {
        lines.push_back("warning: the uncontended path of " + m->key.substr(sizeof path_prefix - 1) +
                        " took " + path_time(m->now_ns) + ", " +
                        (m->now_ns > m->before_ns ? "over twice" : "under half") + " the " +
                        path_time(m->before_ns) + " of " + where + moved_hint);
    }
    const std::vector<std::string>& errors = u.figures.errors;
    const bool missing = std::any_of(errors.begin(), errors.end(), [](const std::string& e) {
        return e.find("cannot find") != std::string::npos;
    });
    // A twin not found is a build or an installation left short; anything else, the machine.
    const std::string errors_hint =
        missing ? "; build all that vornek runs (cmake --build --preset demo, or the default "
                  "target), or install vornek whole"
                : "; run again on a quiet machine, or leave them out with --no-calibrate";
    if (errors.size() == 1) {
        lines.push_back("warning: a unit cost could not be measured: " + errors[0] + errors_hint);
    } else if (errors.size() > 1) {
        lines.push_back("warning: " + std::to_string(errors.size()) +
                        " unit costs could not be measured (all of them in the CSV and JSON), "
                        "the first: " + errors[0] + errors_hint);
    }
    return lines;
}

std::vector<std::pair<std::string, std::string>> unit_cost_fields(const unit_costs& u) {
    const calibration& c = u.figures;
    std::vector<std::pair<std::string, std::string>> fields = {
        {"unit_costs_status", u.measured ? "measured" : "skipped"},
        {"unit_costs_s", u.measured ? format("%.3f", c.seconds) : ""},
    };
    for (const summary_figure& s : summaries) {
        const figure* f = find_figure(c, s.key);
        const std::string name = s.name;
        fields.push_back({name + "_ns", number_or_empty(f, &spread::median)});
        fields.push_back({name + "_ns_q1", number_or_empty(f, &spread::q1)});
        fields.push_back({name + "_ns_q3", number_or_empty(f, &spread::q3)});
        if (name == "handoff") {
            fields.push_back({"handoff_pairs", f != nullptr ? std::to_string(f->ns.samples) : ""});
        } else if (name == "handoff_min" || name == "handoff_max") {
            fields.push_back({name + "_cpus", f != nullptr ? cpu_list(f->cpus) : ""});
        }
    }
    std::vector<std::string> moved;
    for (const figure_change* m : moved_summaries(u)) {
        moved.push_back(m->key);
    }
    for (const figure_change* m : moved_paths(u)) {
        moved.push_back(m->key);
    }
    fields.push_back({"unit_costs_absent", joined(c.absent, "; ")});
    fields.push_back({"unit_costs_errors", joined(c.errors, "; ")});
    fields.push_back({"unit_costs_file", u.file});
    fields.push_back({"unit_costs_file_error", u.file_error});
    fields.push_back({"unit_costs_moved", joined(moved, " ")});
    return fields;
}

std::string unit_costs_json(const unit_costs& u) {
    std::vector<std::string> fields;
    for (const auto& [name, value] : unit_cost_fields(u)) {
        fields.push_back(json_string(name) + ": " +
                         (value.empty()           ? "null"
                          : numeric_field(name) ? value
                                                : json_string(value)));
    }
    const calibration& c = u.figures;
    const std::string note = !u.note.empty() ? u.note
                             : u.measured    ? ""
                                             : "not measured: --no-calibrate";
    std::string out = "{" + joined(fields, ", ") +
                      ",\n    \"note\": " + (note.empty() ? "null" : json_string(note));
    if (u.measured) {
        out += ",\n    \"cpu\": " + json_string(c.cpu_model) +
               ", \"cpus\": " + json_string(cpu_list(c.cpus)) +
               ", \"pairs_possible\": " + std::to_string(c.pairs_possible) +
               ",\n    \"pairs\": " + pairs_json(c) +
               ",\n    \"path\": " + paths_json(u) +
               ",\n    \"tracer_step\": " + tracers_json(u) +
               ",\n    \"path_s\": " + format("%.3f", u.path_seconds) +
               ",\n    \"absent\": " + json_strings(c.absent) +
               ", \"errors\": " + json_strings(c.errors);
    }
    return out + ",\n    \"compared\": " + compared_json(u) + "}";
}

std::string save_unit_costs(const unit_costs& u, std::string* where) {
    const std::string path = unit_costs_file(u.figures);
    *where = printable(path);
    if (path.empty()) {
        return "no place to save them: set XDG_DATA_HOME or HOME to an absolute path, or name a "
               "file in VORNEK_CALIBRATION_FILE";
    }
    std::string text = calibration_text(u.figures);
    for (const auto& [row, ns] : u.path) {
        text += std::string(path_prefix) + row + "=" + format("%.6g", ns.median) + "\n";
    }
    // Each directory up to the file's, then the file whole, by a rename: a run that reads it
    // meanwhile sees the old figures or the new, never half of them.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) {
            return "cannot make " + printable(path.substr(0, slash)) + ": " + std::strerror(errno);
        }
    }
    const std::string temporary = path + ".new" + std::to_string(getpid());
    FILE* out = std::fopen(temporary.c_str(), "w");
    if (out == nullptr) {
        return "cannot write " + printable(temporary) + ": " + std::strerror(errno);
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int failed = errno;
        std::remove(temporary.c_str());
        return "cannot write " + printable(path) + ": " + std::strerror(failed);
    }
    return "";
}
