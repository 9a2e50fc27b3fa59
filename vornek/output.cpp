// What vornek prints: the cost table and the "why" table laid out for the terminal's width, the
// summary and the noise warnings under them, and the same figures as CSV or JSON.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vornek/vornek.hpp"

namespace {

// ---- Numbers as a person reads them: no exponents, a few significant digits. ----

std::string format(const char* f, double v) {
    char text[64];
    std::snprintf(text, sizeof text, f, v);
    return text;
}

// Three significant digits, with k or M past a thousand.
std::string short_number(double v) {
    if (v >= 999500) {
        return format(v >= 9.995e6 ? "%.0fM" : "%.1fM", v / 1e6);
    }
    if (v >= 9999.5) {
        return format("%.0fk", v / 1e3);
    }
    if (v >= 99.95) {
        return format("%.0f", v);
    }
    if (v >= 9.995) {
        return format("%.1f", v);
    }
    if (v >= 0.01 || v == 0) {
        return format("%.2f", v);
    }
    return "<0.01";
}

std::string grouped(long long v) {
    std::string digits = std::to_string(v);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<size_t>(at), ",");
    }
    return digits;
}

std::string percent(double share) {
    if (share <= 0) {
        return "0%";
    }
    if (share < 0.005) {
        return "<1%";
    }
    return format("%.0f%%", share * 100);
}

std::string duration_ns(double ns) {
    if (ns < 999.5) {
        return format("%.0fns", ns);
    }
    if (ns < 999500) {
        return short_number(ns / 1e3) + "us";
    }
    if (ns < 999500000) {
        return short_number(ns / 1e6) + "ms";
    }
    return short_number(ns / 1e9) + "s";
}

// "1 in N hits": how often something happened, the way the README says it.
std::string one_in(double per_hit) {
    if (per_hit <= 0) {
        return "never";
    }
    const double n = 1 / per_hit;
    return "1 in " + (n < 9.95 ? format("%.1f", n) : short_number(n));
}

// Below this many switches in a whole run a per-hit figure is noise, not a property of the guard.
constexpr double few_switches = 10;

std::string per_1k_hits(double switches, int hits) {
    if (switches < few_switches || hits <= 0) {
        return "~0";
    }
    return short_number(switches / hits * 1000);
}

// ---- Columns that fit the width: the lowest priority ones go first. ----

struct column {
    const char* header;
    int width;
    int priority;  // 0 always shown; higher numbers are dropped first
};

// Every label, the group headings' rows included, fits this width.
constexpr int label_width = 26;

std::vector<bool> fitting(const std::vector<column>& columns, int width) {
    std::vector<bool> shown(columns.size(), true);
    auto total = [&] {
        int t = label_width;
        for (size_t i = 0; i < columns.size(); ++i) {
            t += shown[i] ? columns[i].width + 1 : 0;
        }
        return t;
    };
    for (int priority = 9; priority > 0 && total() > width; --priority) {
        for (size_t i = columns.size(); i-- > 0;) {
            if (columns[i].priority == priority && total() > width) {
                shown[i] = false;
            }
        }
    }
    return shown;
}

void print_cells(const std::string& label, const std::vector<column>& columns,
                 const std::vector<std::string>& cells, int width) {
    const std::vector<bool> shown = fitting(columns, width);
    std::string line = label;
    line.resize(static_cast<size_t>(label_width), ' ');
    for (size_t i = 0; i < columns.size(); ++i) {
        if (shown[i]) {
            std::string cell = cells[i];
            const size_t w = static_cast<size_t>(columns[i].width);
            line += ' ' + std::string(w > cell.size() ? w - cell.size() : 0, ' ') + cell;
        }
    }
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    std::printf("%s\n", line.c_str());
}

// Both tables fit 80 columns with their priority-0 columns; wider terminals get more.
const std::vector<column> cost_columns = {
    {"program", 27, 7}, {"hits", 10, 6}, {"wall s", 7, 0}, {"spread", 6, 0}, {"x floor", 7, 0},
    {"cpu s", 6, 0},    {"sys", 4, 0},   {"sleeps", 6, 0}, {"preempts", 8, 2},
};

const std::vector<column> why_columns = {
    {"owner", 6, 0},    {"stint", 5, 0},     {"p50", 6, 0},      {"p99", 6, 0},
    {"waited", 6, 0},   {"first", 5, 0},     {"cpu wait", 8, 0}, {"traced", 6, 5},
    {"max wait", 8, 6}, {"futile/hit", 10, 7}, {"all busy", 8, 7},
};

