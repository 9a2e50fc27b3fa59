// The show room's library called directly on small inputs made by hand: the numbers as the tables
// print them, the JSON and CSV writers, and the header's line of each guard's uncontended path.
// Every expected value is worked out from the definitions, not taken from a run.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "vornek/explain/explain.hpp"
#include "vornek/own/own.hpp"
#include "vornek/run/run.hpp"
#include "vornek/show/show.hpp"
#include "vornek/vornek.hpp"


namespace {

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// ---- Numbers as the tables print them ----------------------------------------------------------

struct number_case {
    std::string name;
    std::function<std::string()> shown;
    std::string expected;
};

void PrintTo(const number_case& c, std::ostream* os) {
    *os << c.name;
}

class NumberForms : public testing::TestWithParam<number_case> {};

TEST_P(NumberForms, AreAsAPersonReadsThem) {
    EXPECT_EQ(GetParam().shown(), GetParam().expected);
}

number_case one(const std::string& name, std::string (*f)(double), double v,
                const std::string& expected) {
    return {name, [f, v] { return f(v); }, expected};
}

INSTANTIATE_TEST_SUITE_P(
    Table, NumberForms,
    testing::Values(
        // Three significant digits; k past ten thousand, M from 999500 (it rounds to 1.0M).
        one("zero", short_number, 0, "0.00"), one("below_a_hundredth", short_number, 0.004, "<0.01"),
        one("units", short_number, 4.156, "4.16"), one("tens", short_number, 12.34, "12.3"),
        one("hundreds", short_number, 123.4, "123"), one("thousands", short_number, 9999, "9999"),
        one("ten_thousands", short_number, 12345, "12k"),
        one("just_below_a_million", short_number, 999499, "999k"),
        one("a_million_rounded", short_number, 999500, "1.0M"),
        one("tens_of_millions", short_number, 12345678, "12M"),
        // A share: none, under half a percent, whole percentages.
        one("no_share", percent, 0, "0%"), one("negative_share", percent, -0.5, "0%"),
        one("tiny_share", percent, 0.004, "<1%"), one("a_share", percent, 0.123, "12%"),
        one("whole", percent, 1, "100%"),
        // Waits: ns, then us, ms and s with three digits.
        one("nanoseconds", duration_ns, 31, "31ns"), one("just_below_a_us", duration_ns, 999, "999ns"),
        one("microseconds", duration_ns, 1860, "1.86us"), one("tens_of_us", duration_ns, 12000, "12.0us"),
        one("hundreds_of_us", duration_ns, 340000, "340us"),
        one("milliseconds", duration_ns, 2.5e6, "2.50ms"), one("seconds", duration_ns, 3e9, "3.00s"),
        // A bound rounds up at the digits shown, never below what it bounds.
        one("bound_of_hundredths", below, 0.0123, "<0.02"),
        one("bound_of_tenths", below, 12.01, "<12.1"), one("bound_of_units", below, 150.2, "<151"),
        one("never", one_in, 0, "never"), one("one_in_two", one_in, 0.5, "1 in 2.0"),
        one("one_in_a_thousand", one_in, 0.001, "1 in 1000"),
        // Fewer than 10 switches in a run: the bound of what 10 would be, per 1000 hits.
        number_case{"switches_without_hits", [] { return per_1k_hits(5, 0); }, "-"},
        number_case{"few_switches", [] { return per_1k_hits(9, 400000); }, "<0.03"},
        number_case{"enough_switches", [] { return per_1k_hits(4150, 1000000); }, "4.15"},
        number_case{"grouped", [] { return grouped(5000000); }, "5,000,000"},
        number_case{"grouped_thousand", [] { return grouped(1000); }, "1,000"},
        number_case{"grouped_small", [] { return grouped(999); }, "999"},
        number_case{"zeros_after_the_point", [] { return without_trailing_zeros("11.0"); }, "11"},
        number_case{"zeros_before_a_unit", [] { return without_trailing_zeros("2.20us"); }, "2.2us"},
        number_case{"no_point", [] { return without_trailing_zeros("120"); }, "120"}),
    case_name<number_case>);

// A guard whose traced runs measure everything: owner changes, waits, futile wake-ups.
const program_entry measured_guard = {"test_row", "test_program", "test guard", row_group::program,
                                      1, false, nullptr, true, true, true, 0};

// A row whose traced runs gave `field` a median `m`, lowest `lo` and highest `hi`.
row_result traced_row(double why_figures::*field, double m, double lo, double hi, bool bimodal) {
    row_result r;
    r.program = &measured_guard;
    r.traced = true;
    r.why.*field = m;
    r.why_lo.*field = lo;
    r.why_hi.*field = hi;
    if (bimodal) {
        r.bimodal.push_back(field);
    }
    return r;
}

struct spread_case {
    std::string name;
    double why_figures::*field;
    std::string (*shown)(double);
    double m, lo, hi;
    bool bimodal;
    size_t width;
    std::string expected;
};

void PrintTo(const spread_case& c, std::ostream* os) {
    *os << c.name;
}

class SpreadDigits : public testing::TestWithParam<spread_case> {};

// Half the range over the median: under 5 % the figure as it is, under 30 % two significant
// digits after a '~', else one; two groups far apart as both ends, or "split" without room.
TEST_P(SpreadDigits, ShowTheDigitsTheRunsSupport) {
    const spread_case& c = GetParam();
    EXPECT_EQ(with_spread(traced_row(c.field, c.m, c.lo, c.hi, c.bimodal), c.field, c.shown, c.width),
              c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpreadDigits,
    testing::Values(
        spread_case{"within_five_percent", &why_figures::owner_changes_per_hit, percent, 0.4, 0.39,
                    0.41, false, 6, "40%"},
        spread_case{"ten_percent", &why_figures::hits_per_stint, short_number, 12.34, 11, 14, false,
                    5, "~12"},
        spread_case{"over_thirty_percent", &why_figures::hits_per_stint, short_number, 123, 60, 200,
                    false, 5, "~100"},
        spread_case{"a_bound_stays_a_bound", &why_figures::waited_share, percent, 0.004, 0.001,
                    0.02, false, 6, "<1%"},
        spread_case{"two_groups", &why_figures::owner_changes_per_hit, percent, 0.3, 0.2, 0.6, true,
                    8, "20%|60%"},
        spread_case{"two_groups_without_room", &why_figures::owner_changes_per_hit, percent, 0.3,
                    0.2, 0.6, true, 6, "split"},
        spread_case{"two_groups_to_one_digit", &why_figures::wait_p99_ns, duration_ns, 2000, 1234,
                    5678, true, 13, "1.00us|6.00us"}),
    case_name<spread_case>);

// ---- The records -------------------------------------------------------------------------------

struct escape_case {
    std::string name;
    std::string text;
    std::string json;
    std::string csv;
};

void PrintTo(const escape_case& c, std::ostream* os) {
    *os << c.name;
}

class RecordEscapes : public testing::TestWithParam<escape_case> {};

// JSON strings stay valid JSON in valid UTF-8 whatever bytes come; CSV quotes a field only where
// a comma, quote or line break would split it.
TEST_P(RecordEscapes, KeepEveryFieldWhole) {
    EXPECT_EQ(json_string(GetParam().text), GetParam().json);
    EXPECT_EQ(csv_field(GetParam().text), GetParam().csv);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecordEscapes,
    testing::Values(
        escape_case{"plain", "one mutex", "\"one mutex\"", "one mutex"},
        escape_case{"quote_and_backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\"\"b\\c\""},
        escape_case{"comma", "mutex, passive", "\"mutex, passive\"", "\"mutex, passive\""},
        escape_case{"controls", "a\nb\x01\x7f", "\"a\\u000ab\\u0001\\u007f\"", "\"a\nb\x01\x7f\""},
        escape_case{"utf8_kept", "caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80",
                    "\"caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80\"",
                    "caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80"},
        escape_case{"stray_byte", "a\xff", "\"a\\ufffd\"", "a\xff"},
        escape_case{"cut_sequence", "\xe2\x80", "\"\\ufffd\\ufffd\"", "\xe2\x80"},
        escape_case{"overlong_sequence", "\xc0\xaf", "\"\\ufffd\\ufffd\"", "\xc0\xaf"},
        // No lead byte from f5 on starts a sequence, nor does an overlong form, a surrogate or
        // a code point past U+10FFFF.
        escape_case{"beyond_unicode", "\xf5\x80\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"",
                    "\xf5\x80\x80\x80"},
        escape_case{"lead_byte_ff", "\xff\x80\x80", "\"\\ufffd\\ufffd\\ufffd\"", "\xff\x80\x80"},
        escape_case{"overlong_three_bytes", "\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\"",
                    "\xe0\x80\xaf"},
        escape_case{"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", "\xed\xa0\x80"},
        escape_case{"past_u10ffff", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"",
                    "\xf4\x90\x80\x80"},
        escape_case{"highest_code_point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"",
                    "\xf4\x8f\xbf\xbf"}),
    case_name<escape_case>);

// A JSON reader written for the test: objects as their members in order, arrays as their items,
// anything else as its text. Refuses what is not JSON.
struct json_node {
    std::string text;
    std::vector<std::pair<std::string, json_node>> members;
    std::vector<json_node> items;
};

class json_reader {
public:
    explicit json_reader(const std::string& text) : s_(text) {}
    bool whole(json_node* out) { return value(out) && (space(), at_ == s_.size()); }

private:
    void space() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n')) {
            ++at_;
        }
    }
    bool take(char c) {
        space();
        return at_ < s_.size() && s_[at_] == c && (++at_, true);
    }
    bool string(std::string* out) {
        if (!take('"')) {
            return false;
        }
        for (; at_ < s_.size() && s_[at_] != '"'; ++at_) {
            const unsigned char c = static_cast<unsigned char>(s_[at_]);
            if (c < 0x20) {
                return false;
            }
            if (c == '\\') {
                const std::string escapes = "\"\\/bfnrtu";
                if (++at_ >= s_.size() || escapes.find(s_[at_]) == std::string::npos) {
                    return false;
                }
                out->push_back('\\');
            }
            out->push_back(s_[at_]);
        }
        return take('"');
    }
    bool value(json_node* out) {
        space();
        if (at_ < s_.size() && s_[at_] == '"') {
            out->text = "\"";
            std::string inside;
            return string(&inside) && (out->text += inside + "\"", true);
        }
        if (take('{')) {
            bool more = !take('}');
            while (more) {
                std::pair<std::string, json_node> m;
                if (!string(&m.first) || !take(':') || !value(&m.second)) {
                    return false;
                }
                out->members.push_back(m);
                more = take(',');
                if (!more && !take('}')) {
                    return false;
                }
            }
            return true;
        }
        if (take('[')) {
            bool more = !take(']');
            while (more) {
                out->items.emplace_back();
                if (!value(&out->items.back())) {
                    return false;
                }
                more = take(',');
                if (!more && !take(']')) {
                    return false;
                }
            }
            return true;
        }
        const size_t start = at_;
        while (at_ < s_.size() && std::string("-+.0123456789eEnulltrfas").find(s_[at_]) != std::string::npos) {
            ++at_;
        }
        out->text = s_.substr(start, at_ - start);
        const bool word = out->text == "null" || out->text == "true" || out->text == "false";
        return word || (!out->text.empty() && out->text.find_first_of("0123456789") != std::string::npos &&
                        out->text.find_first_of("nultrfas") == std::string::npos);
    }

