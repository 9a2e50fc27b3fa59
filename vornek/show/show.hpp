#pragma once

// The show room: numbers as a person reads them (format.cpp), the tables' lines (table.cpp), the
// summary (summary.cpp, answer.cpp), the CSV and JSON records (records.cpp, row_runs.cpp), --list
// (list.cpp), the JSON reader (json.cpp) and the page (html.cpp).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vornek/vornek.hpp"

// ---- Numbers ----

// printf's `f` of one number.
std::string format(const char* f, double v);
// Three significant digits, with k or M past a thousand; "<0.01" below it.
std::string short_number(double v);
// Seconds to three significant digits however few: a cap of 0.001 s is "0.001".
std::string seconds_text(double v);
// Digits in groups of three: 5,000,000.
std::string grouped(long long v);
// A share as a whole percentage; "<1%" for a share above 0 that would round to 0.
std::string percent(double share);
// "this CPU" or "these CPUs" ("these 4 CPUs" where `counted`), as a run on that many says it.
std::string these_cpus(int cpus, bool counted = false);
// Nanoseconds in ns, us, ms or s, three significant digits.
std::string duration_ns(double ns);
// "1 in N": how often something happened at per_hit a hit.
std::string one_in(double per_hit);
// An upper bound, rounded up at the digits shown: "<0.02".
std::string below(double v);
// Context switches per 1000 hits; below few_switches in the run, the bound of what that many
// would be.
std::string per_1k_hits(double switches, int hits);
// "11.0" as "11", "2.20us" as "2.2us".
std::string without_trailing_zeros(std::string text);
// `v` to `digits` significant digits.
double to_digits(double v, int digits);

// ---- When a figure says anything ----

// Below this many switches in a whole run a per-hit figure is noise, not a property of the guard.
inline constexpr double few_switches = 10;
// Below a few clock ticks of CPU time the split between user and kernel means nothing.
inline constexpr double few_cpu_s = 0.05;
// The fewest timed steps a median and a share are taken from, and a 99th percentile: it needs
// ten steps above it.
inline constexpr long long few_samples = 100;
inline constexpr long long few_samples_p99 = 1000;
// Owner changes say something about the guard only with two workers or more and enough hits.
inline constexpr int few_hits = 1000;

bool owner_applies(const row_result& r, int threads);

// ---- Figures of several runs ----

// Whether the traced runs of `field` fell into two groups far apart.
bool is_bimodal(const row_result& r, double why_figures::*field);
// The median as `shown` shows it where the runs agree within 5 %; else "~" and two significant
// digits, or one where they spread by 30 % or more; runs in two groups as "lo|hi", or "split"
// where that is wider than `width`.
std::string with_spread(const row_result& r, double why_figures::*field,
                        std::string (*shown)(double), size_t width);
// 3 where the runs agree within 5 %, else 2, or 1 where they spread by 30 % or more.
int supported_digits(const row_result& r, double why_figures::*field);

// ---- Lines ----

// Words wrapped at the width, after `lead` where there is one; continuation lines indented. A
// word longer than a line is broken where it must be.
std::vector<std::string> wrapped(const std::string& text, int width, int indent,
                                 const std::string& lead = "");
void print_wrapped(const std::string& text, int width, int indent, const std::string& lead = "");
// A group's heading in the tables: "floors", "the suite's programs", "alternatives".
const char* group_name(row_group g);
// Whether the inherited settings, `reaches` (reach_* bits), reach the row's guard.
bool reached(const program_entry& p, unsigned reaches);

// ---- The summary ----

// Other work on the CPUs, as the header and the summary say it.
std::string other_work(double share);
// That --only did not name the private tally, which runs as the unit: "" when it did.
std::string tally_note(const settings& s);
// Other work during the runs, as the summary's line or warning says it; "" when unknown.
std::string busy_line(const context& c);
// The summary's lines: rows over the cap, failures, the cheapest and dearest rows.
std::vector<std::string> verdicts(const std::vector<row_result>& rows, const settings& s);
// A cap shorter than the floor's run, a busy machine, rows whose runs spread several-fold,
// every group of rows whose runs overlap, and the unit costs' warnings.
std::vector<std::string> noise_warnings(const std::vector<row_result>& rows, int runs,
                                        const context& c);
// The timed rows that `in` takes, cheapest first, in groups whose runs overlap: a row joins the
// group before it when its fastest run is no faster than that group's slowest one.
std::vector<std::vector<const row_result*>> overlapping(const std::vector<row_result>& rows,
                                                        bool (*in)(const program_entry&));