std::vector<std::string> headers(const std::vector<column>& columns) {
    std::vector<std::string> h;
    for (const column& c : columns) {
        h.push_back(c.header);
    }
    return h;
}

const char* group_name(row_group g) {
    switch (g) {
        case row_group::floor: return "floors";
        case row_group::program: return "the suite's programs";
        case row_group::alternative: return "alternatives";
    }
    return "";
}

// Prints a group's heading before its first row.
void heading_for(const program_entry& p, const program_entry** last) {
    if (*last == nullptr || (*last)->group != p.group) {
        std::printf("%s\n", group_name(p.group));
    }
    *last = &p;
}

const program_entry* last_cost_row = nullptr;
const program_entry* last_why_row = nullptr;

std::string label_of(const program_entry& p) {
    return std::string("  ") + p.guard;
}

// A failure shown in its row, cut to the line.
void print_failed(const program_entry& p, const std::string& error, int width) {
    std::string line = label_of(p);
    line.resize(static_cast<size_t>(label_width), ' ');
    line += " failed: " + error;
    if (static_cast<int>(line.size()) > width) {
        line = line.substr(0, static_cast<size_t>(std::max(width - 3, label_width))) + "...";
    }
    std::printf("%s\n", line.c_str());
}

// Words wrapped at the width; continuation lines indented.
void print_wrapped(const std::string& text, int width, int indent) {
    std::string line;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string word = text.substr(at, end - at);
        if (!line.empty() && static_cast<int>(line.size() + 1 + word.size()) > width) {
            std::printf("%s\n", line.c_str());
            line = std::string(static_cast<size_t>(indent), ' ') + word;
        } else {
            line += (line.empty() ? "" : " ") + word;
        }
        while (static_cast<int>(line.size()) > width) {
            std::printf("%s\n", line.substr(0, static_cast<size_t>(width)).c_str());
            line = std::string(static_cast<size_t>(indent), ' ') +
                   line.substr(static_cast<size_t>(width));
        }
        at = end + 1;
    }
    if (!line.empty()) {
        std::printf("%s\n", line.c_str());
    }
}

// One line of settings under a title, when there are any.
void print_settings(const char* title, const std::vector<std::string>& settings, int width) {
    if (settings.empty()) {
        return;
    }
    std::string text = title;
    for (const std::string& e : settings) {
        text += " " + e;
    }
    print_wrapped(text, width, 2);
}

// ---- The summary: from this run's figures only. ----

// Why a row costs what it costs, in its measured figures; at most three of them.
std::string reasons(const row& r) {
    const program_entry& p = *r.program;
    const why_figures& w = r.why;
    std::vector<std::string> said;
    if (r.traced && p.exclusive) {
        said.push_back("the counter changed owner at " + one_in(w.owner_changes_per_hit) +
                       " hits");
    }
    if (r.traced && w.futile_wakeups_per_hit >= 0.01) {
        said.push_back(short_number(w.futile_wakeups_per_hit) + " futile wake-ups per hit");
    }
    const double cpu = r.user_s + r.sys_s;
    // Below a few clock ticks of CPU time the split between user and kernel means nothing.
    constexpr double few_cpu_s = 0.05;
    if (r.timed && cpu >= few_cpu_s && r.sys_s / cpu >= 0.2) {
        said.push_back(percent(r.sys_s / cpu) + " of its CPU time in the kernel, " +
                       per_1k_hits(r.vcsw, r.hits) + " sleeps per 1000 hits");
    } else if (r.timed && cpu >= few_cpu_s && cpu / r.wall_s >= 1.5 && p.timed_entry) {
        said.push_back(short_number(cpu) + " CPU s in " + short_number(r.wall_s) +
                       " s of wall time, " + percent(r.user_s / cpu) + " of it in user space");
    }
    if (r.traced && w.cpu_wait_share >= 0.05) {
        said.push_back("its workers waited for a CPU " + percent(w.cpu_wait_share) +
                       " of the time");
    }
    if (r.traced && w.waited_share >= 0.005) {
        said.push_back(percent(w.waited_share) + " of entries waited over 1 us (p99 " +
                       duration_ns(w.wait_p99_ns) + ")");
    }
    if (r.traced && w.first_done >= 0 && w.first_done <= 0.8) {
        said.push_back("its first worker was done at " + percent(w.first_done) + " of the run");
    }
    if (!p.timed_entry) {
        said.insert(said.begin(), "no shared write per hit");
    }
    std::string text;
    for (size_t i = 0; i < said.size() && i < 3; ++i) {
        text += (i == 0 ? "" : "; ") + said[i];
    }
    return text;
}