    const std::string& s_;
    size_t at_ = 0;
};

std::vector<std::string> names_of(const json_node& object) {
    std::vector<std::string> names;
    for (const auto& m : object.members) {
        names.push_back(m.first);
    }
    return names;
}

std::map<std::string, std::string> texts_of(const json_node& object) {
    std::map<std::string, std::string> texts;
    for (const auto& m : object.members) {
        texts[m.first] = m.second.text;
    }
    return texts;
}

const program_entry floor_row = {"floor_row", "floor_program", "private \"tally\"", row_group::floor,
                                 1, true, nullptr, false, false, false, reach_all};
const program_entry set_row = {"set_row", "set_program", "set guard", row_group::alternative, 0,
                               true, "NAME=value", true, true, false, reach_openmp};

// One row timed (run 0.5 s, the floor), one that failed; a CPU whose name needs escaping.
struct two_rows {
    settings s;
    context c;
    std::vector<row_result> rows;
    two_rows() {
        s.samples = 1000;
        s.threads = 2;
        s.runs = 3;
        s.traced = false;
        c.cpus = 2;
        c.cpu = "CPU \"X\"\t2";
        c.inherited = {"OMP_WAIT_POLICY=active"};
        c.reaches = reach_openmp;
        rows.resize(2);
        rows[0].program = &floor_row;
        rows[0].hits = 785;
        rows[0].timed = true;
        rows[0].wall_s = rows[0].wall_min_s = rows[0].wall_max_s = 0.5;
        rows[0].x_floor = 1;
        rows[1].program = &set_row;
        rows[1].hits = 786;
        rows[1].error = "exited with status 3: \"no\"";
    }
};

