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
    // A result longer than 63 characters is cut, not written past the buffer. `f` must hold
    // exactly one conversion, and it must take a double.
    char text[64];
    std::snprintf(text, sizeof text, f, v);
    return text;
}

// Three significant digits, with k or M past a thousand.
std::string short_number(double v) {
    // The limits sit where rounding would carry into another digit: 999500 as thousands would
    // print "1000k", so it goes to the next unit and reads "1.0M". The branches run from large to
    // small, and each relies on the ones above having returned.
    if (v >= 999500) {
        return format(v >= 9.995e6 ? "%.0fM" : "%.1fM", v / 1e6);
    }
    // The k starts at ten thousand: 1234 is still printed in full as "1234", while 12345 becomes
    // "12k".
    if (v >= 9999.5) {
        return format("%.0fk", v / 1e3);
    }
    if (v >= 99.95) {
        return format("%.0f", v);
    }
    if (v >= 9.995) {
        return format("%.1f", v);
    }
    // An exact zero reads "0.00" and a small positive value "<0.01", so the two can be told apart.
    // A negative value would also end up as "<0.01", so callers have to rule out unmeasured
    // figures themselves.
    if (v >= 0.01 || v == 0) {
        return format("%.2f", v);
    }
    return "<0.01";
}

std::string grouped(long long v) {
    std::string digits = std::to_string(v);
    // Works from the right end, so a comma already inserted does not move the places still to
    // come: 1234567 becomes "1234,567" and then "1,234,567".
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<size_t>(at), ",");
    }
    return digits;
}

// Takes a fraction, not a percentage: 0.123 gives "12%". A small positive share reads "<1%" so
// that it is not taken for none at all; zero and negative values both read "0%".
std::string percent(double share) {
    if (share <= 0) {
        return "0%";
    }
    if (share < 0.005) {
        return "<1%";
    }
    return format("%.0f%%", share * 100);
}

// As in short_number(), a unit ends where its rounded text would reach 1000: 999.5 ns is passed on
// as 0.9995 us and reads "1.00us", not "1000ns".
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
    // Takes a rate and shows its inverse: 0.2 per hit is "1 in 5.0" and 0.01 is "1 in 100". The
    // first test also keeps a zero rate out of the division.
    if (per_hit <= 0) {
        return "never";
    }
    const double n = 1 / per_hit;
    return "1 in " + (n < 9.95 ? format("%.1f", n) : short_number(n));
}

// Below this many switches in a whole run a per-hit figure is noise, not a property of the guard.
constexpr double few_switches = 10;

// An upper bound, rounded up at the digits shown: never below the figure it bounds.
std::string below(double v) {
    if (v < 0.01) {
        return "<0.01";
    }
    // The scale matches the decimals short_number() will show for this size: two below 9.995, one
    // below 99.95, none above. Rounding up at that same digit turns 3.3333 into "<3.34", where
    // plain rounding would give 3.33, less than the figure itself.
    const double scale = v < 9.995 ? 100 : v < 99.95 ? 10 : 1;
    return "<" + short_number(std::ceil(v * scale) / scale);
}

// Fewer than few_switches in a run says only that the figure is below what that many would be.
std::string per_1k_hits(double switches, int hits) {
    if (hits <= 0) {
        return "-";
    }
    // With 3000 hits, anything from 0 to 9 switches reads "<3.34", which is what ten switches
    // would come to. From ten on the measured rate is shown.
    if (switches < few_switches) {
        return below(few_switches / hits * 1000);
    }
    return short_number(switches / hits * 1000);
}

// Below a few clock ticks of CPU time the split between user and kernel means nothing.
constexpr double few_cpu_s = 0.05;

// The fewest timed steps a median and a share are taken from, and a 99th percentile: it needs
// ten steps above it.
constexpr long long few_samples = 100;
constexpr long long few_samples_p99 = 1000;

// Owner changes say something about the guard only with two workers or more and enough hits.
constexpr int few_hits = 1000;

bool owner_applies(const row& r, int threads) {
    // A trace stopped at its cap is judged by the hits it got through, not by the row's full
    // number, because its figures describe just those.
    return r.traced && r.program->exclusive && threads >= 2 &&
           (r.why.stopped ? r.why.hits_done : r.hits) >= few_hits;
}

// ---- Figures of several runs: the digits their spread supports. ----

struct why_name {
    // A pointer to member lets the same code read one figure from the median, the lowest and the
    // highest set of a row (why, why_lo, why_hi).
    double why_figures::*field;
    const char* name;
    const char* min_name;
    const char* max_name;
};

// Builds the names from the member's own spelling, so wait_p50_ns comes with "wait_p50_ns_min" and
// "wait_p50_ns_max" and the texts cannot drift from the field they stand for.
#define VORNEK_WHY_NAME(f) {&why_figures::f, #f, #f "_min", #f "_max"}
// fields_of() matches these names by text against those in fields_with(). A figure added here gets
// its _min and _max columns only if a field of the same name exists there.
const why_name why_names[] = {
    VORNEK_WHY_NAME(traced_wall_s),       VORNEK_WHY_NAME(owner_changes_per_hit),
    VORNEK_WHY_NAME(hits_per_stint),      VORNEK_WHY_NAME(wait_p50_ns),
    VORNEK_WHY_NAME(wait_p99_ns),         VORNEK_WHY_NAME(wait_max_ns),
    VORNEK_WHY_NAME(waited_share),        VORNEK_WHY_NAME(first_done),
    VORNEK_WHY_NAME(last_done),           VORNEK_WHY_NAME(full_concurrency_share),
    VORNEK_WHY_NAME(cpu_wait_share),      VORNEK_WHY_NAME(futile_wakeups_per_hit),
    VORNEK_WHY_NAME(sampled_owner_share), VORNEK_WHY_NAME(queue_share_of_cpu_demand),
    VORNEK_WHY_NAME(futile_wakeups_per_wakeup),
};
#undef VORNEK_WHY_NAME

bool is_bimodal(const row& r, double why_figures::*field) {
    return std::find(r.bimodal.begin(), r.bimodal.end(), field) != r.bimodal.end();
}

// Names come out in the order of why_names, not in that of r.bimodal, so two rows with the same
// split figures give the same text. The result is empty when no figure is split.
std::string bimodal_names(const row& r) {
    std::string names;
    for (const why_name& n : why_names) {
        if (is_bimodal(r, n.field)) {
            names += (names.empty() ? "" : " ") + std::string(n.name);
        }
    }
    return names;
}