// "a", "a and b", "a / b / c": the rows' guards, which may hold commas of their own.
std::string names_of(const std::vector<const row_result*>& rows);
// "the cap of 5.00 s", "their caps of 5.00 and 10.0 s": the caps of `rows`, each once.
std::string caps_of(const std::vector<const row_result*>& rows, double row_result::*cap);
// A multiple of the floor, "5.79x the floor"; below 1, "no different from the floor".
std::string times_floor(double x);
// The summary's last line: which guard to choose on this machine at this thread count, from the
// rows that finished; rows whose runs overlap named together. "" without timed runs.
std::string recommendation(const std::vector<row_result>& rows, const settings& s,
                           const context& c);

// ---- Records ----

// A CSV field, quoted where it must be.
std::string csv_field(const std::string& text);
// Appends one CSV line of `fields` (each with a name and a value), after a header line of their
// names when `header` is set.
template <typename Field>
void append_csv_line(std::string* out, const std::vector<Field>& fields, bool header) {
    if (header) {
        for (size_t i = 0; i < fields.size(); ++i) {
            *out += std::string(i == 0 ? "" : ",") + fields[i].name;
        }
        *out += "\n";
    }
    for (size_t i = 0; i < fields.size(); ++i) {
        *out += (i == 0 ? "" : ",") + csv_field(fields[i].value);
    }
    *out += "\n";
}
// A JSON string in valid UTF-8, whatever bytes `text` holds.
std::string json_string(const std::string& text);
// A group as the records name it: "floor", "program", "alternative".
const char* group_key(row_group g);
std::string csv_text(const std::vector<row_result>& rows, const settings& s, const context& c);
std::string json_text(const std::vector<row_result>& rows, const settings& s, const context& c);
// The JSON's "row_runs": each row's wall time and traced figures run by run, which a comparison
// tests (row_runs.cpp).
std::string row_runs_json(const std::vector<row_result>& rows);

// ---- Output ----

// The table is written as rows finish; CSV and JSON once at the end.
int terminal_width();
void print_cost_header(const settings& s, const context& c, int width);
// A row of each table; `previous` is the row printed before it in that table, or nullptr.
void print_cost_row(const row_result& r, const program_entry* previous, const context& c,
                    int width);
void print_why_header(int width);
void print_why_row(const row_result& r, const program_entry* previous, const context& c, int width,
                   int threads);
void print_timeline_header(int width);
void print_timeline_row(const row_result& r, const program_entry* previous, const context& c,
                        int width);
void print_account_header(int width);
void print_account_row(const row_result& r, const program_entry* previous, const context& c,
                       int width);
void print_summary(const std::vector<row_result>& rows, const settings& s, const context& c);
// --list: the rows chosen, as a table, CSV or JSON.
std::string list_text(const std::vector<const program_entry*>& rows, output_format format);
void print_list(const settings& s);
void print_csv(const std::vector<row_result>& rows, const settings& s, const context& c);
void print_json(const std::vector<row_result>& rows, const settings& s, const context& c);

// ---- The formats of the run's output (formats.cpp) ----
// Every format --format names, in the order --help gives them: a new one is a line here and
// its printer, and the command line takes it from this list.
struct output_format_entry {
    const char* name;
    output_format format;
    // What closes a run in it: the summary under the tables, or the records.
    void (*closing)(const std::vector<row_result>& rows, const settings& s, const context& c);
};
extern const std::vector<output_format_entry> output_formats;
// The entry --format VALUE names, or nullptr.
const output_format_entry* output_format_named(const std::string& value);
// "table, csv or json", from the list.
std::string output_format_words();
// What closes the run in the format asked for.
void print_closing_part(const std::vector<row_result>& rows, const settings& s, const context& c);

// ---- The JSON reader (json.cpp) ----

// A JSON reader for the records vornek writes, read back by --compare and --html: a value as a
// tree, numbers as doubles, strings decoded to UTF-8. The tree is compact, as a saved run may be
// tens of megabytes: its values lie in one array in the order of the text, each 24 bytes, a
// string's bytes left in the text (decoded in place) and each member's name kept once however
// often it recurs.
class json;

// One member of an object, as its members() give them.
struct json_member {
    const std::string& first;  // its name
    const json& second;        // its value
};

// The values directly inside an array or an object, in order.
template <typename Item>
class json_values {
public:
    class iterator {
    public:
        explicit iterator(const json* at) : at_(at) {}
        Item operator*() const;
        iterator& operator++();
        bool operator!=(const iterator& other) const { return at_ != other.at_; }

    private:
        const json* at_;
    };
    json_values(const json* first, size_t count) : first_(first), count_(count) {}
    iterator begin() const { return iterator(first_); }
    iterator end() const;
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

private:
    const json* first_;  // the first value, the one after its array or object
    size_t count_;
};