// The run's settings, then one object per row with the same fields as the CSV's header, then
// the summary, the warnings and the unit costs, whose first fields are the CSV's last ones:
// text that may be absent is null, a number is a number.
TEST(Records, JsonHoldsEveryRowWithTheCsvFields) {
    const two_rows t;
    json_node top;
    ASSERT_TRUE(json_reader(json_text(t.rows, t.s, t.c)).whole(&top)) << json_text(t.rows, t.s, t.c);
    EXPECT_EQ(names_of(top),
              (std::vector<std::string>{"points", "threads", "runs", "cpus", "cpu", "removed",
                                        "inherited", "other_busy_before", "other_busy_during", "rows",
                                        "summary", "warnings", "unit_costs",
                                        "handoff_states", "row_runs"}));
    const std::map<std::string, std::string> run = texts_of(top);
    EXPECT_EQ(run.at("points"), "1000");
    EXPECT_EQ(run.at("cpu"), "\"CPU \\\"X\\\"\\u00092\"");
    EXPECT_EQ(run.at("other_busy_before"), "null");
    ASSERT_EQ(top.members[9].second.items.size(), 2u);

    const std::string csv = csv_text(t.rows, t.s, t.c);
    const std::string csv_header = csv.substr(0, csv.find('\n'));
    const json_node& costs = top.members[12].second;
    for (const json_node& row : top.members[9].second.items) {
        // The row's own fields, then the unit costs' fields, which come before their "note".
        std::string names;
        for (const std::string& n : names_of(row)) {
            names += (names.empty() ? "" : ",") + n;
        }
        for (const std::string& n : names_of(costs)) {
            if (n == "note") {
                break;
            }
            names += "," + n;
        }
        EXPECT_EQ(names, csv_header);
    }
    // Not measured: said so, every figure null.
    const std::map<std::string, std::string> cost = texts_of(costs);
    EXPECT_EQ(cost.at("unit_costs_status"), "\"skipped\"");
    EXPECT_EQ(cost.at("handoff_ns"), "null");
    EXPECT_EQ(cost.at("futex_call_ns_q3"), "null");
    EXPECT_EQ(cost.at("note"), "\"not measured: --no-calibrate\"");
    const std::map<std::string, std::string> timed = texts_of(top.members[9].second.items[0]);
    EXPECT_EQ(timed.at("row"), "\"floor_row\"");
    EXPECT_EQ(timed.at("guard"), "\"private \\\"tally\\\"\"");
    EXPECT_EQ(timed.at("setting"), "null");
    EXPECT_EQ(timed.at("hits"), "785");
    EXPECT_EQ(timed.at("wall_s"), "0.500000");
    EXPECT_EQ(timed.at("x_floor"), "1.0000");
    EXPECT_EQ(timed.at("status"), "\"exact\"");
    EXPECT_EQ(timed.at("traced_status"), "null");
    EXPECT_EQ(timed.at("reached_by"), "null");
    EXPECT_EQ(timed.at("inherited"), "\"OMP_WAIT_POLICY=active\"");
    const std::map<std::string, std::string> failed = texts_of(top.members[9].second.items[1]);
    EXPECT_EQ(failed.at("setting"), "\"NAME=value\"");
    EXPECT_EQ(failed.at("hits"), "null");
    EXPECT_EQ(failed.at("wall_s"), "null");
    EXPECT_EQ(failed.at("status"), "\"failed\"");
    EXPECT_EQ(failed.at("reached_by"), "\"OMP_WAIT_POLICY=active\"");
    EXPECT_EQ(failed.at("error"), "\"exited with status 3: \\\"no\\\"\"");
}