// "11.0" as "11", "2.20us" as "2.2us": a rounded figure shows no digits it does not have.
std::string without_trailing_zeros(std::string text) {
    // Text without a decimal point is returned as it is: the zeros of "100" or "1200" are part of
    // the number and must stay.
    const size_t dot = text.find('.');
    if (dot == std::string::npos) {
        return text;
    }
    // Finds where the digits after the point stop and a unit begins. In "2.20us" that is the "u",
    // so the zero before it can go while the unit is put back at the end.
    size_t end = text.find_first_not_of("0123456789", dot + 1);
    end = end == std::string::npos ? text.size() : end;
    size_t keep = end;
    while (keep > dot + 1 && text[keep - 1] == '0') {
        --keep;
    }
    // When no decimals are left the point goes too: "11.0" becomes "11", not "11.".
    if (keep == dot + 1) {
        keep = dot;
    }
    return text.substr(0, keep) + text.substr(end);
}

// `v` to `digits` significant digits.
double to_digits(double v, int digits) {
    // Zero and negative values have no usable logarithm, so they are passed through unchanged.
    if (v <= 0) {
        return v;
    }
    // The unit is the place value of the last digit kept. For 1234 at two digits it is 100, and
    // the result 1200; for 0.0347 at one digit it is 0.01, and the result 0.03.
    const double unit = std::pow(10.0, std::floor(std::log10(v)) - digits + 1);
    return std::round(v / unit) * unit;
}

// A figure of several runs: the median as the formatter shows it where the runs agree within 5 %;
// else rounded to two significant digits, or one where they spread by 30 % or more, after a '~';
// runs in two groups far apart show their lowest and highest, or "split" where the column has no
// room for both.
std::string with_spread(const row& r, double why_figures::*field, std::string (*shown)(double),
                        size_t width) {
    const double m = r.why.*field;
    const double lo = r.why_lo.*field;
    const double hi = r.why_hi.*field;
    if (is_bimodal(r, field)) {
        // Each end is cut to one digit to save room: 0.012 and 0.31 as percentages give "1%|30%",
        // which just fits six characters. With 0.12 and 0.56 the text is "10%|60%", one too many,
        // and "split" stands in for it; that word fits even the narrowest column that uses it.
        const std::string both = shown(to_digits(lo, 1)) + "|" + shown(to_digits(hi, 1));
        return both.size() <= width ? both : "split";
    }
    const std::string plain = shown(m);
    // No spread is marked for a single run or equal runs (hi <= lo), nor where the median is zero
    // or unmeasured, which also keeps it out of the division below. A text that starts with '<' is
    // already a bound, and a '~' would add nothing.
    if (hi <= lo || m <= 0 || plain[0] == '<') {
        return plain;
    }
    // Half the range from lowest to highest, relative to the median. For a median of 4360 ns with
    // runs from 4000 to 5000 it is about 0.11, so two digits are kept: 4400 ns, shown as "~4.4us".
    const double half = (hi - lo) / 2 / m;
    if (half < 0.05) {
        return plain;
    }
    return "~" + without_trailing_zeros(shown(to_digits(m, half < 0.3 ? 2 : 1)));
}

// The significant digits a figure's runs support: 3 where they agree within 5 %, else 2, or 1
// where they spread by 30 % or more.
int supported_digits(const row& r, double why_figures::*field) {
    // The limits 0.05 and 0.3 are the same as in with_spread() and have to change together with
    // them, or the summary and the table would round one figure differently. A median of zero or
    // less counts as no spread and keeps three digits.
    const double m = r.why.*field;
    const double half = m > 0 ? (r.why_hi.*field - r.why_lo.*field) / 2 / m : 0;
    return half < 0.05 ? 3 : half < 0.3 ? 2 : 1;
}

// ---- Columns that fit the width: the lowest priority ones go first. ----

struct column {
    const char* header;
    // Characters the cell is right-aligned in, without the space before it. A longer cell is not
    // cut; it pushes the rest of its line to the right.
    int width;
    int priority;  // 0 always shown; higher numbers are dropped first
};

// Every label, the group headings' rows included, fits this width.
constexpr int label_width = 26;

