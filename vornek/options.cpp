// vornek's command line: one table of options, read by getopt_long and printed as the help; the
// two positional arguments; one line per refusal.
#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/escape.hpp"
#include "vornek/options.hpp"
#include "vornek/own/own.hpp"
#include "vornek/run/run.hpp"
#include "vornek/show/show.hpp"

#ifndef VORNEK_VERSION
// The fallback when the build defines no version. It must be a string literal, since print_version
// joins it to another literal at compile time; with this one --version prints "vornek unknown".
#define VORNEK_VERSION "unknown"
#endif

namespace {

// The head of the help: print_help puts the option table after it, then usage_tables. The defaults
// named here are plain text, tied to no constant, so a changed default has to be changed here as
// well.
const char* const usage_intro =
    "usage: vornek [options] [num_samples] [threads]\n"
    "Every program estimates pi the same way: each worker draws random points in the\n"
    "unit square and, at every point inside the quarter disc (a hit), adds one to a\n"
    "counter that all workers share. They differ only in the guard around that add.\n"
    "vornek runs them all on the same points and shows what each guard costs, and\n"
    "why, and which to choose on this machine.\n"
    "\n"
    "  num_samples       points per run (default 5000000)\n"
    "  threads           worker threads of every program (default 4)\n";

// Printed with fputs, not as a printf format, so its per cent signs stand single. It ends in
// "Rows:" because print_help lets the row names follow directly.
const char* const usage_tables =
    "\n"
    "The cost table (timed runs of the shipped programs):\n"
    "  wall s    elapsed seconds, median over the runs; spread: the interquartile\n"
    "            range as a share of the median (of 3 runs, half their range)\n"
    "  x floor   wall time over that of the private tally, the cost of the points\n"
    "            alone (the tally's median from 11 runs at least, and up to 41 until\n"
    "            its spread is under 3%, so that the unit holds still)\n"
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
    "The third table, where the time goes (the counter's timeline, traced runs):\n"
    "  again     share of the counter's span, from its first take to its last, in\n"
    "            intervals that ended with the same worker taking it again\n"
    "  handoff   ... in intervals that ended in a handoff to a waiter on a CPU\n"
    "  woken     ... in intervals that ended in a handoff to a sleeper\n"
    "  held      the holder inside the section, opening every interval\n"
    "  hidden    sleepers' wakes overlapped by other takes, not in the sum\n"
    "  span      the sample's estimate over the span measured; ! beyond three\n"
    "            standard errors\n"
    "  traced    the traced run's time over the timed run's\n"
    "and under it, each take's interval: the mean interval of each kind, measured,\n"
    "  and x: measured over predicted from the unit costs (again: the path and one\n"
    "  hit's drawing; handoff: the path and a line handoff between its CPUs; woken:\n"
    "  the wake to run)\n"
    "The summary ends with which to choose, from the rows that finished: rows whose\n"
    "  runs overlap are named together, never ranked.\n"
    "\n"
    "Rows:\n";

// Prints one line and returns 2, so a handler can refuse in a single return statement. As 2 is not
// negative, parse_arguments stops at the first refusal. The message comes without a final newline,
// and callers pass what the user typed through quote_text.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "vornek: %s (see vornek --help)\n", message.c_str());
    return 2;
}

// What the options have said so far.
struct parse_state {
    settings* s = nullptr;
    bool explain_only = false;
    bool no_explain = false;
    std::string format;  // the --format given, "" before one
    std::vector<const program_entry*> named;  // every row --only named, each once
    const char* comparing_only = nullptr;  // an option given that means something to --compare alone
    std::vector<std::string> positional;
    std::vector<std::string> own_rows;  // the names of the user's rows, wherever --only comes
    std::vector<std::string> only_notes;  // a word of several rows: which it took
};