// ---- The header's line of each guard's uncontended path -----------------------------------------

struct path_line_case {
    std::string name;
    std::map<std::string, double> medians;  // by row
    std::vector<std::string> errors;         // the unit costs' failed measurements
    std::vector<std::string> expected;       // the header's unit-cost lines, at 80 columns
};

void PrintTo(const path_line_case& c, std::ostream* os) {
    *os << c.name;
}

class PathLine : public testing::TestWithParam<path_line_case> {};

// Each path under its row's guard, in the rows' order, to two significant digits; a guard's name
// kept whole on a line; a failed twin counted.
TEST_P(PathLine, ShowsEachPathUnderItsGuard) {
    unit_costs u;
    u.measured = true;
    for (const auto& [row, ns] : GetParam().medians) {
        u.path[row] = {ns, ns, ns, 21};
    }
    u.figures.errors = GetParam().errors;
    EXPECT_EQ(unit_costs_lines(u, 80), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Header, PathLine,
    testing::Values(
        path_line_case{"wrapped_between_guards",
                       {{"omp_vornek_critical+passive", 15.69},
                        {"pthreads_vornek_condvar", 18.99},
                        {"pthreads_vornek_locking", 7.64},
                        {"baseline_atomic", 7.30}},
                       {},
                       {"unit costs: none measured",
                        "uncontended path: one atomic add 7.3 ns; one mutex 7.6 ns;",
                        "  mutex + condvar + flag 19 ns; OpenMP critical, passive 16 ns"}},
        path_line_case{"two_digits_at_every_size",
                       {{"pthreads_vornek_spin", 9.96}, {"pthreads_vornek_ticket", 1234}},
                       {},
                       {"unit costs: none measured",
                        "uncontended path: spinlock 10 ns; ticket lock 1.2 us"}},
        path_line_case{"a_twin_failed",
                       {{"pthreads_vornek_locking", 7.64}},
                       {"path.pthreads_vornek_condvar: the path twin exited with status 1"},
                       {"unit costs: none measured; 1 measurement failed (in the warnings)",
                        "uncontended path: one mutex 7.6 ns; 1 twin failed (in the warnings)"}},
        path_line_case{"no_row_with_a_twin", {}, {}, {"unit costs: none measured"}}),
    case_name<path_line_case>);

// ---- The JSON reader --------------------------------------------------------------------------

// A parsed value written back in one canonical form: strings with their bytes as they are,
// numbers by %g, members as "name":value in their order.
std::string canonical(const json& v) {
    switch (v.kind()) {
    case json::null:
        return "null";
    case json::boolean:
        return v.flag() ? "true" : "false";
    case json::number: {
        char text[32];
        std::snprintf(text, sizeof text, "%g", v.value());
        return text;
    }
    case json::string:
        return "\"" + v.text() + "\"";
    case json::array: {
        std::string out;
        for (const json& item : v.items()) {
            out += (out.empty() ? "" : ",") + canonical(item);
        }
        return "[" + out + "]";
    }
    case json::object: {
        std::string out;
        for (const auto& m : v.members()) {
            out += (out.empty() ? "" : ",") + ("\"" + m.first + "\":") + canonical(m.second);
        }
        return "{" + out + "}";
    }
    }
    return "?";
}

struct json_case {
    std::string name;
    std::string text;
    std::string read;   // canonical() of what it reads, where it reads
    std::string error;  // what parse_json says is wrong, where it refuses
    size_t max_values = static_cast<size_t>(-1);
};

void PrintTo(const json_case& c, std::ostream* os) {
    *os << c.name;
}

class JsonReader : public testing::TestWithParam<json_case> {};

TEST_P(JsonReader, ReadsOrRefusesWithTheByte) {
    const json_case& c = GetParam();
    parsed_json parsed;
    EXPECT_EQ(parse_json(c.text, &parsed, c.max_values), c.error);
    EXPECT_EQ(canonical(parsed.root()), c.error.empty() ? c.read : "null");
}

const std::string nested_65 = std::string(65, '[') + std::string(65, ']');
const std::string nested_66 = std::string(66, '[') + std::string(66, ']');

INSTANTIATE_TEST_SUITE_P(
    Json, JsonReader,
    testing::Values(
        // Values after a nested one land where they belong, names and all.
        json_case{"siblings_after_nesting",
                  R"({"a": [1, [2, 3], {"b": 4}], "c": {"d": []}, "e": 5, "f": {}})",
                  R"({"a":[1,[2,3],{"b":4}],"c":{"d":[]},"e":5,"f":{}})", ""},
        json_case{"a_name_again_in_each_object", R"([{"a": 1, "b": "x"}, {"b": "y", "a": 2}])",
                  R"([{"a":1,"b":"x"},{"b":"y","a":2}])", ""},
        json_case{"a_name_twice_kept_twice", R"({"a": 1, "a": 2})", R"({"a":1,"a":2})", ""},
        json_case{"words_and_numbers", " [true, false, null, -0.5e2, 1E+2, 0] ",
                  "[true,false,null,-50,100,0]", ""},
        json_case{"a_lone_value", "\"\"", "\"\"", ""},
        // Escapes decoded, each string whole beside those before and after it.
        json_case{"simple_escapes", R"(["a\"b\\c\/d", "\b\f\n\r\t", "after"])",
                  "[\"a\"b\\c/d\",\"\b\f\n\r\t\",\"after\"]", ""},
        json_case{"code_points", R"(["\u00e9\u20ac", "\ud83d\ude00", "x"])",
                  "[\"\xc3\xa9\xe2\x82\xac\",\"\xf0\x9f\x98\x80\",\"x\"]", ""},
        json_case{"lone_surrogates", R"(["\ud800x", "\udc00", "\ud800\u0041"])",
                  "[\"\xef\xbf\xbdx\",\"\xef\xbf\xbd\",\"\xef\xbf\xbd\"]", ""},
        json_case{"a_nul_in_a_string", R"(["a\u0000b"])", std::string("[\"a\0b\"]", 7), ""},
        json_case{"escapes_in_a_name", R"({"a\u00e9\n": 1, "a": 2})",
                  "{\"a\xc3\xa9\n\":1,\"a\":2}", ""},
        json_case{"nested_as_deep_as_allowed", nested_65,
                  std::string(65, '[') + std::string(65, ']'), ""},
        json_case{"as_many_values_as_allowed", "[1, 2, 3]", "[1,2,3]", "", 4},
        // Refused, at the byte where the text goes wrong.
        json_case{"empty", "", "", "the text ends where a value was expected at byte 0"},
        json_case{"a_comma_before_the_end", "[1,]", "", "a value expected at byte 3"},
        json_case{"no_comma", "[1 2]", "", "']' expected at byte 3"},
        json_case{"no_colon", R"({"a" 1})", "", "':' expected at byte 5"},
        json_case{"no_comma_between_members", R"({"a":1 "b":2})", "", "'}' expected at byte 7"},
        json_case{"a_name_not_a_string", "{1:2}", "", "a string expected at byte 1"},
        json_case{"an_unfinished_string", "\"abc", "", "an unfinished string at byte 4"},
        json_case{"a_control_character", "\"a\x01\"", "",
                  "a control character in a string at byte 3"},
        json_case{"a_bad_escape", R"("\x")", "", "a bad escape at byte 3"},
        json_case{"a_bad_code_point", R"("\u12G4")", "", "a bad \\u escape at byte 6"},
        json_case{"a_number_past_a_double", "[1e999]", "",
                  "a number too large for a double at byte 1"},
        json_case{"a_word_cut_short", "tru", "", "a value expected at byte 0"},
        json_case{"text_after_the_end", "[1] x", "", "text after the end at byte 4"},
        json_case{"nested_too_deep", nested_66, "", "nested too deep at byte 65"},
        json_case{"more_values_than_allowed", "[1, 2, 3]", "",
                  "more values than the limit at byte 6", 3}),  // before the space
    case_name<json_case>);