// Decides which columns to show from the widths alone, not from the cells. That way the header and
// the rows of a table, printed by separate calls, drop the same columns and stay aligned.
std::vector<bool> fitting(const std::vector<column>& columns, int width) {
    std::vector<bool> shown(columns.size(), true);
    auto total = [&] {
        int t = label_width;
        for (size_t i = 0; i < columns.size(); ++i) {
            t += shown[i] ? columns[i].width + 1 : 0;
        }
        return t;
    };
    // Within one priority the rightmost column goes first, and dropping stops as soon as the line
    // fits. The cost table needs 116 characters in full; at 80, "program" goes (88 left), then
    // "hits" (77 left), and "preempts" may stay. Priorities must lie between 0 and 9, as the loop
    // does not look above 9.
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
    // `cells` needs one entry per column in the same order, hidden columns included, since both
    // lists are read with the same index.
    const std::vector<bool> shown = fitting(columns, width);
    std::string line = label;
    // Pads a short label and cuts one longer than label_width, so the first column starts at the
    // same place on each line.
    line.resize(static_cast<size_t>(label_width), ' ');
    for (size_t i = 0; i < columns.size(); ++i) {
        if (shown[i]) {
            std::string cell = cells[i];
            const size_t w = static_cast<size_t>(columns[i].width);
            // The sizes are unsigned: without the comparison a cell wider than its column would
            // make the difference wrap to a huge count of spaces.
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

// print_why_row() fills its cells in this order, so a column added or moved here has to be added
// or moved there. The label and the priority-0 columns take 75 characters: at 80 nothing else
// fits, while at 100 "traced" and "max wait" stay and the three columns of priority 7 go.
const std::vector<column> why_columns = {
    {"owner", 6, 0},    {"stint", 5, 0},     {"p50", 6, 0},      {"p99", 6, 0},
    {"waited", 6, 0},   {"first", 5, 0},     {"cpu wait", 8, 0}, {"traced", 6, 5},
    {"max wait", 8, 6}, {"futile/hit", 10, 7}, {"futile/wake", 11, 7}, {"all busy", 8, 7},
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
    // Compares with the previous row alone, so rows have to arrive sorted by group, or a heading
    // is printed again. The entry is remembered by address and has to outlive the table.
    if (*last == nullptr || (*last)->group != p.group) {
        std::printf("%s\n", group_name(p.group));
    }
    *last = &p;
}

// The cost and the why table each remember their own last row, so both get their headings even if
// their rows are printed in turns. Nothing resets these pointers: a table is expected to be
// printed once per process.
const program_entry* last_cost_row = nullptr;
const program_entry* last_why_row = nullptr;

// The inherited settings that reach a guard, as read_context found them; a row they reach is
// marked with a '*' in place of its first space.
unsigned inherited_reach = 0;

// Both sides are bit sets, and one common bit is enough. inherited_reach is filled in by
// print_cost_header(), print_csv() and print_json(), so one of these has to run before a label or
// a "reached_by" field is made; until then no row counts as reached.
bool reached(const program_entry& p) {
    return (inherited_reach & p.reached_by) != 0;
}

// The '*' takes precedence over the caller's mark, as there is a single place for both: a reached
// row shows '*' even when it is asked for '>'.
std::string label_of(const program_entry& p, char mark = ' ') {
    return std::string(1, reached(p) ? '*' : mark) + " " + p.guard;
}


// Words wrapped at the width, after `lead` where there is one; continuation lines indented. A
// word longer than a line is broken where it must be.
void print_wrapped(const std::string& text, int width, int indent, const std::string& lead = "") {
    std::string line = lead;
    bool only_lead = true;  // nothing but the lead on the line yet: no break before the first word
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string word = text.substr(at, end - at);
        // The 1 is the space that would join the word to the line. When even that does not fit,
        // the line is printed and the word opens the next one after the indent.
        if (!line.empty() && !only_lead &&
            static_cast<int>(line.size() + 1 + word.size()) > width) {
            std::printf("%s\n", line.c_str());
            line = std::string(static_cast<size_t>(indent), ' ') + word;
        } else {
            line += (line.empty() ? "" : " ") + word;
        }
        only_lead = false;
        // Handles a word that is longer than a whole line. Each pass prints `width` characters and
        // puts `indent` spaces before the rest, so the indent must be smaller than the width or
        // the line would not get shorter and the loop would not end.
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

// `text` in a row, after its label, wrapped under the label's end.
void print_in_row(std::string label, const std::string& text, int width) {
    // The label is padded to label_width and print_wrapped() adds one space before the first word,
    // so the text starts at label_width + 1, the same column its continuation lines are indented
    // to.
    label.resize(static_cast<size_t>(label_width), ' ');
    print_wrapped(text, width, label_width + 1, label);
}

// A failure shown in its row, wrapped, never cut.
void print_failed(const program_entry& p, const std::string& error, int width) {
    print_in_row(label_of(p), "failed: " + error, width);
}

// One line of settings under a title, when there are any.
void print_settings(const char* title, const std::vector<std::string>& settings, int width) {
    // With no settings the title is left out as well, so callers can pass an empty list without a
    // check.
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
std::string reasons(const row& r, const settings& s) {
    // The order of the tests below is the order of importance: findings are collected as they
    // apply, and the first three are kept at the end. A new reason placed early can push a later
    // one out of the summary.
    const program_entry& p = *r.program;
    const why_figures& w = r.why;
    std::vector<std::string> said;
    if (owner_applies(r, s.threads)) {
        const int digits = supported_digits(r, &why_figures::owner_changes_per_hit);
        if (is_bimodal(r, &why_figures::owner_changes_per_hit)) {
            // The highest rate of change gives the smallest "1 in N", so why_hi comes first. Rates
            // of 0.5 and 0.01 read "1 in 2.0 hits in some and 1 in 100 in others".
            said.push_back("its runs fell into two groups: the counter changed owner at " +
                           one_in(to_digits(r.why_hi.owner_changes_per_hit, 2)) +
                           " hits in some and " +
                           one_in(to_digits(r.why_lo.owner_changes_per_hit, 2)) + " in others");
        } else if (w.owner_changes_per_hit > 0) {
            // The rounding is done on N, the number the reader sees, and not on the rate. A rate
            // of 0.037 is 1 in 27.03; at one supported digit that becomes 30, which one_in()
            // writes as "1 in 30.0" and which ends as "about 1 in 30".
            const double n = 1 / w.owner_changes_per_hit;
            said.push_back("the counter changed owner at " +
                           (digits < 3 ? "about " + without_trailing_zeros(
                                                        one_in(1 / to_digits(n, digits)))
                                       : one_in(w.owner_changes_per_hit)) +
                           " hits");
        } else {
            said.push_back("the counter never changed owner");
        }
    }
    if (r.traced && w.futile_wakeups_per_hit >= 0.01) {
        said.push_back(short_number(w.futile_wakeups_per_hit) + " futile wake-ups per hit");
    }
    const double cpu = r.user_s + r.sys_s;
    const bool timed = r.timed || r.over_cap;
    if (r.over_cap) {
        // A capped row has no wall time to compare, so it tells what was used until the stop. The
        // kernel share is left out below few_cpu_s, which also avoids dividing by zero CPU time.
        said.push_back("until the cap it used " + short_number(cpu) + " CPU s" +
                       (cpu >= few_cpu_s ? ", " + percent(r.sys_s / cpu) + " in the kernel" : "") +
                       ", with " + format("%.0f", r.vcsw) + " sleeps and " +
                       format("%.0f", r.ivcsw) + " preemptions");
    } else if (timed && cpu >= few_cpu_s && r.sys_s / cpu >= 0.2) {
        // From a fifth of the CPU time in the kernel on, the kernel share is the reason given, and
        // the sleeps per 1000 hits go with it.
        said.push_back(percent(r.sys_s / cpu) + " of its CPU time in the kernel" +
                       (r.timed ? ", " + per_1k_hits(r.vcsw, r.hits) + " sleeps per 1000 hits"
                                : ""));
    } else if (timed && cpu >= few_cpu_s && p.timed_entry &&
               cpu / (r.timed ? r.wall_s : r.cap_s) >= 1.5) {
        // Reached when less than a fifth of the CPU time was in the kernel. A ratio of 1.5 means
        // at least one and a half CPUs were kept busy on average: 6 CPU s in 2 s of wall time is a
        // ratio of 3.
        said.push_back(short_number(cpu) + " CPU s in " +
                       short_number(r.timed ? r.wall_s : r.cap_s) + " s of wall time, " +
                       percent(r.user_s / cpu) + " of it in user space");
    }
    if (r.traced && w.cpu_wait_share >= 0.05) {
        said.push_back("its workers waited for a CPU " + percent(w.cpu_wait_share) +
                       " of the time");
    }
    if (r.traced && w.waited_share >= 0.005 && w.wait_samples >= few_samples_p99) {
        // The sentence quotes the 99th percentile, so it asks for few_samples_p99 steps although
        // the share alone would need fewer. When the probe bent the waits, both owner shares are
        // given so that the reader can see by how much.
        said.push_back(percent(w.waited_share) + " of entries waited over 1 us" +
                       (w.waits_bent ? " (bent: the timed steps took the counter at " +
                                           percent(w.sampled_owner_share) + " against " +
                                           percent(w.owner_changes_per_hit) + " of all steps; "
                                     : " (") +
                       "p99 " +
                       (is_bimodal(r, &why_figures::wait_p99_ns)
                            ? duration_ns(r.why_lo.wait_p99_ns) + " in some runs, " +
                                  duration_ns(r.why_hi.wait_p99_ns) + " in others"
                            : duration_ns(w.wait_p99_ns)) +
                       ")");
    }
    // A stopped trace is left out because its end was set by the cap and not by the workers. A
    // negative first_done means there is no such figure.
    if (r.traced && !w.stopped && w.first_done >= 0 && w.first_done <= 0.8) {
        said.push_back("its first worker was done at " + percent(w.first_done) + " of the run");
    }
    if (!p.timed_entry) {
        // Put in front of everything collected so far, so the cut to three reasons below cannot
        // remove it.
        said.insert(said.begin(), "no shared write per hit");
    }
    std::string text;
    for (size_t i = 0; i < said.size() && i < 3; ++i) {
        text += (i == 0 ? "" : "; ") + said[i];
    }
    return text;
}

std::string range_of(const row& r) {
    return format("%.3f", r.wall_min_s) + "-" + format("%.3f", r.wall_max_s) + " s";
}

// Gives a multiple of the floor where there is one, else the time. For a capped row both numbers
// are lower limits and are worded with "over". A row that was only traced gives "", and verdict()
// then leaves the cost out.
std::string cost_of(const row& r) {
    if (r.over_cap) {
        return "over the cap of " + short_number(r.cap_s) + " s" +
               (r.x_floor > 0 ? " (over " + short_number(r.x_floor) + "x the floor)" : "");
    }
    if (r.timed && r.x_floor > 0) {
        return short_number(r.x_floor) + "x the floor";
    }
    if (r.timed) {
        return format("%.3f s", r.wall_s);
    }
    return "";
}

std::string verdict(const std::string& title, const row& r, const settings& s,
                    const std::string& tied) {
    std::string text = title + ": " + r.program->guard;
    const std::string cost = cost_of(r);
    const std::string why = reasons(r, s);
    if (!cost.empty()) {
        text += ", " + cost;
    }
    if (!tied.empty()) {
        text += " (its runs overlap those of " + tied + ": the order is not established)";
    }
    if (!why.empty()) {
        text += "; " + why;
    }
    // The traced run's progress is told as a share of all hits, so r.hits has to be above zero for
    // the division.
    if (r.over_cap && r.traced && r.why.stopped && r.hits > 0) {
        text += "; it had drawn " + percent(static_cast<double>(r.why.hits_done) / r.hits) +
                " of the hits when the traced run was stopped";
    }
    return text + ".";
}

// The timed rows other than the floors, cheapest first, in groups whose runs overlap: a row
// joins the group before it when its fastest run is no faster than that group's slowest one.
std::vector<std::vector<const row*>> overlapping(const std::vector<row>& rows) {
    // The groups hold pointers into `rows`, so they are valid only while that vector lives and is
    // not resized.
    std::vector<const row*> ranked;
    for (const row& r : rows) {
        if (r.timed && r.program->group != row_group::floor) {
            ranked.push_back(&r);
        }
    }
    std::sort(ranked.begin(), ranked.end(),
              [](const row* a, const row* b) { return a->wall_s < b->wall_s; });
    std::vector<std::vector<const row*>> groups;
    // The slowest run of the group so far. Overlap is passed along a chain: with runs of 1.0-1.2,
    // 1.1-1.4 and 1.3-1.5 s all three rows form one group, though the first and the last do not
    // meet. Equal ends count as overlapping.
    double reach = -1;
    for (const row* r : ranked) {
        if (groups.empty() || r->wall_min_s > reach) {
            groups.emplace_back();
            reach = -1;
        }
        groups.back().push_back(r);
        reach = std::max(reach, r->wall_max_s);
    }
    return groups;
}

// The other rows whose runs overlap this one's, by name, or "".
std::string tied_with(const row& r, const std::vector<row>& rows, int runs) {
    // A single run has no range that could overlap another, and callers pass 0 when nothing was
    // timed.
    if (runs < 2) {
        return "";
    }
    std::string names;
    for (const row& o : rows) {
        // The row itself is recognised by its address, so `r` must be an element of `rows` and not
        // a copy. Unlike in overlapping(), the rows are compared pair by pair, without chains: two
        // ranges that do not meet are not named as tied even if a third one links them.
        if (&o != &r && o.timed && o.program->group != row_group::floor &&
            o.wall_min_s <= r.wall_max_s && r.wall_min_s <= o.wall_max_s) {
            names += std::string(names.empty() ? "" : " / ") + o.program->guard;
        }
    }
    return names;
}

// Other work on the CPUs, as the header and the summary say it.
std::string other_work(double share) {
    // A negative share means it was not measured. A measured zero reads "<1%" here, where
    // percent() alone would say "0%".
    return share < 0 ? "unknown" : share < 0.005 ? "<1%" : percent(share);
}

// A machine busy with other work, and every group of rows whose runs overlap: their order could
// flip.
std::vector<std::string> noise_warnings(const std::vector<row>& rows, int runs, const context& c) {
    std::vector<std::string> warnings;
    if (c.other_during >= busy_share || c.other_before >= busy_share) {
        warnings.push_back("warning: other work kept these CPUs " + other_work(c.other_during) +
                           " busy during the runs (" + other_work(c.other_before) +
                           " just before): the figures carry its noise, and a quiet machine "
                           "may not give them back");
    }
    // Zero runs means the rows were only traced: there is no order of wall times to doubt, and at
    // most the warning about other work is returned.
    if (runs < 1) {
        return warnings;
    }
    if (runs == 1) {
        warnings.push_back(
            "with one run per row the order of the rows is not established (--runs 3 or more "
            "shows the spread)");
        return warnings;
    }
    for (const auto& group : overlapping(rows)) {
        if (group.size() < 2) {
            continue;
        }
        std::string text = "warning: the runs of ";
        for (size_t i = 0; i < group.size(); ++i) {
            text += std::string(i == 0 ? "" : i + 1 == group.size() ? " and " : ", ") +
                    group[i]->program->guard + " (" + range_of(*group[i]) + ")";
        }
        warnings.push_back(text + " overlap: their order may flip");
    }
    // The busy warning, if present, already accounts for one entry. The hint is added only when
    // there are more than that, which means at least one overlap was reported.
    if (warnings.size() > (c.other_during >= busy_share || c.other_before >= busy_share ? 1 : 0)) {
        warnings.push_back("(a busy machine, or too few runs: try --runs 10)");
    }
    return warnings;
}

// `r` points into the rows being ranked. verdicts() takes the title apart at its first space, so
// it has to begin with a single word such as "cheapest", followed by the set it applies to.
struct ranked_row {
    std::string title;
    const row* r;
};

// The cheapest and dearest of a set of rows. A row over the cap is the dearest when every row
// that finished was faster than its cap; a row that failed or passed its cap is never passed
// over in silence: the title then says "that finished".
void rank(const std::vector<row>& rows, const settings& s, bool (*in)(const program_entry&),
          const std::string& what, std::vector<ranked_row>* ranked) {
    const row* cheapest = nullptr;
    const row* dearest = nullptr;
    const row* capped = nullptr;
    bool missing = false;
    for (const row& r : rows) {
        if (!in(*r.program)) {
            continue;
        }
        if (r.timed) {
            // The comparisons are strict, so of two rows with the same median time the earlier one
            // in `rows` is kept.
            cheapest = cheapest == nullptr || r.wall_s < cheapest->wall_s ? &r : cheapest;
            dearest = dearest == nullptr || r.wall_s > dearest->wall_s ? &r : dearest;
        } else if (r.over_cap) {
            // Of several capped rows the one with the lowest cap is kept. If the slowest finished
            // run stays below that cap, it stays below the others' caps too.
            capped = capped == nullptr || r.cap_s < capped->cap_s ? &r : capped;
        } else {
            // A row that was neither timed nor capped counts as missing only if timing was asked
            // for; in a run that only traces, an absent wall time is expected.
            missing = missing || s.timed;
        }
    }
    const std::string finished = missing || capped != nullptr ? " that finished" : "";
    if (cheapest != nullptr) {
        ranked->push_back({"cheapest " + what + finished, cheapest});
    }
    // A capped row is known to have taken longer than its cap and nothing more. If the dearest
    // finished row needed at most 3 s and the cap was 5 s, the capped row is the dearest; with a
    // cap of 2 s the order is open, and the finished row is named instead.
    if (capped != nullptr && (dearest == nullptr || dearest->wall_max_s < capped->cap_s)) {
        ranked->push_back({"dearest " + what, capped});
    } else if (dearest != nullptr && dearest != cheapest) {
        // When a single row finished it is both the cheapest and the dearest, and it is listed
        // once, as the cheapest.
        ranked->push_back({"dearest " + what + finished, dearest});
    }
}

// Passed to rank() to choose its rows. Floors are left out here just as they are in overlapping()
// and tied_with().
bool any_guard(const program_entry& p) {
    return p.group != row_group::floor;
}
bool suite_program(const program_entry& p) {
    return p.group == row_group::program;
}

// The lines come in a fixed order: capped rows, failed rows, then the rankings. print_summary()
// and print_json() both use them, so the two outputs tell the same.
std::vector<std::string> verdicts(const std::vector<row>& rows, const settings& s) {
    std::vector<std::string> lines;
    for (const row& r : rows) {
        // A row with both its runs capped gets one line for the two, and the seconds given are
        // then the timed run's cap.
        if (r.over_cap || r.trace_over_cap) {
            const std::string what =
                r.over_cap ? "its timed run" + std::string(r.trace_over_cap ? " and its traced run" : "")
                           : "its traced run";
            lines.push_back("over the cap: " + std::string(r.program->guard) + ", " + what +
                            " stopped at " + short_number(r.over_cap ? r.cap_s : r.trace_cap_s) +
                            " s" + (r.cap_is_timeout ? " (--timeout)" : "") +
                            ": a guard past its cliff is a result, not a failure.");
        }
    }
    for (const row& r : rows) {
        // One line per failed row: the timed run's error comes first, and the traced run's is used
        // when there is no other. fields_with() keeps both.
        if (!r.error.empty() || !r.trace_error.empty()) {
            lines.push_back("failed: " + std::string(r.program->guard) + ": " +
                            (r.error.empty() ? r.trace_error : r.error) + ".");
        }
    }
    std::vector<ranked_row> ranked;
    rank(rows, s, any_guard, "of all guards", &ranked);
    rank(rows, s, suite_program, "of the suite's programs", &ranked);
    // A row that heads two rankings is told once, under both titles.
    for (size_t i = 0; i < ranked.size(); ++i) {
        std::string title = ranked[i].title;
        bool told = false;
        for (size_t k = 0; k < ranked.size(); ++k) {
            const std::string& a = ranked[i].title;
            const std::string& b = ranked[k].title;
            // Two titles are joined when they are about the same row and begin with the same word,
            // so "cheapest" is not merged with "dearest".
            if (ranked[k].r == ranked[i].r && k != i &&
                a.substr(0, a.find(' ')) == b.substr(0, b.find(' '))) {
                // A match at a lower index means the row was already reported under the joined
                // title. A match at a higher index is added to this one without its first word:
                // "cheapest of all guards and of the suite's programs".
                told = told || k < i;
                title += k > i ? " and " + ranked[k].title.substr(ranked[k].title.find(' ') + 1)
                               : "";
            }
        }
        if (!told) {
            const int runs = s.timed ? s.runs : 0;
            lines.push_back(verdict(title, *ranked[i].r, s, tied_with(*ranked[i].r, rows, runs)));
        }
    }
    return lines;
}

// ---- CSV and JSON: every figure, unrounded; what does not apply is empty or null. ----

std::string csv_field(const std::string& text) {
    // Plain text is passed on as it is. Text with a comma, a quote or a line break is put in
    // quotes with its inner quotes doubled, so a"b becomes "a""b".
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
    // A sequence that the end of the text cuts short is refused here, before the loop would read
    // past it.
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
            // One less than the length, because the loop's own ++i steps over the last byte.
            i += n - 1;
        } else {
            // Replaces a single byte and goes on with the next, so a refused sequence may leave
            // several replacement characters.
            out += "\\ufffd";
        }
    }
    return out + "\"";
}

// Kept apart from group_name(): these keys are data for programs that read the output, and
// rewording a heading in the tables does not change them.
const char* group_key(row_group g) {
    switch (g) {
        case row_group::floor: return "floor";
        case row_group::program: return "program";
        case row_group::alternative: return "alternative";
    }
    return "";
}

// One column of the CSV and one key of a JSON row. The value is already formatted text, and the
// empty string is what becomes an empty cell or a null.
struct field {
    const char* name;
    std::string value;  // "" when it does not apply
};

// Negative values stand for "not measured" and give an empty value even when `applies` is true, so
// callers need not test for both. A measured zero is kept as a figure.
std::string figure(double v, bool applies, const char* f = "%.6g") {
    return applies && v >= 0 ? format(f, v) : "";
}

std::vector<field> fields_with(const row& r, const why_figures& w, const settings& s,
                               const context& c) {
    // The traced figures come in as `w` instead of being read from `r`, so that fields_of() can
    // build the same list from the median, the lowest and the highest set.
    const program_entry& p = *r.program;
    const bool t = r.timed;
    const bool per_hit = t && r.hits > 0;
    const bool x = r.traced;
    std::string error = r.error;
    if (!r.trace_error.empty()) {
        error += (error.empty() ? "" : "; ") + r.trace_error;
    }
    const bool capped = r.over_cap;
    const bool used = t || capped;  // CPU time and switches: a capped run's until the cap
    std::string inherited, reaching;
    for (const std::string& e : c.inherited) {
        inherited += (inherited.empty() ? "" : " ") + e;
    }
    if (reached(p)) {
        reaching = inherited;
    }
    // The first that holds wins: a failure hides a passed cap, and a passed cap hides a finished
    // run. Nothing of the three gives "".
    auto status = [](bool done, bool over, const std::string& failed) -> std::string {
        return !failed.empty() ? "failed" : over ? "over_cap" : done ? "exact" : "";
    };
    const bool waits = x && w.wait_samples >= few_samples;
    const bool p99 = x && w.wait_samples >= few_samples_p99;
    // This order is the column order of the CSV, and the names are used elsewhere by text: in
    // why_names, numeric() and print_json(). The per-hit divisions use at least 1 as divisor
    // because they are computed before figure() can see that they do not apply.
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
        {"inherited", inherited},
        {"other_busy_before", figure(c.other_before, c.other_before >= 0, "%.4f")},
        {"other_busy_during", figure(c.other_during, c.other_during >= 0, "%.4f")},
        {"reached_by", reaching},
        {"runs", std::to_string(!s.timed ? 0
                                : r.timed_runs.empty() ? static_cast<size_t>(s.runs)
                                                       : r.timed_runs.size())},
        {"hits", t || x ? std::to_string(r.hits) : ""},
        {"status", s.timed ? status(t, capped, r.error) : ""},
        {"cap_s", figure(r.cap_s, capped, "%.3f")},
        {"wall_s", figure(r.wall_s, t, "%.6f")},
        {"wall_min_s", figure(r.wall_min_s, t, "%.6f")},
        {"wall_max_s", figure(r.wall_max_s, t, "%.6f")},
        {"wall_iqr_s", figure(r.wall_spread_s, t, "%.6f")},
        {"user_s", figure(r.user_s, used, "%.6f")},
        {"sys_s", figure(r.sys_s, used, "%.6f")},
        {"vcsw_per_hit", figure(r.vcsw / std::max(r.hits, 1), per_hit)},
        {"ivcsw_per_hit", figure(r.ivcsw / std::max(r.hits, 1), per_hit)},
        {"x_floor", figure(r.x_floor, t && r.x_floor > 0, "%.4f")},
        {"traced_status", s.traced ? status(x && !w.stopped, r.trace_over_cap, r.trace_error)
                                   : ""},
        {"traced_cap_s", figure(r.trace_cap_s, r.trace_over_cap, "%.3f")},
        {"traced_hits_done", figure(static_cast<double>(w.hits_done), x && w.stopped, "%.0f")},
        {"traced_wall_s", figure(w.traced_wall_s, x, "%.6f")},
        {"owner_changes_per_hit", figure(w.owner_changes_per_hit, x)},
        {"hits_per_stint", figure(w.hits_per_stint, x)},
        {"wait_samples", figure(static_cast<double>(w.wait_samples), x && w.wait_samples > 0,
                                "%.0f")},
        {"wait_p50_ns", figure(w.wait_p50_ns, waits, "%.0f")},
        {"wait_p99_ns", figure(w.wait_p99_ns, p99, "%.0f")},
        {"wait_max_ns", figure(w.wait_max_ns, waits, "%.0f")},
        {"waited_share", figure(w.waited_share, waits)},
        {"sampled_owner_share", figure(w.sampled_owner_share, x)},
        {"waits_bent", x && w.sampled_owner_share >= 0 ? (w.waits_bent ? "1" : "0") : ""},
        {"first_done", figure(w.first_done, x, "%.4f")},
        {"last_done", figure(w.last_done, x, "%.4f")},
        {"full_concurrency_share", figure(w.full_concurrency_share, x, "%.4f")},
        {"cpu_wait_share", figure(w.cpu_wait_share, x, "%.4f")},
        {"queue_share_of_cpu_demand", figure(w.queue_share_of_cpu_demand, x, "%.4f")},
        {"futile_wakeups_per_hit", figure(w.futile_wakeups_per_hit, x)},
        {"futile_wakeups_per_wakeup", figure(w.futile_wakeups_per_wakeup, x)},
        {"traced_runs", s.traced ? std::to_string(r.why_runs.size()) : ""},
        {"bimodal", bimodal_names(r)},
        {"error", error},
    };
}

// Every figure of the traced runs as their median, then their lowest and highest.
std::vector<field> fields_of(const row& r, const settings& s, const context& c) {
    // The three lists are built by the same function, so index i is the same field in each, and
    // the _min and _max values can be taken by position.
    std::vector<field> fields = fields_with(r, r.why, s, c);
    const std::vector<field> lo = fields_with(r, r.why_lo, s, c);
    const std::vector<field> hi = fields_with(r, r.why_hi, s, c);
    std::vector<field> all;
    for (size_t i = 0; i < fields.size(); ++i) {
        all.push_back(fields[i]);
        for (const why_name& n : why_names) {
            // One side is made a std::string so that the texts are compared; two char pointers
            // would compare addresses.
            if (fields[i].name == std::string(n.name)) {
                all.push_back({n.min_name, lo[i].value});
                all.push_back({n.max_name, hi[i].value});
            }
        }
    }
    return all;
}

// The fields that are numbers in JSON.
bool numeric(const std::string& name) {
    // Names not listed here count as numbers, the _min and _max ones included. A new text field
    // has to be added to this list, or print_json() would write it without quotes.
    return name != "row" && name != "program" && name != "setting" && name != "guard" &&
           name != "group" && name != "cpu" && name != "error" && name != "inherited" &&
           name != "reached_by" && name != "status" && name != "traced_status" &&
           name != "bimodal";
}

std::string json_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "" : ", ") + json_string(items[i]);
    }
    return out + "]";
}

}  // namespace