class json {
public:
    enum kind_t : unsigned char { null, boolean, number, string, array, object };

    kind_t kind() const { return kind_; }
    bool flag() const { return kind_ == boolean && flag_; }
    double value() const { return kind_ == number ? value_ : 0; }
    // A string's text; "" for any other value.
    std::string text() const { return kind_ == string ? std::string(chars_, size_) : ""; }
    // An array's values; none for any other value.
    json_values<const json&> items() const { return {this + 1, kind_ == array ? size_ : 0u}; }
    // An object's members, in order; none for any other value.
    json_values<json_member> members() const { return {this + 1, kind_ == object ? size_ : 0u}; }

    // The member `name` of an object (its first, if it has two), or nullptr.
    const json* find(const std::string& name) const;
    // A member that is a number, or `fallback`.
    double number_or(const std::string& name, double fallback) const;
    // A member that is a string, or "".
    std::string text_of(const std::string& name) const;

    // The value after this one and all inside it.
    const json* next() const { return this + 1 + (kind_ >= array ? span_ : 0); }
    const std::string& name() const { return *name_; }

private:
    friend class json_builder;
    const std::string* name_ = nullptr;  // an object's member's name; nullptr elsewhere
    union {
        double value_ = 0;   // a number's
        const char* chars_;  // a string's bytes
        size_t span_;        // an array's or object's values, all those inside it
    };
    uint32_t size_ = 0;  // a string's bytes; the values directly in an array or object
    kind_t kind_ = null;
    bool flag_ = false;  // a boolean's
};

template <typename Item>
Item json_values<Item>::iterator::operator*() const {
    if constexpr (std::is_same_v<Item, json_member>) {
        return {at_->name(), *at_};
    } else {
        return *at_;
    }
}

template <typename Item>
typename json_values<Item>::iterator& json_values<Item>::iterator::operator++() {
    at_ = at_->next();
    return *this;
}

template <typename Item>
typename json_values<Item>::iterator json_values<Item>::end() const {
    return iterator(count_ == 0 ? first_ : (first_ - 1)->next());
}

// A parsed text: its values, the text they keep their strings in, their members' names. It
// moves without copying its strings (and so cannot be copied).
class parsed_json {
public:
    parsed_json() = default;
    parsed_json(const parsed_json&) = delete;
    parsed_json& operator=(const parsed_json&) = delete;
    parsed_json(parsed_json&&) = default;
    parsed_json& operator=(parsed_json&&) = default;

    // The whole text's value: null before a text is parsed or where it was not JSON.
    const json& root() const;

private:
    friend class json_builder;
    friend std::string parse_json(std::string text, parsed_json* out, size_t max_values);
    std::unique_ptr<std::string> text_;
    std::vector<json> values_;
    std::unordered_set<std::string> names_;
};

// Parses `text` whole into *out; returns "" or what is wrong, with the byte offset. Past
// `max_values` values (each string, number, word, array and object one) it stops, so that the
// tree stays within a known size whatever the text. A text of 4 GB or more is refused.
std::string parse_json(std::string text, parsed_json* out,
                       size_t max_values = static_cast<size_t>(-1));

// ---- The page (html.cpp) ----

// vornek --html: one self-contained page, inline CSS and SVG and no script, that opens from a
// file offline; drawn from the run's JSON records, so that every figure on it is the records'.
struct comparison;  // compare/compare.hpp

// Text as HTML, in an element or an attribute: & < > " ' as references, control characters as
// the replacement character's; whatever else it holds stays text.
std::string html_escape(const std::string& text);

// A cell of a page's table that holds words, as text: left-aligned where the figures are not.
std::string html_text_cell(const std::string& text);

// One traced row's workers over the run: hits per millisecond of each worker in each of the
// equal slices of the run.
struct worker_timeline {
    std::string row;
    double run_s = 0;
    std::vector<std::vector<double>> rates;  // [worker][slice]
};

// Reads DIR/timeline-ROW.dat, as the traced runs write them (--trace-dir); "" or what is wrong.
std::string read_timeline_file(const std::string& path, const std::string& row,
                               worker_timeline* out);

// The run's page from its JSON records and the timelines of its traced rows; `more`, a section
// of the page's own HTML (--predict's), after the run's header.
std::string run_page(const json& run, const std::vector<worker_timeline>& timelines,
                     const std::string& more = "");

// The comparison's page.
std::string comparison_page(const comparison& c);

// Writes `page` to `path`: "" or why it could not.
std::string write_page(const std::string& path, const std::string& page);
