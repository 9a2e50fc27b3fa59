// The cost table and the "why" table, laid out for the terminal's width: the columns of lowest
// priority go first where the width is short. Each row is printed as it finishes; a group's
// heading goes before its first row.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vornek/explain/explain.hpp"
#include "vornek/own/own.hpp"
#include "vornek/run/run.hpp"
#include "vornek/show/show.hpp"

// Prints a run's results to standard output as up to four tables: cost, why, where the time goes,
// and each take's interval. A table's header function goes first, then its row function once per
// result, given the row printed before so that a group's heading comes out once. Each row becomes
// either a list of cells, sent through print_cells, or a message wrapped beside the row's label.
// Nothing is kept between calls: print_cells works out the shown columns anew each time, so a
// header and its rows line up only when given the same width.
const char* group_name(row_group g) {
    switch (g) {
        case row_group::floor: return "floors";
        case row_group::program: return "the suite's programs";
        case row_group::alternative: return "alternatives";
    }
    // Reached only by a value outside the cases above. With no default in the switch, a compiler
    // that checks enum switches can still point out a group added without a name.
    return "";
}

// Both sides are bit masks: one shared bit is enough, and an entry whose mask is 0 is never
// reached.
bool reached(const program_entry& p, unsigned reaches) {
    return (reaches & p.reached_by) != 0;
}

// Breaks the text at spaces and gives each line after the first `indent` spaces. Lengths are
// counted in bytes. `indent` must be smaller than `width`: a long word is cut by moving the rest
// to a new indented line, which gets shorter only by the difference. Empty text gives the lead
// alone, or no line when the lead is empty too.
std::vector<std::string> wrapped(const std::string& text, int width, int indent,
                                 const std::string& lead) {
    std::vector<std::string> lines;
    std::string line = lead;
    bool only_lead = true;  // nothing but the lead on the line yet: no break before the first word
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string word = text.substr(at, end - at);
        // The 1 is the space that would join the word to the line. The first word stays beside the
        // lead even when it does not fit, and the loop below then cuts it.
        if (!line.empty() && !only_lead &&
            static_cast<int>(line.size() + 1 + word.size()) > width) {
            lines.push_back(line);
            line = std::string(static_cast<size_t>(indent), ' ') + word;
        } else {
            line += (line.empty() ? "" : " ") + word;
        }
        only_lead = false;
        // Cuts a word too long for any line. With width 10, indent 2 and no lead, a word of 25
        // characters leaves as 10, then 2 spaces and 8, and the last 2 spaces and 7 stay in `line`
        // for the next word to join.
        while (static_cast<int>(line.size()) > width) {
            lines.push_back(line.substr(0, static_cast<size_t>(width)));
            line = std::string(static_cast<size_t>(indent), ' ') +
                   line.substr(static_cast<size_t>(width));
        }
        at = end + 1;
    }
    // The last line has not been stored yet, as the loop stores a line only when something follows
    // it.
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

void print_wrapped(const std::string& text, int width, int indent, const std::string& lead) {
    for (const std::string& line : wrapped(text, width, indent, lead)) {
        std::printf("%s\n", line.c_str());
    }
}