// An explicit COLUMNS goes before the terminal's own size. Either is held between 80 and 1000, and
// 80 is used when standard output is not a terminal, as in a pipe.
int terminal_width() {
    const char* columns = std::getenv("COLUMNS");
    if (columns != nullptr) {
        // atoi gives 0 for text that does not start with a number, and such a COLUMNS is then
        // ignored.
        const int n = std::atoi(columns);
        if (n > 0) {
            return std::max(80, std::min(1000, n));
        }
    }
    // The narrowest layout takes 80 columns: a narrower terminal wraps it.
    winsize ws{};
    // The size query can succeed and still report 0 columns, so the value is tested as well.
    if (isatty(1) != 0 && ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return std::max(80, std::min(1000, static_cast<int>(ws.ws_col)));
    }
    return 80;
}

void print_cost_header(const settings& s, const context& c, int width) {
    // Has to be set before the first row label is made, for the why table too, since
    // print_why_header() does not set it.
    inherited_reach = c.reaches;
    std::string runs = s.timed ? std::to_string(s.runs) + (s.runs == 1 ? " run" : " runs") +
                                     " each"
                               : "traced runs only";
    print_wrapped(grouped(s.samples) + " points, " + std::to_string(s.threads) +
                      (s.threads == 1 ? " thread, " : " threads, ") + runs + "; " +
                      std::to_string(c.cpus) + (c.cpus == 1 ? " CPU, " : " CPUs, ") + c.cpu,
                  width, 2);
    print_settings("removed from the programs' environment:", c.removed, width);
    print_settings(c.reaches != 0 ? "inherited, reaching the guards of the rows marked *:"
                                  : "inherited:",
                   c.inherited, width);
    if (c.other_before >= 0) {
        print_wrapped("other work kept these CPUs " + other_work(c.other_before) +
                          " busy just before the runs",
                      width, 2);
    }
    // Without timed runs there is no cost table, and its header is left out with it.
    if (s.timed) {
        std::printf("\n");
        print_cells("cost", cost_columns, headers(cost_columns), width);
    }
}