std::string cost_of(const row& r) {
    if (r.timed && r.x_floor > 0) {
        return short_number(r.x_floor) + "x the floor";
    }
    if (r.timed) {
        return format("%.3f s", r.wall_s);
    }
    return "";
}

std::string verdict(const char* title, const row& r) {
    std::string text = std::string(title) + ": " + r.program->guard;
    const std::string cost = cost_of(r);
    const std::string why = reasons(r);
    if (!cost.empty()) {
        text += ", " + cost;
    }
    if (!why.empty()) {
        text += "; " + why;
    }
    return text + ".";
}

// Rows whose runs overlap with the next one in the ranking: their order could flip.
std::vector<std::string> noise_warnings(const std::vector<row>& rows, int runs) {
    std::vector<std::string> warnings;
    if (runs < 2) {
        return warnings;
    }
    std::vector<const row*> ranked;
    for (const row& r : rows) {
        if (r.timed && r.program->group != row_group::floor) {
            ranked.push_back(&r);
        }
    }
    std::sort(ranked.begin(), ranked.end(),
              [](const row* a, const row* b) { return a->wall_s < b->wall_s; });
    for (size_t i = 0; i + 1 < ranked.size(); ++i) {
        const row& a = *ranked[i];
        const row& b = *ranked[i + 1];
        if (a.wall_max_s >= b.wall_min_s) {
            warnings.push_back("warning: " + std::string(a.program->guard) + " (" +
                               format("%.3f", a.wall_min_s) + "-" + format("%.3f", a.wall_max_s) +
                               " s) and " + b.program->guard + " (" +
                               format("%.3f", b.wall_min_s) + "-" + format("%.3f", b.wall_max_s) +
                               " s) overlap: their order may flip");
        }
    }
    if (!warnings.empty()) {
        warnings.push_back("(a busy machine, or too few runs: try --runs 10)");
    }
    return warnings;
}

std::vector<std::string> verdicts(const std::vector<row>& rows) {
    std::vector<std::string> lines;
    const row* cheapest = nullptr;
    const row* dearest = nullptr;
    const row* best_alternative = nullptr;
    for (const row& r : rows) {
        if (!r.timed) {
            continue;
        }
        if (r.program->group == row_group::program) {
            cheapest = cheapest == nullptr || r.wall_s < cheapest->wall_s ? &r : cheapest;
            dearest = dearest == nullptr || r.wall_s > dearest->wall_s ? &r : dearest;
        } else if (r.program->group == row_group::alternative) {
            best_alternative = best_alternative == nullptr || r.wall_s < best_alternative->wall_s
                                   ? &r
                                   : best_alternative;
        }
    }
    if (cheapest != nullptr) {
        lines.push_back(verdict("cheapest", *cheapest));
    }
    if (dearest != nullptr && dearest != cheapest) {
        lines.push_back(verdict("dearest", *dearest));
    }
    if (best_alternative != nullptr) {
        lines.push_back(verdict("best alternative", *best_alternative));
    }
    return lines;
}

// ---- CSV and JSON: every figure, unrounded; what does not apply is empty or null. ----

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) {
        return text;
    }
    std::string out = "\"";
    for (const char c : text) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

// The length of the UTF-8 sequence that starts at `at`, or 0 when it is not a valid one.
size_t utf8_length(const std::string& text, size_t at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    if (n == 0 || at + n > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(text[at + k]) & 0xc0) != 0x80) {
            return 0;
        }
    }
    return n;
}

// Text from outside reaches here already printable; the quoting of a long argument adds an
// ellipsis in UTF-8. Whatever else comes, the string stays valid JSON in valid UTF-8.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (const size_t n = utf8_length(text, i)) {
            out.append(text, i, n);
            i += n - 1;
        } else {
            out += "\\ufffd";
        }
    }
    return out + "\"";
}

const char* group_key(row_group g) {
    switch (g) {
        case row_group::floor: return "floor";
        case row_group::program: return "program";
        case row_group::alternative: return "alternative";
    }
    return "";
}

struct field {
    const char* name;
    std::string value;  // "" when it does not apply
};

std::string figure(double v, bool applies, const char* f = "%.6g") {
    return applies && v >= 0 ? format(f, v) : "";
}