TEST(JsonReader, FindsTheFirstMemberOfAName) {
    parsed_json parsed;
    ASSERT_EQ(parse_json(R"({"a": 1, "s": "t", "a": 2, "o": {"a": 3}})", &parsed), "");
    const json& top = parsed.root();
    EXPECT_EQ(top.number_or("a", -1), 1);
    EXPECT_EQ(top.text_of("s"), "t");
    EXPECT_EQ(top.text_of("a"), "");
    EXPECT_EQ(top.number_or("missing", -1), -1);
    ASSERT_NE(top.find("o"), nullptr);
    EXPECT_EQ(top.find("o")->number_or("a", -1), 3);
    EXPECT_EQ(top.items().size(), 0u);  // an object's values are its members
    EXPECT_EQ(top.members().size(), 4u);
    // Moved, the tree keeps its strings.
    parsed_json moved = std::move(parsed);
    EXPECT_EQ(moved.root().text_of("s"), "t");
    EXPECT_EQ(canonical(moved.root()), R"({"a":1,"s":"t","a":2,"o":{"a":3}})");
}

// ---- The page -------------------------------------------------------------------------------------

// What could not be measured is said in words on the page, as the figures are: a line led by the
// keys of the figures it is about names them as the table does; any other line stays as it is.
TEST(Page, SaysTheUnitCostsThatFailedInWords) {
    parsed_json parsed;
    ASSERT_EQ(parse_json(R"({"points": 20000, "threads": 1, "cpu": "a CPU", "rows": [],
        "unit_costs": {"wake_same_ns": 1680,
          "unit_costs_errors": "wake.near (CPUs 0,1): no wake found its thread asleep; handoff: 3 of 105 pairs left out; cannot read the CPUs: x",
          "unit_costs_absent": "wake.near, wake.far: need two CPUs, has 1; path.own (its twin): not built"}})",
                         &parsed),
              "");
    const std::string page = run_page(parsed.root(), {});
    for (const char* said :
         {"futex wake to run across the fastest pair (CPUs 0,1): no wake found its thread asleep; "
          "cache-line handoff over the pairs: 3 of 105 pairs left out; cannot read the CPUs: x",
          "futex wake to run across the fastest pair, futex wake to run across the slowest pair: "
          "need two CPUs, has 1; uncontended path of own (its twin): not built"}) {
        EXPECT_NE(page.find(said), std::string::npos) << said << " not in\n" << page;
    }
    for (const char* key : {"wake.near", "wake.far", "path.own"}) {
        EXPECT_EQ(page.find(key), std::string::npos) << key;
    }
}

}  // namespace