void print_cost_row(const row& r, int width) {
    const program_entry& p = *r.program;
    // Comes before the test for an error, so a failed row also stands under its group's heading.
    heading_for(p, &last_cost_row);
    if (!r.error.empty()) {
        print_failed(p, r.error, width);
        return;
    }
    const double cpu = r.user_s + r.sys_s;
    // Shows "-" where there is too little CPU time for a split to mean anything, which also keeps
    // a zero out of the division.
    const std::string sys = cpu >= few_cpu_s ? percent(r.sys_s / cpu) : "-";
    if (r.over_cap) {
        // No wall time: only that it passed the cap, and what it used until then.
        print_cells(label_of(p), cost_columns,
                    {p.row, grouped(r.hits), ">" + short_number(r.cap_s), "cap",
                     r.x_floor > 0 ? ">" + short_number(r.x_floor) : "-", format("%.2f", cpu),
                     sys, "-", "-"},
                    width);
        return;
    }
    // The spread as a share of the median wall time, or 0 where there is no wall time to divide
    // by. Its cell shows "-" instead when the slowest and the fastest run are equal, as with a
    // single run.
    const double spread = r.wall_s > 0 ? r.wall_spread_s / r.wall_s : 0;
    print_cells(label_of(p), cost_columns,
                {p.row, grouped(r.hits), format("%.3f", r.wall_s),
                 r.wall_max_s > r.wall_min_s ? percent(spread) : "-",
                 r.x_floor > 0 ? short_number(r.x_floor) : "-", format("%.2f", cpu), sys,
                 per_1k_hits(r.vcsw, r.hits), per_1k_hits(r.ivcsw, r.hits)},
                width);
}