// A whole decimal number from `low` to `high`, nothing else.
bool parse_count(const std::string& text, long long low, long long high, int* value) {
    // Ten characters hold 2147483647, the largest bound used here, and ten nines still fit a long
    // long, so the sum below cannot overflow. Leading zeros count too: eleven characters are
    // refused even if the number is small.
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
    // Checked before the narrowing to int, so `high` must itself fit an int. On a refusal *value
    // keeps what it held, such as a default.
    if (v < low || v > high) {
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

// Seconds in any decimal form a person types: 5, 0.5, .5, 5., 1e0, 2.5E-3, +1; above 0 and at
// most a day. Not hexadecimal, "inf" or "nan", which strtod would also take.
bool parse_seconds(const std::string& text, double* value) {
    if (text.empty()) {
        return false;
    }
    // Only a plus may lead. A minus is not skipped, so the loop below stops on it without a digit
    // and the text is refused.
    size_t at = text[0] == '+' ? 1 : 0;
    // Digits on both sides of the point count together, so ".5" and "5." pass while "." alone does
    // not.
    size_t digits = 0;
    for (bool point = false; at < text.size(); ++at) {
        if (text[at] >= '0' && text[at] <= '9') {
            ++digits;
        } else if (text[at] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0) {
        return false;
    }
    // The exponent, with an optional sign. In "2.5E-3" `at` is 3 at the E, moves by 2 to 5, the
    // first digit, and ends at 6, the text's length.
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        const bool sign = at + 1 < text.size() && (text[at + 1] == '+' || text[at + 1] == '-');
        at += sign ? 2 : 1;
        const size_t exponent = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ++at;
        }
        // "1e" and "1e+" end here: strtod would read them as 1 and leave the rest.
        if (at == exponent) {
            return false;
        }
    }
    // Whatever follows the number refuses it, such as the s of "5s" or the x of "0x10", where only
    // the 0 was read. This is what keeps strtod's hexadecimal form out.
    if (at != text.size()) {
        return false;
    }
    *value = std::strtod(text.c_str(), nullptr);
    // The range is tested after *value is written, so a false result can leave a value outside it
    // there; callers must stop on false. It also catches exponents too large or too small for a
    // double: 1e999 becomes infinity and 1e-999 becomes 0.
    return *value > 0 && *value <= 86400;
}

// Changes only the ASCII letters A to Z and leaves other bytes as they are, whatever the locale,
// so the bytes of a UTF-8 name stay whole.
std::string lower(std::string text) {
    for (char& c : text) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return text;
}

// Compares exactly, case included, unlike row_named, which ignores case for the rows of the table.
bool names_own_row(const std::string& name, const std::vector<std::string>& own) {
    for (const std::string& o : own) {
        if (o == name) {
            return true;
        }
    }
    return false;
}

// The words of `text`, split at any of `separators`, in lower case.
std::vector<std::string> words_of(const std::string& text, const char* separators) {
    std::vector<std::string> words;
    // The bound is <= so that the text after the last separator is taken even when empty.
    // Separators side by side give empty words: "a, b" split at " ,+" yields "a", "" and "b". An
    // empty text yields one empty word.
    for (size_t at = 0; at <= text.size();) {
        // With no separator left, find_first_of returns npos and the minimum makes it the text's
        // end; `at` then becomes size + 1, which ends the loop.
        const size_t end = std::min(text.find_first_of(separators, at), text.size());
        words.push_back(lower(text.substr(at, end - at)));
        at = end + 1;
    }
    return words;
}

// The rows that `name`, in lower case, is a word of: of the row's name or of its guard's.
std::vector<const program_entry*> rows_with_word(const std::string& name) {
    std::vector<const program_entry*> named;
    for (const program_entry& p : all_rows) {
        // A row's name and its guard's description are split at different signs, but their words
        // go into one list, so a row with the word in both is still returned once.
        std::vector<std::string> words = words_of(p.row, "_+");
        for (const std::string& w : words_of(p.guard, " ,+")) {
            words.push_back(w);
        }
        // An empty name is turned away first: words_of can yield empty words, and it would match
        // each row that has one.
        if (!name.empty() && std::find(words.begin(), words.end(), name) != words.end()) {
            named.push_back(&p);
        }
    }
    return named;
}

// A table's label as --only takes it: in lower case, each run of characters other than letters
// and digits one '-', so that 'OpenMP critical' and openmp-critical are alike.
std::string label_word(const std::string& text) {
    std::string word;
    for (const char c : lower(text)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (plain) {
            word += c;
        } else if (!word.empty() && word.back() != '-') {
            word += '-';
        }
    }
    if (!word.empty() && word.back() == '-') {
        word.pop_back();
    }
    return word;
}

// The row whose name or table's label `name` is, in any case, or nullptr.
const program_entry* row_or_label(const std::string& name) {
    for (const program_entry& p : all_rows) {
        if (lower(name) == lower(p.row)) {
            return &p;
        }
    }
    for (const program_entry& p : all_rows) {
        if (!label_word(name).empty() && label_word(name) == label_word(p.guard)) {
            return &p;
        }
    }
    return nullptr;
}

// The edits from `a` to `b`: a letter put in, taken out, changed, or two side by side swapped.
size_t edits(const std::string& a, const std::string& b) {
    // d[i][j] is the number of edits from the first i letters of `a` to the first j of `b`. The
    // extra row and column stand for the empty beginnings.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) {
        for (size_t j = 0; j <= b.size(); ++j) {
            if (i == 0 || j == 0) {
                // One side is empty here, so the edits are as many as the other side's letters: i
                // + j, of which one is 0.
                d[i][j] = i + j;
                continue;
            }
            // The cheapest of taking a letter out, putting one in, or going on from both shorter
            // beginnings, which costs nothing where the letters agree.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // From "tikcet" to "ticket" the k and c are swapped: at i = j = 4 two changes would
            // cost 2, while d[2][2] + 1 gives 1. Both indexes must be past 1, since the step
            // reaches back two rows and two columns.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {  // swapped
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// What --only would take that is closest to `name`, in lower case: the rows' names and the
// words of their names and guards, at the fewest edits, if those are few for its length.
std::vector<std::string> closest_names(const std::string& name) {
    std::vector<std::string> names;
    for (const program_entry& p : all_rows) {
        names.push_back(p.row);
        for (const char* text : {p.row, p.guard}) {
            for (const std::string& w : words_of(text, text == p.row ? "_+" : " ,+")) {
                if (!w.empty() && std::find(names.begin(), names.end(), w) == names.end()) {
                    names.push_back(w);
                }
            }
        }
    }
    const size_t allowed = std::max<size_t>(1, std::min<size_t>(3, name.size() / 3));
    size_t fewest = allowed + 1;
    std::vector<std::string> closest;
    for (const std::string& n : names) {
        const size_t e = edits(name, n);
        if (e < fewest) {
            fewest = e;
            closest.clear();
        }
        if (e == fewest) {
            closest.push_back(n);
        }
    }
    return closest;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    }
    return text;
}

// The rows `name` stands for, in any case: a row's own name or its table's label, that row; a
// word of the rows' names or of their guards', every row it is a word of, and a note that says
// which. Returns -1 with *found set, else the refusal's status.
int rows_named(const std::string& name, std::vector<const program_entry*>* found,
               std::vector<std::string>* notes) {
    if (const program_entry* p = row_or_label(name)) {
        *found = {p};
        return -1;
    }
    *found = rows_with_word(lower(name));
    if (found->size() > 1) {
        std::vector<std::string> rows;
        for (const program_entry* p : *found) {
            rows.push_back(p->row);
        }
        notes->push_back("--only " + quote_text(name) + " takes " +
                         std::to_string(found->size()) + " rows: " + listed(rows));
    }
    if (!found->empty()) {
        return -1;
    }
    const std::vector<std::string> closest = closest_names(lower(name));
    if (!closest.empty()) {
        std::string names = listed(closest);
        if (closest.size() > 1) {
            names.replace(names.rfind(" and "), 5, " or ");
        }
        return usage_error("--only: " + quote_text(name) + ": did you mean " + names + "?");
    }
    return usage_error("--only takes the row names that --help lists, got " + quote_text(name));
}

// --only, as often as it is given: every row named, each once.
// The end of the label with a comma of its own ('OpenMP critical, passive') that `list` holds
// from `start`, the longest, or npos.
size_t label_with_comma(const std::string& list, size_t start) {
    for (size_t end = list.size(); end != std::string::npos && end > start;
         end = list.rfind(',', end - 1)) {
        const std::string part = list.substr(start, end - start);
        if (part.find(',') != std::string::npos && row_or_label(part) != nullptr) {
            return end;
        }
    }
    return std::string::npos;
}

int take_rows(const std::string& list, parse_state* st) {
    for (size_t start = 0; start <= list.size();) {
        const size_t label_end = label_with_comma(list, start);
        const size_t comma = label_end != std::string::npos ? label_end : list.find(',', start);
        std::vector<const program_entry*> found;
        const std::string name =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // A row of the user's (--guard, --preload) is added once it is built.
        if (names_own_row(name, st->own_rows)) {
            st->s->only_own.push_back(name);
        } else {
            const int refused = rows_named(name, &found, &st->only_notes);
            if (refused >= 0) {
                return refused;
            }
            for (const program_entry* p : found) {
                if (std::find(st->named.begin(), st->named.end(), p) == st->named.end()) {
                    st->named.push_back(p);
                }
            }
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    st->s->only_given = true;
    return -1;
}

// The rows --only named, in the table's order; and, where they are timed, the private tally with
// them, the unit of every multiple of the floor, said in the header. --list runs nothing, and
// the traced runs alone need no unit.
void choose_rows(const parse_state& st, settings* s) {
    // Without --only the rows stay as parse_arguments filled them: the whole table.
    if (!s->only_given) {
        return;
    }
    const bool unit_named = std::any_of(st.named.begin(), st.named.end(),
                                        [](const program_entry* p) { return is_unit(*p); });
    // Reads s->timed, which finish therefore sets before it calls this, and s->list, which is
    // complete only once all the options have been read.
    s->tally_added = !unit_named && s->timed && !s->list;
    s->rows.clear();
    // Walking all_rows rather than st.named is what gives the table's order, however the user
    // ordered the names.
    for (const program_entry& p : all_rows) {
        if (std::find(st.named.begin(), st.named.end(), &p) != st.named.end() ||
            (s->tally_added && is_unit(p))) {
            s->rows.push_back(&p);
        }
    }
}

// A repeated --runs overwrites the earlier one, and parse_count writes only a number in range.
int take_runs(const std::string& value, parse_state* st) {
    if (!parse_count(value, 1, 1000, &st->s->runs)) {
        return usage_error("--runs must be a whole number from 1 to 1000, got " +
                           quote_text(value));
    }
    return -1;
}

// The text is kept beside the number, so the limit can be shown as the user typed it, such as
// "1e0", without being formatted again.
int take_timeout(const std::string& value, parse_state* st) {
    st->s->timeout_text = value;
    if (!parse_seconds(value, &st->s->timeout_s)) {
        return usage_error("--timeout must be seconds above 0 and at most 86400, got " +
                           quote_text(value));
    }
    return -1;
}

int take_cap(const std::string& value, parse_state* st) {
    st->s->cap_text = value;
    if (!parse_seconds(value, &st->s->cap_s)) {
        return usage_error("--cap must be seconds above 0 and at most 86400, got " +
                           quote_text(value));
    }
    return -1;
}

// A list of whole numbers from `least` to `most`, separated by commas.
bool parse_list(const std::string& value, long long least, long long most, std::vector<int>* out) {
    out->clear();
    size_t from = 0;
    for (;;) {
        const size_t comma = value.find(',', from);
        int n = 0;
        if (!parse_count(value.substr(from, comma - from), least, most, &n)) {
            return false;
        }
        out->push_back(n);
        if (comma == std::string::npos) {
            return true;
        }
        from = comma + 1;
    }
}

int take_predict(const std::string& value, parse_state* st) {
    if (!parse_list(value, 1, 100000, &st->s->predict_threads)) {
        return usage_error("--predict takes worker counts from 1 to 100000, separated by "
                           "commas, got " + quote_text(value));
    }
    return -1;
}

int take_section_delay(const std::string& value, parse_state* st) {
    if (!parse_list(value, 0, 1000000, &st->s->section_delays_ns)) {
        return usage_error("--section-delay takes ns from 0 to 1000000, separated by commas, "
                           "got " + quote_text(value));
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
    if (!st->format.empty()) {
        return usage_error("--format given twice: " + quote_text(st->format) + ", then " +
                           quote_text(value));
    }
    st->format = value;
    const output_format_entry* format = output_format_named(value);
    if (format == nullptr) {
        return usage_error("--format must be " + output_format_words() + ", got " +
                           quote_text(value));
    }
    st->s->format = format->format;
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

int take_save_unit_costs(const std::string&, parse_state* st) {
    st->s->save_unit_costs = true;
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

// Takes only the saved run's path; compare in main.cpp reads the file. The second run, if any, is
// a positional argument, which finish sorts out.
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
    // The tests run in order, so strtod sees only digits with at most one point, at least one
    // digit and at most 12 characters: no sign, exponent, "inf" or hexadecimal. `v` is set inside
    // the last test, and "7.5" gives a share of 0.075.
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

// 0 is a real limit, not "off": print_comparison checks for slower rows whenever fail_on_slower is
// 0 or more.
int take_fail_on_slower(const std::string& value, parse_state* st) {
    st->comparing_only = "--fail-on-slower";
    return take_percent("--fail-on-slower", value, &st->s->fail_on_slower);
}

int take_force(const std::string&, parse_state* st) {
    st->comparing_only = "--force";
    st->s->force = true;
    return -1;
}

// Each use adds a file. The value is stored whole, with its =L label if it has one, and the row is
// built only after parsing, by add_own_rows.
int take_guard(const std::string& value, parse_state* st) {
    if (value.empty()) {
        return usage_error("--guard needs a file");
    }
    st->s->guard_files.push_back(value);
    return -1;
}

int take_preload(const std::string& value, parse_state* st) {
    if (value.empty()) {
        return usage_error("--preload needs a library");
    }
    st->s->preloads.push_back(value);
    return -1;
}

int take_no_race_check(const std::string&, parse_state* st) {
    st->s->race_check = false;
    return -1;
}

// Returns 0, which ends the parsing at once: options after it on the command line are not looked
// at. The caller flushes stdout and reports a failed write.
int print_version(const std::string&, parse_state*) {
    std::puts("vornek " VORNEK_VERSION);
    return 0;
}

// Declared ahead because the two need each other: the options table holds this function's address,
// and its body walks that table.
int print_help(const std::string&, parse_state*);

// Every option, in the order the help shows them. A handler returns -1 to go on, else the
// exit status: 0 after --help or --version, 2 after a refusal, which it has printed.
struct option_spec {
    const char* name;   // the long name, without its dashes
    char short_name;    // or 0
    // Decides three things at once: whether getopt_long demands a value, whether take_option
    // refuses an "=", and what the help prints after the name.
    const char* value;  // the value's name in the help; nullptr for an option that takes none
    // Lines are separated by \n with none at the end, because print_option would turn a final one
    // into an extra blank line. `note` is the opposite: it is printed as it stands, with its own
    // indents and newlines.
    const char* help;   // its lines in the help
    int (*take)(const std::string& value, parse_state* st);
    const char* note = nullptr;  // lines the help shows after it
};

const option_spec options[] = {
    {"runs", 0, "N", "timed runs of each row (default 3); figures are medians", take_runs},
    {"only", 0, "ROW,...",
     "run only these rows: a name below, its program's name, its\n"
     "label ('one mutex', openmp-critical), or a word of names or\n"
     "labels (ticket, passive, mutex...), which takes every row it\n"
     "is a word of, in any case; repeated, it adds rows; the\n"
     "private tally, the unit of x floor, runs as well",
     take_rows},
    {"no-explain", 0, nullptr, "timed runs only, no traced run and no \"why\" table",
     take_no_explain},
    {"explain-only", 0, nullptr, "the traced run only", take_explain_only},
    {"no-calibrate", 0, nullptr,
     "do not measure the machine's unit costs (cache-line handoff,\n"
     "futex wake and call) before the rows, nor compare them",
     take_no_calibrate},
    {"save-unit-costs", 0, nullptr,
     "keep this run's unit costs, for later runs on this machine\n"
     "to compare theirs with (in ~/.local/share/vornek/unit-costs)",
     take_save_unit_costs},
    {"cap", 0, "S",
     "seconds a run may take before it is stopped and shown as\n"
     "over the cap (default: 8 times the slowest row so far, at\n"
     "least 5 s and 1 us a point); a run that did nothing until\n"
     "then hangs; S in any decimal form (0.5, 1e0, 2.5e-3)",
     take_cap},
    {"timeout", 0, "S", "seconds any run may take, the hard limit (default 600)", take_timeout,
     "  A row over the cap shows >CAP as its wall time and what it used until then;\n"
     "  in the why table, > marks a traced run stopped at the cap. * marks a row whose\n"
     "  guard an inherited setting reaches (named in the header).\n"},
    {"trace-dir", 0, "DIR", "write each traced row's timeline to DIR/timeline-ROW.dat",
     take_trace_dir},
    {"format", 0, "F",
     "table (default, for the terminal's width, 80 columns at\n"
     "least), csv or json; given once",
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
     "runs (Mann-Whitney U), the false discoveries among the rows\n"
     "and among the figures held at 5% (Benjamini-Hochberg):\n"
     "save --runs 10",
     take_compare},
    {"threshold", 0, "PCT", "with --compare, a change within PCT% is no change\n(default 5)",
     take_threshold},
    {"fail-on-slower", 0, "PCT",
     "with --compare, exit 1 when a row is slower by more than\n"
     "PCT% with the test's verdict, or over the cap or failed in\n"
     "the new run",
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
    {"guard", 0, "FILE[=L]",
     "add a row for the guard in FILE.cpp (or FILE.c, in C):\n"
     "critical_setup, critical_teardown, critical_enter and\n"
     "critical_leave (examples/), under the label L (default: the\n"
     "file's name); compiled with $CXX or c++ ($CC or cc for C)\n"
     "and the flags on its '// vornek-flags:' lines, cached in\n"
     "~/.cache/vornek",
     take_guard},
    {"preload", 0, "LIB[=L]",
     "run the rows whose guard is a pthread_mutex again with\n"
     "LIB.so in LD_PRELOAD, as rows ROW+L (L: the library's\n"
     "name); --only takes L for all of them",
     take_preload},
    {"no-race-check", 0, nullptr,
     "do not run a --guard file's thread-sanitizer build first",
     take_no_race_check},
    {"predict", 0, "N,...",
     "measure the rows at the thread count and at 2, predict each\n"
     "row's wall at N workers from those runs and the unit costs,\n"
     "then run N and print predicted against measured",
     take_predict},
    {"section-delay", 0, "NS,...",
     "with --predict, also predict and run each guard with NS more\n"
     "ns inside its section (the delayed twins, a busy wait)",
     take_section_delay},
    {"version", 0, nullptr, "print the version", print_version},
    {"help", 'h', nullptr, "print this text", print_help},
};

// The column at which every option's help begins.
constexpr size_t help_column = 20;

// "  --runs N" is 10 wide and shares its line with the help's first line; "  --fail-on-slower PCT"
// is 22, past the column at 20, and gets its own.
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
        // Pads the label on the first line. Later the label is empty, so the same call makes the
        // 20 spaces of indent.
        label.resize(help_column, ' ');
        // On the last line `end` is npos and the count is huge; substr cuts it at the end of the
        // text.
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
        // Row names are packed into lines of at most 76 columns: the 1 is the space before the
        // next name. A full line is printed before the name that would not fit is added.
        if (line.size() + std::string(p.row).size() + 1 > 76) {
            std::printf("%s\n", line.c_str());
            line.clear();
        }
        line += std::string(line.empty() ? "  " : " ") + p.row;
    }
    // The loop prints a line only when the next name overflows it, so the last one is still
    // waiting here.
    std::printf("%s\n", line.c_str());
    return 0;
}

// getopt_long would take a unique prefix of a long option and a cluster of short ones; vornek
// takes an option only spelled whole: "-h", "--NAME" or "--NAME=VALUE".
const option_spec* spelled(const std::string& arg) {
    for (const option_spec& o : options) {
        const std::string name = std::string("--") + o.name;
        // Comparing with the "=" included keeps "--only" from matching a longer name that begins
        // with it, and a shortened "--onl", which getopt_long accepts, matches nothing and is
        // refused as unknown.
        if (arg == name || arg.compare(0, name.size() + 1, name + "=") == 0 ||
            (o.short_name != 0 && arg == std::string("-") + o.short_name)) {
            return &o;
        }
    }
    return nullptr;
}

// One option that getopt_long returned as `got`, spelled `arg` on the command line.
int take_option(int got, const char* arg, parse_state* st) {
    // The spelling, not `got`, says which option this is: the long ones all come back as 0, and an
    // error comes back as '?' without a name.
    const option_spec* o = spelled(arg);
    if (o == nullptr) {
        return usage_error("unknown option " + quote_text(arg));
    }
    // The option's name for messages, without any "=VALUE": "-h" as typed, a long one from the
    // table.
    const std::string name = arg[1] != '-' ? arg : std::string("--") + o->name;
    // For "--list=3" getopt_long reports only a general error; this names the cause. It must come
    // before the handler is called, which would otherwise run as if no value had been given.
    if (o->value == nullptr && std::string(arg).find('=') != std::string::npos) {
        return usage_error(name + " takes no value");
    }
    // getopt_long returns ':' for a missing value, rather than '?', because of the colon that
    // opens the short options.
    if (got == ':') {
        return usage_error(name + " needs a value");
    }
    // Handlers always get a string, empty for an option without a value. One that needs text must
    // check for empty itself, as "--html=" does reach it.
    return o->take(o->value != nullptr && optarg != nullptr ? optarg : "", st);
}

// The positional arguments, and what the options say together.
int finish(const parse_state& st, settings* s) {
    if (st.explain_only && st.no_explain) {
        return usage_error("--explain-only and --no-explain exclude each other");
    }
    if (s->save_unit_costs && !s->calibrate) {
        return usage_error("--save-unit-costs and --no-calibrate exclude each other");
    }
    s->timed = !st.explain_only;
    s->traced = !st.no_explain;
    choose_rows(st, s);
    if (st.comparing_only != nullptr && s->compare_old.empty()) {
        return usage_error(std::string(st.comparing_only) + " goes with --compare");
    }
    if (!s->section_delays_ns.empty() && s->predict_threads.empty()) {
        return usage_error("--section-delay goes with --predict");
    }
    if (!s->predict_threads.empty() &&
        (!s->compare_old.empty() || !s->timed || !s->traced || !s->calibrate || s->list)) {
        return usage_error("--predict needs the timed and traced runs and the unit costs: not "
                           "with --compare, --list, --no-explain, --explain-only or "
                           "--no-calibrate");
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
    for (const std::string& note : st.only_notes) {
        std::fprintf(stderr, "vornek: %s\n", note.c_str());
    }
    return -1;
}

// Why a label of the user's cannot be: it is what --only takes for built-in rows, which it
// would hide. "" when it is free.
std::string label_taken(const std::string& label) {
    std::vector<const program_entry*> rows = rows_with_word(lower(label));
    if (const program_entry* p = row_or_label(label)) {
        rows = {p};
    }
    if (rows.empty()) {
        return "";
    }
    std::vector<std::string> names;
    for (const program_entry* p : rows) {
        names.push_back(p->row);
    }
    return "the label " + quote_text(label) + " is what --only takes for " + listed(names);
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
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        for (const char* own : {"--guard", "--preload"}) {
            const std::string value = arg == own && i + 1 < argc ? argv[i + 1]
                                      : arg.rfind(std::string(own) + "=", 0) == 0
                                          ? arg.substr(std::strlen(own) + 1)
                                          : "";
            const std::vector<std::string> names = own_row_names(value, own[2] == 'p');
            const std::string taken = names.empty() ? "" : label_taken(names[0]);
            if (!taken.empty()) {
                return usage_error(std::string(own) + " " + quote_text(value) + ": " + taken +
                                   ": give the " + (own[2] == 'p' ? "library" : "file") +
                                   " a label of its own (" +
                                   (own[2] == 'p' ? "LIB" : "FILE") + "=LABEL)");
            }
            st.own_rows.insert(st.own_rows.end(), names.begin(), names.end());
        }
    }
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