std::vector<field> fields_of(const row& r, const settings& s, const context& c) {
    const program_entry& p = *r.program;
    const bool t = r.timed;
    const bool per_hit = t && r.hits > 0;
    const why_figures& w = r.why;
    const bool x = r.traced;
    std::string error = r.error;
    if (!r.trace_error.empty()) {
        error += (error.empty() ? "" : "; ") + r.trace_error;
    }
    return {
        {"row", p.row},
        {"program", p.binary},
        {"setting", p.setting != nullptr ? p.setting : ""},
        {"guard", p.guard},
        {"group", group_key(p.group)},
        {"points", std::to_string(s.samples)},
        {"threads", std::to_string(s.threads)},
        {"cpus", std::to_string(c.cpus)},
        {"cpu", c.cpu},
        {"runs", std::to_string(s.timed ? s.runs : 0)},
        {"hits", t || x ? std::to_string(r.hits) : ""},
        {"wall_s", figure(r.wall_s, t, "%.6f")},
        {"wall_min_s", figure(r.wall_min_s, t, "%.6f")},
        {"wall_max_s", figure(r.wall_max_s, t, "%.6f")},
        {"user_s", figure(r.user_s, t, "%.6f")},
        {"sys_s", figure(r.sys_s, t, "%.6f")},
        {"vcsw_per_hit", figure(r.vcsw / std::max(r.hits, 1), per_hit)},
        {"ivcsw_per_hit", figure(r.ivcsw / std::max(r.hits, 1), per_hit)},
        {"x_floor", figure(r.x_floor, t && r.x_floor > 0, "%.4f")},
        {"traced_wall_s", figure(w.traced_wall_s, x, "%.6f")},
        {"owner_changes_per_hit", figure(w.owner_changes_per_hit, x)},
        {"hits_per_stint", figure(w.hits_per_stint, x)},
        {"wait_p50_ns", figure(w.wait_p50_ns, x, "%.0f")},
        {"wait_p99_ns", figure(w.wait_p99_ns, x, "%.0f")},
        {"wait_max_ns", figure(w.wait_max_ns, x, "%.0f")},
        {"waited_share", figure(w.waited_share, x)},
        {"first_done", figure(w.first_done, x, "%.4f")},
        {"last_done", figure(w.last_done, x, "%.4f")},
        {"full_concurrency_share", figure(w.full_concurrency_share, x, "%.4f")},
        {"cpu_wait_share", figure(w.cpu_wait_share, x, "%.4f")},
        {"futile_wakeups_per_hit", figure(w.futile_wakeups_per_hit, x)},
        {"error", error},
    };
}

// The fields that are numbers in JSON.
bool numeric(const std::string& name) {
    return name != "row" && name != "program" && name != "setting" && name != "guard" &&
           name != "group" && name != "cpu" && name != "error";
}

std::string json_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "" : ", ") + json_string(items[i]);
    }
    return out + "]";
}

}  // namespace

int terminal_width() {
    const char* columns = std::getenv("COLUMNS");
    if (columns != nullptr) {
        const int n = std::atoi(columns);
        if (n > 0) {
            return std::max(80, std::min(1000, n));
        }
    }
    // The narrowest layout takes 80 columns: a narrower terminal wraps it.
    winsize ws{};
    if (isatty(1) != 0 && ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return std::max(80, std::min(1000, static_cast<int>(ws.ws_col)));
    }
    return 80;
}

void print_cost_header(const settings& s, const context& c, int width) {
    std::string runs = s.timed ? std::to_string(s.runs) + (s.runs == 1 ? " run" : " runs") +
                                     " each"
                               : "traced runs only";
    print_wrapped(grouped(s.samples) + " points, " + std::to_string(s.threads) +
                      (s.threads == 1 ? " thread, " : " threads, ") + runs + "; " +
                      std::to_string(c.cpus) + (c.cpus == 1 ? " CPU, " : " CPUs, ") + c.cpu,
                  width, 2);
    print_settings("removed from the programs' environment:", c.removed, width);
    print_settings("inherited, changing how OpenMP waits or where it runs:", c.inherited, width);
    if (s.timed) {
        std::printf("\n");
        print_cells("cost", cost_columns, headers(cost_columns), width);
    }
}

void print_cost_row(const row& r, int width) {
    const program_entry& p = *r.program;
    heading_for(p, &last_cost_row);
    if (!r.error.empty()) {
        print_failed(p, r.error, width);
        return;
    }
    const double cpu = r.user_s + r.sys_s;
    const double spread = r.wall_s > 0 ? (r.wall_max_s - r.wall_min_s) / 2 / r.wall_s : 0;
    print_cells(label_of(p), cost_columns,
                {p.row, grouped(r.hits), format("%.3f", r.wall_s),
                 r.wall_max_s > r.wall_min_s ? percent(spread) : "-",
                 r.x_floor > 0 ? short_number(r.x_floor) : "-", format("%.2f", cpu),
                 cpu > 0 ? percent(r.sys_s / cpu) : "-", per_1k_hits(r.vcsw, r.hits),
                 per_1k_hits(r.ivcsw, r.hits)},
                width);
}