void print_why_header(int width) {
    std::printf("\n");
    print_cells("why (traced)", why_columns, headers(why_columns), width);
}

void print_why_row(const row& r, int width, int threads) {
    const program_entry& p = *r.program;
    heading_for(p, &last_why_row);
    if (!r.trace_error.empty()) {
        print_failed(p, r.trace_error, width);
        return;
    }
    // A capped trace that still gave figures goes on to the normal row and gets the '>' mark. This
    // branch is for one without any: it has a sentence in place of cells.
    if (r.trace_over_cap && !r.traced) {
        print_in_row(label_of(p),
                     "over the cap of " + short_number(r.trace_cap_s) + " s; " +
                         (r.trace_note.empty() ? "nothing measured before it"
                                               : "its trace until then " + r.trace_note),
                     width);
        return;
    }
    const why_figures& w = r.why;
    // owner_applies() asks for two workers or more. With one worker the owner cells of an
    // exclusive guard are filled all the same, whatever the number of hits, while reasons() says
    // nothing about them.
    const bool owner = owner_applies(r, threads) || (r.traced && p.exclusive && threads < 2);
    // Both arguments are evaluated before the choice, so cell() also runs for figures that do not
    // apply and its text is then thrown away. with_spread() has to accept unmeasured, negative
    // values for that reason.
    auto or_dash = [](bool applies, const std::string& text) { return applies ? text : "-"; };
    auto cell = [&](double why_figures::*field, std::string (*shown)(double), size_t room) {
        return with_spread(r, field, shown, room);
    };
    // One entry for each of why_columns, in that order. The numbers passed to cell() are the
    // column widths, except for "waited": its column has 6, but 5 are given so that the '!' still
    // fits.
    print_cells(label_of(p, w.stopped ? '>' : ' '), why_columns,
                {or_dash(owner && w.owner_changes_per_hit >= 0,
                         cell(&why_figures::owner_changes_per_hit, percent, 6)),
                 or_dash(owner && w.hits_per_stint >= 0,
                         cell(&why_figures::hits_per_stint, short_number, 5)),
                 or_dash(w.wait_p50_ns >= 0 && w.wait_samples >= few_samples,
                         cell(&why_figures::wait_p50_ns, duration_ns, 6)),
                 or_dash(w.wait_p99_ns >= 0 && w.wait_samples >= few_samples_p99,
                         cell(&why_figures::wait_p99_ns, duration_ns, 6)),
                 or_dash(w.waited_share >= 0 && w.wait_samples >= few_samples,
                         cell(&why_figures::waited_share, percent, 5) + (w.waits_bent ? "!" : "")),
                 or_dash(!w.stopped, cell(&why_figures::first_done, percent, 5)),
                 or_dash(w.cpu_wait_share >= 0, cell(&why_figures::cpu_wait_share, percent, 8)),
                 or_dash(r.timed && r.wall_s > 0 && w.traced_wall_s > 0,
                         short_number(w.traced_wall_s / r.wall_s) + "x"),
                 or_dash(w.wait_max_ns >= 0 && w.wait_samples >= few_samples,
                         cell(&why_figures::wait_max_ns, duration_ns, 8)),
                 or_dash(w.futile_wakeups_per_hit >= 0,
                         cell(&why_figures::futile_wakeups_per_hit, short_number, 10)),
                 or_dash(w.futile_wakeups_per_wakeup >= 0,
                         cell(&why_figures::futile_wakeups_per_wakeup, percent, 11)),
                 or_dash(!w.stopped, cell(&why_figures::full_concurrency_share, percent, 8))},
                width);
}