namespace {

struct column {
    const char* header;
    int width;
    int priority;  // 0 always shown; higher numbers are dropped first
};

// Every label, the group headings' rows included, fits this width.
constexpr int label_width = 26;

// Starts with every column shown and hides them one at a time until the total fits. The cost table
// needs 116 in full; at width 80 "program" goes first (88), then "hits" (77), and "preempts"
// stays. Priority-0 columns stay even if they do not fit.
std::vector<bool> fitting(const std::vector<column>& columns, int width) {
    std::vector<bool> shown(columns.size(), true);
    auto total = [&] {
        int t = label_width;
        for (size_t i = 0; i < columns.size(); ++i) {
            // The extra 1 is the space print_cells puts before each cell.
            t += shown[i] ? columns[i].width + 1 : 0;
        }
        return t;
    };
    // Priorities must lie between 0 and 9: a column with a higher number would not be met by this
    // loop and so would never be dropped.
    for (int priority = 9; priority > 0 && total() > width; --priority) {
        // Among equal priorities the rightmost goes first, and the total is checked again before
        // each drop. The why table needs 123; at width 105 "all busy" goes (114), then
        // "futile/wake" (102), and "futile/hit" stays although its priority is the same.
        for (size_t i = columns.size(); i-- > 0;) {
            if (columns[i].priority == priority && total() > width) {
                shown[i] = false;
            }
        }
    }
    return shown;
}

// `cells` runs parallel to `columns` and needs an entry for each one, hidden columns included, as
// both are read with the same index.
void print_cells(const std::string& label, const std::vector<column>& columns,
                 const std::vector<std::string>& cells, int width) {
    const std::vector<bool> shown = fitting(columns, width);
    std::string line = label;
    // Pads a short label and cuts a long one, so the first cell starts at the same place in each
    // row.
    line.resize(static_cast<size_t>(label_width), ' ');
    for (size_t i = 0; i < columns.size(); ++i) {
        if (shown[i]) {
            std::string cell = cells[i];
            const size_t w = static_cast<size_t>(columns[i].width);
            // Cells are aligned right. One wider than its column is printed whole and pushes the
            // rest of the row to the right; the comparison keeps the unsigned subtraction from
            // wrapping round in that case.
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

// The order here is the order of the cells in print_why_row, and the widths are repeated there as
// the room given to each figure, so a change to either has to be made in both places. The
// priority-0 columns take 75 with the label.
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

// A group's heading before its first row: `previous` is the row printed before, if any.
void print_heading(const program_entry& p, const program_entry* previous) {
    if (previous == nullptr || previous->group != p.group) {
        std::printf("%s\n", group_name(p.group));
    }
}

// A row's label: its guard, marked with a '*' in place of its first space where the inherited
// settings reach it.
std::string label_of(const program_entry& p, unsigned reaches, char mark = ' ') {
    // A reached row shows '*' whatever `mark` the caller passed; `mark` appears only on the
    // others.
    return std::string(1, reached(p, reaches) ? '*' : mark) + " " + p.guard;
}

// `text` in a row, after its label, wrapped under the label's end.
void print_in_row(std::string label, const std::string& text, int width) {
    label.resize(static_cast<size_t>(label_width), ' ');
    // The label is now exactly label_width long and wrapped() adds a space before the first word,
    // so the text starts one past it. The indent of label_width + 1 puts the later lines under
    // that same place.
    print_wrapped(text, width, label_width + 1, label);
}

// A failure shown in its row, wrapped, never cut.
void print_failed(const program_entry& p, unsigned reaches, const std::string& error, int width) {
    print_in_row(label_of(p, reaches), "failed: " + error, width);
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

}  // namespace

// COLUMNS comes before the terminal's own size. A value without a leading number reads as 0 and
// falls through to the terminal; "60" gives 80, "120" gives 120 and "5000" gives 1000.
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
    // Standard output that is not a terminal, such as a pipe or a file, skips the query and gets
    // 80, as does a terminal that reports 0 columns.
    if (isatty(1) != 0 && ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return std::max(80, std::min(1000, static_cast<int>(ws.ws_col)));
    }
    return 80;
}

// Lines about the run as a whole, each printed only where it has something to say. The cost
// table's column heads come last, right above the first row, and are left out when only traced
// runs were made.
void print_cost_header(const settings& s, const context& c, int width) {
    std::string runs = s.timed ? std::to_string(s.runs) + (s.runs == 1 ? " run" : " runs") +
                                     " each"
                               : "traced runs only";
    print_wrapped(grouped(s.samples) + " points, " + std::to_string(s.threads) +
                      (s.threads == 1 ? " thread, " : " threads, ") + runs + "; " +
                      std::to_string(c.cpus) + (c.cpus == 1 ? " CPU, " : " CPUs, ") + c.cpu,
                  width, 2);
    for (const std::string& line : unit_costs_lines(c.costs, width)) {
        std::printf("%s\n", line.c_str());
    }
    print_settings("removed from the programs' environment:", c.removed, width);
    print_settings(c.reaches != 0 ? "inherited, reaching the guards of the rows marked *:"
                                  : "inherited:",
                   c.inherited, width);
    for (const std::string& line : preload_lines(s.rows, c.bindings)) {
        print_wrapped(line, width, 2);
    }
    if (s.tally_added) {
        print_wrapped(tally_note(s), width, 2);
    }
    // A negative value prints no line, while 0 counts as a reading and is printed.
    if (c.other_before >= 0) {
        print_wrapped("other work kept " + these_cpus(c.cpus) + " " + other_work(c.other_before) +
                          " busy just before the runs",
                      width, 2);
    }
    if (s.timed) {
        std::printf("\n");
        print_cells("cost", cost_columns, headers(cost_columns), width);
    }
}

void print_cost_row(const row_result& r, const program_entry* previous, const context& c,
                    int width) {
    const program_entry& p = *r.program;
    // The heading goes before the error check, so a group whose first row failed still has its
    // heading above it.
    print_heading(p, previous);
    if (!r.error.empty()) {
        print_failed(p, c.reaches, r.error, width);
        return;
    }
    const double cpu = r.user_s + r.sys_s;
    // Below few_cpu_s of CPU time in all, the share of it spent in the system is given as a dash.
    const std::string sys = cpu >= few_cpu_s ? percent(r.sys_s / cpu) : "-";
    if (r.over_cap) {
        // No wall time: only that it passed the cap, and what it used until then.
        print_cells(label_of(p, c.reaches), cost_columns,
                    {p.row, grouped(r.hits), ">" + seconds_text(r.cap_s), "cap",
                     r.x_floor > 0 ? ">" + short_number(r.x_floor) : "-", format("%.2f", cpu),
                     sys, "-", "-"},
                    width);
        return;
    }
    // The spread is taken relative to the wall time: 0.1 s on 2 s is 0.05. The cell is a dash
    // where the slowest and fastest times are equal, so a lone run does not look like a perfectly
    // steady one.
    const double spread = r.wall_s > 0 ? r.wall_spread_s / r.wall_s : 0;
    print_cells(label_of(p, c.reaches), cost_columns,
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

void print_why_row(const row_result& r, const program_entry* previous, const context& c, int width,
                   int threads) {
    const program_entry& p = *r.program;
    print_heading(p, previous);
    if (!r.trace_error.empty()) {
        print_failed(p, c.reaches, r.trace_error, width);
        return;
    }
    // A row over the cap that still has traced figures goes on to its cells; only one with no
    // figures at all gets the message.
    if (r.trace_over_cap && !r.traced) {
        print_in_row(label_of(p, c.reaches),
                     "over the cap of " + seconds_text(r.trace_cap_s) +
                         " s; stopped before its run began, nothing measured",
                     width);
        return;
    }
    const why_figures& w = r.why;
    // Decides the owner and stint cells together. The second half lets them through for an
    // exclusive guard that was traced with fewer than two threads, even where owner_applies says
    // no.
    const bool owner = owner_applies(r, threads) || (r.traced && p.exclusive && threads < 2);
    // The text is built before the choice is made, so the formatting also runs for figures that
    // end up as a dash.
    auto or_dash = [](bool applies, const std::string& text) { return applies ? text : "-"; };
    // Takes the figure as a pointer to its field, not as a value, because with_spread gets the
    // whole row and picks the field out itself.
    auto cell = [&](double why_figures::*field, std::string (*shown)(double), size_t room) {
        return with_spread(r, field, shown, room);
    };
    // Figures below 0 stand for "none" and become dashes; those on waiting also need enough
    // samples, with a separate limit for p99. A stopped trace is marked '>' and loses "first" and
    // "all busy". "waited" is given room 5 in a column of 6, which leaves a place for its "!".
    print_cells(label_of(p, c.reaches, w.stopped ? '>' : ' '), why_columns,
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


namespace {

// The timeline's columns: the shares of the counter's span by kind of take, the hold, the hidden
// wakes beside them, the sample's check, and the traced run's time over the timed run's.
const std::vector<column> timeline_columns = {
    {"again", 5, 0}, {"handoff", 7, 0}, {"woken", 5, 0}, {"held", 5, 0},
    {"hidden", 6, 0}, {"span", 7, 0}, {"traced", 6, 0},
};

// Each kind's mean interval, measured, and its ratio to the unit costs' prediction.
const std::vector<column> account_columns = {
    {"again", 6, 0}, {"x", 5, 0}, {"handoff", 7, 0}, {"x", 5, 0}, {"woken", 6, 0},
    {"x wake", 6, 0},
};

// A share of the span; a kind that never happened as "0".
std::string share_cell(double share) {
    // Unlike the figures of the why table, a share below 0 is shown as a negative number here;
    // percent is given only its size, and the sign is put in front.
    return share == 0 ? "0" : share < 0 ? "-" + percent(-share) : percent(share);
}

// The sample's estimate of the span against the span measured, marked "!" beyond three of its
// standard errors.
std::string span_cell(const why_figures& w) {
    if (w.span_estimate <= 0) {
        return "-";
    }
    // The estimate is a ratio, 1 being a perfect match. An estimate of 1.08 with a standard error
    // of 0.02 gives "+8%!", as 0.08 is beyond 0.06; with 0.03 the limit is 0.09 and the mark is
    // left off. Estimates that are too low are marked the same way.
    const double off = w.span_estimate - 1;
    return format("%+.0f%%", 100 * off) + (std::fabs(off) > 3 * w.span_estimate_se ? "!" : "");
}

std::string ratio_cell(double ratio) {
    return ratio < 0 ? "-" : short_number(ratio);
}

std::string mean_cell(double ns, double per_hit) {
    // The count is tested before the mean, so a kind that never happened reads "0", and the dash
    // is kept for one that happened but has no mean.
    return per_hit <= 0 ? "0" : ns < 0 ? "-" : duration_ns(ns);
}

// The row's timeline, or why it has none, in its row.
bool print_no_timeline(const row_result& r, const context& c, int width) {
    // Returns true when it has printed a reason, which tells the caller to print no cells. A
    // failure is named only with enough intervals behind it; with fewer, the checks below choose
    // the message.
    const std::string failed = timeline_failure(r);
    if (!failed.empty() && r.why.intervals >= few_samples) {
        print_in_row(label_of(*r.program, c.reaches), "- " + failed, width);
        return true;
    }
    if (r.traced && has_timeline(r.why) && r.why.intervals >= few_samples) {
        return false;
    }
    // Enough intervals would have returned just above, so too few is the only case left here.
    if (r.traced && has_timeline(r.why)) {
        print_in_row(label_of(*r.program, c.reaches),
                     "- " + format("%.0f", r.why.intervals) + " sampled intervals: too few",
                     width);
        return true;
    }
    // Left are rows with no traced run or no timeline. The missing run is tested first, since the
    // other two reasons speak of what a traced run gave.
    const std::string why = !r.traced ? "no traced run"
                            : r.program->timed_entry ? "no timeline in its traced runs"
                                                     : "no counter shared at every hit";
    print_in_row(label_of(*r.program, c.reaches), "- " + why, width);
    return true;
}

// A row of either table of the timeline: the group's heading before its first row, then its
// cells, or why it has none.
template <typename Cells>
void print_timeline_cells(const row_result& r, const program_entry* previous, const context& c,
                          int width, const std::vector<column>& columns, Cells cells) {
    // `cells` is a callable, not a finished list, so the figures are formatted only for a row that
    // turns out to have a timeline.
    print_heading(*r.program, previous);
    if (!print_no_timeline(r, c, width)) {
        print_cells(label_of(*r.program, c.reaches), columns, cells(), width);
    }
}

}  // namespace

void print_timeline_header(int width) {
    std::printf("\n");
    print_cells("where the time goes", timeline_columns, headers(timeline_columns), width);
    print_wrapped("shares of the counter's span, from its first take to its last in the traced "
                  "runs, by what ended each interval: the same worker taking it again, a handoff "
                  "to a waiter on a CPU, a handoff to a sleeper; held: the holder inside, "
                  "opening every interval. hidden: sleepers' wakes overlapped by other takes, "
                  "not in the sum. span: the sample's estimate against the span measured, ! "
                  "beyond three standard errors. traced: the traced run's time over the timed "
                  "run's, * where the tracer moved the guard's owner changes beyond the spread "
                  "of its count twin's, which counts them on the program's own loop (the "
                  "summary says how far)",
                  width, 2);
}

// The measured shares come from `why`; the hidden share comes from `account` and is a dash unless
// that is known and not negative. The cells follow the order of timeline_columns.
void print_timeline_row(const row_result& r, const program_entry* previous, const context& c,
                        int width) {
    const why_figures& w = r.why;
    const timeline_account& a = r.account;
    print_timeline_cells(r, previous, c, width, timeline_columns, [&] {
        return std::vector<std::string>{
            share_cell(w.again_share), share_cell(w.handoff_share),
            share_cell(w.woken_per_hit == 0 ? 0 : w.woken_share), share_cell(w.held_share),
            a.known && a.hidden_share >= 0 ? share_cell(a.hidden_share) : "-", span_cell(w),
            r.timed && r.wall_s > 0 && w.traced_wall_s > 0
                ? short_number(w.traced_wall_s / r.wall_s) + "x" +
                      (fidelity_of(r).moved ? "*" : "")
                : "-"};
    });
}

void print_account_header(int width) {
    std::printf("\n");
    print_cells("each take's interval", account_columns, headers(account_columns), width);
    print_wrapped("the mean interval from the take before, measured, and x its prediction from "
                  "the unit costs: again, the path, the tracer's own step and one hit's "
                  "drawing; a handoff, the path, the tracer's step and a line handoff between "
                  "its CPUs; woken, against the wake to run",
                  width, 2);
}

// Cells come in pairs, a measured mean from `why` and then its ratio from `account`, in the order
// of account_columns. Each half has its own dash, so a mean can stand beside a ratio that is
// missing.
void print_account_row(const row_result& r, const program_entry* previous, const context& c,
                       int width) {
    const why_figures& w = r.why;
    const timeline_account& a = r.account;
    print_timeline_cells(r, previous, c, width, account_columns, [&] {
        return std::vector<std::string>{
            mean_cell(w.again_mean_ns, w.again_per_hit),     ratio_cell(a.again_ratio),
            mean_cell(w.handoff_mean_ns, w.handoff_per_hit), ratio_cell(a.handoff_ratio),
            mean_cell(w.woken_mean_ns, w.woken_per_hit),     ratio_cell(a.woken_ratio)};
    });
}