void print_why_header(int width) {
    std::printf("\n");
    print_cells("why (traced)", why_columns, headers(why_columns), width);
}

void print_why_row(const row& r, int width) {
    const program_entry& p = *r.program;
    heading_for(p, &last_why_row);
    if (!r.trace_error.empty()) {
        print_failed(p, r.trace_error, width);
        return;
    }
    const why_figures& w = r.why;
    auto or_dash = [](bool applies, const std::string& text) { return applies ? text : "-"; };
    print_cells(label_of(p), why_columns,
                {or_dash(w.owner_changes_per_hit >= 0, percent(w.owner_changes_per_hit)),
                 or_dash(w.hits_per_stint >= 0, short_number(w.hits_per_stint)),
                 or_dash(w.wait_p50_ns >= 0, duration_ns(w.wait_p50_ns)),
                 or_dash(w.wait_p99_ns >= 0, duration_ns(w.wait_p99_ns)),
                 or_dash(w.waited_share >= 0, percent(w.waited_share)),
                 percent(w.first_done), or_dash(w.cpu_wait_share >= 0, percent(w.cpu_wait_share)),
                 or_dash(r.timed && r.wall_s > 0, short_number(w.traced_wall_s / r.wall_s) + "x"),
                 or_dash(w.wait_max_ns >= 0, duration_ns(w.wait_max_ns)),
                 or_dash(w.futile_wakeups_per_hit >= 0, short_number(w.futile_wakeups_per_hit)),
                 percent(w.full_concurrency_share)},
                width);
}

void print_summary(const std::vector<row>& rows, const settings& s) {
    const int width = terminal_width();
    const std::vector<std::string> lines = verdicts(rows);
    const std::vector<std::string> warnings = noise_warnings(rows, s.timed ? s.runs : 0);
    if (!lines.empty() || !warnings.empty()) {
        std::printf("\n");
    }
    for (const std::string& line : lines) {
        print_wrapped(line, width, 2);
    }
    for (const std::string& line : warnings) {
        print_wrapped(line, width, 2);
    }
}

void print_csv(const std::vector<row>& rows, const settings& s, const context& c) {
    bool first = true;
    for (const row& r : rows) {
        const std::vector<field> fields = fields_of(r, s, c);
        if (first) {
            for (size_t i = 0; i < fields.size(); ++i) {
                std::printf("%s%s", i == 0 ? "" : ",", fields[i].name);
            }
            std::printf("\n");
            first = false;
        }
        for (size_t i = 0; i < fields.size(); ++i) {
            std::printf("%s%s", i == 0 ? "" : ",", csv_field(fields[i].value).c_str());
        }
        std::printf("\n");
    }
}

void print_json(const std::vector<row>& rows, const settings& s, const context& c) {
    std::printf("{\n  \"points\": %d,\n  \"threads\": %d,\n  \"runs\": %d,\n  \"cpus\": %d,\n"
                "  \"cpu\": %s,\n  \"removed\": %s,\n  \"inherited\": %s,\n  \"rows\": [\n",
                s.samples, s.threads, s.timed ? s.runs : 0, c.cpus, json_string(c.cpu).c_str(),
                json_list(c.removed).c_str(), json_list(c.inherited).c_str());
    for (size_t i = 0; i < rows.size(); ++i) {
        std::string line = "    {";
        const std::vector<field> fields = fields_of(rows[i], s, c);
        for (size_t k = 0; k < fields.size(); ++k) {
            const field& f = fields[k];
            std::string value = f.value.empty() ? (numeric(f.name) ? "null" : "\"\"")
                                                : (numeric(f.name) ? f.value
                                                                   : json_string(f.value));
            if (std::string(f.name) == "setting" || std::string(f.name) == "error") {
                value = f.value.empty() ? "null" : json_string(f.value);
            }
            line += std::string(k == 0 ? "" : ", ") + "\"" + f.name + "\": " + value;
        }
        std::printf("%s}%s\n", line.c_str(), i + 1 == rows.size() ? "" : ",");
    }
    std::printf("  ],\n  \"summary\": %s,\n  \"warnings\": %s\n}\n",
                json_list(verdicts(rows)).c_str(),
                json_list(noise_warnings(rows, s.timed ? s.runs : 0)).c_str());
}