// What the marks and dashes of the tables stand for, where this run has any.
std::vector<std::string> notes(const std::vector<row>& rows, const settings& s) {
    // A note is added only when some row calls for it, so a plain run prints no legend. The flags
    // are collected over all rows first, and a mark is explained once however many rows carry it.
    std::vector<std::string> said;
    bool stopped = false, few = false, capped = false;
    for (const row& r : rows) {
        stopped = stopped || (r.traced && r.why.stopped);
        capped = capped || r.over_cap;
        // Tests the higher limit, the one for the 99th percentile, because falling below it
        // already puts a dash in one column; the note then names both limits.
        few = few || (r.traced && r.program->timed_entry && r.why.wait_samples < few_samples_p99);
    }
    if (capped) {
        said.push_back(">N in wall s: stopped at its cap of N s (cap in the spread column); cpu s "
                       "and sys are what it used until then.");
    }
    if (stopped) {
        said.push_back("> before a row of the why table: its traced run was stopped at the cap; "
                       "the figures are of the hits done until then.");
    }
    bool spread = false, split = false, bent = false;
    for (const row& r : rows) {
        // Asks for the same number of samples as the "waited" cell does, so a '!' that the table
        // replaced by a dash is not explained.
        bent = bent || (r.traced && r.why.waits_bent && r.why.wait_samples >= few_samples);
        split = split || !r.bimodal.empty();
        spread = spread || r.why_runs.size() > 1;
    }
    if (spread) {
        said.push_back("why figures: the median of " + std::to_string(s.runs) +
                       " traced runs; ~ where the runs spread by 5% or more, rounded to the digits "
                       "the spread allows (their range is in the CSV and JSON).");
    }
    if (bent) {
        said.push_back("! after waited: the timed steps took the counter from another worker more "
                       "often than all steps did, beyond the spread of chance: the probe bends "
                       "that row's waits (see the summary).");
    }
    if (split) {
        said.push_back("a|b: the traced runs fell into two groups far apart, from a to b; "
                       "\"split\" where the column has no room for both.");
    }
    if (few && s.traced) {
        said.push_back("- for p50, waited and max wait: fewer than " + std::to_string(few_samples) +
                       " timed hit steps; for p99: fewer than " +
                       std::to_string(few_samples_p99) + ".");
    }
    return said;
}

void print_summary(const std::vector<row>& rows, const settings& s, const context& c) {
    const int width = terminal_width();
    // The three lists are made before anything is printed, because the blank lines between the
    // parts depend on which of them are empty.
    const std::vector<std::string> marks = notes(rows, s);
    const std::vector<std::string> lines = verdicts(rows, s);
    const std::vector<std::string> warnings = noise_warnings(rows, s.timed ? s.runs : 0, c);
    if (!marks.empty()) {
        std::printf("\n");
    }
    for (const std::string& line : marks) {
        print_wrapped(line, width, 2);
    }
    if (!lines.empty() || !warnings.empty()) {
        std::printf("\n");
    }
    for (const std::string& line : lines) {
        print_wrapped(line, width, 2);
    }
    if (c.other_during >= 0) {
        print_wrapped("other work kept these CPUs " + other_work(c.other_during) +
                          " busy during the runs.",
                      width, 2);
    }
    for (const std::string& line : warnings) {
        print_wrapped(line, width, 2);
    }
}

void print_csv(const std::vector<row>& rows, const settings& s, const context& c) {
    inherited_reach = c.reaches;
    bool first = true;
    for (const row& r : rows) {
        const std::vector<field> fields = fields_of(r, s, c);
        // The header is taken from the first row's fields, which works because fields_of() gives
        // the same names in the same order for any row. With no rows nothing is printed, not even
        // a header.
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
    inherited_reach = c.reaches;
    // Writes a bare null for a share that was not measured, since "-1" would read as a figure.
    auto share = [](double v) { return v >= 0 ? format("%.4f", v) : std::string("null"); };
    // The strings made in these arguments last until the whole printf call is done, so the c_str()
    // pointers stay valid while it runs.
    std::printf("{\n  \"points\": %d,\n  \"threads\": %d,\n  \"runs\": %d,\n  \"cpus\": %d,\n"
                "  \"cpu\": %s,\n  \"removed\": %s,\n  \"inherited\": %s,\n"
                "  \"other_busy_before\": %s,\n  \"other_busy_during\": %s,\n  \"rows\": [\n",
                s.samples, s.threads, s.timed ? s.runs : 0, c.cpus, json_string(c.cpu).c_str(),
                json_list(c.removed).c_str(), json_list(c.inherited).c_str(),
                share(c.other_before).c_str(), share(c.other_during).c_str());
    for (size_t i = 0; i < rows.size(); ++i) {
        std::string line = "    {";
        const std::vector<field> fields = fields_of(rows[i], s, c);
        for (size_t k = 0; k < fields.size(); ++k) {
            const field& f = fields[k];
            // Figures are already formatted and go in as they are. Text goes through
            // json_string(), which adds the quotes and the escapes.
            std::string value = f.value.empty() ? (numeric(f.name) ? "null" : "\"\"")
                                                : (numeric(f.name) ? f.value
                                                                   : json_string(f.value));
            const std::string n = f.name;
            // For these text fields an empty value means there is nothing to report, so it becomes
            // null; the other text fields keep "". Numbers were given their null above.
            if (n == "setting" || n == "error" || n == "reached_by" || n == "status" ||
                n == "traced_status" || n == "bimodal") {
                value = f.value.empty() ? "null" : json_string(f.value);
            }
            line += std::string(k == 0 ? "" : ", ") + "\"" + f.name + "\": " + value;
        }
        // JSON allows no comma after the last element, so the last row is written without one.
        std::printf("%s}%s\n", line.c_str(), i + 1 == rows.size() ? "" : ",");
    }
    // The same sentences as under the terminal's tables, but as whole strings: the wrapping is
    // done by print_summary() and does not reach here.
    std::printf("  ],\n  \"summary\": %s,\n  \"warnings\": %s\n}\n",
                json_list(verdicts(rows, s)).c_str(),
                json_list(noise_warnings(rows, s.timed ? s.runs : 0, c)).c_str());
}
