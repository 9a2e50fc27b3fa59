// The CSV and JSON records: every figure of every row, unrounded; what does not apply is empty
// in CSV and null in JSON.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "vornek/explain/explain.hpp"
#include "vornek/run/run.hpp"
#include "vornek/show/show.hpp"

// Turns measured rows into CSV or JSON text and writes it to stdout. For one row, fields_of joins
// the lists from row_fields, timed_fields, traced_fields and ledger_fields into a single ordered
// list of names and ready-made text values. Both csv_text and json_text start from that list, so a
// field added there reaches both formats. A figure that does not apply travels as an empty string,
// and json_value decides whether it ends up as null or as "". The unit costs are repeated on each
// CSV row but stand once, beside the rows, in the JSON.
std::string csv_field(const std::string& text) {
    // Quotes are added only where a comma, a quote or a line break would otherwise split the
    // field. Inside them a quote is doubled: a"b comes out as "a""b".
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

namespace {

// The length of the UTF-8 sequence that starts at `at`, or 0 when it is not a valid one: no
// lead byte c0, c1 or f5 to ff, no overlong form, no surrogate, nothing past U+10FFFF. The
// second byte's range depends on the lead; every other continuation byte is 80 to bf.
size_t utf8_length(const std::string& text, size_t at) {
    // Plain char may be signed, and then a byte such as e2 would be negative and fail all the
    // range tests below.
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const size_t n = c >= 0xc2 && c <= 0xdf   ? 2
                     : c >= 0xe0 && c <= 0xef ? 3
                     : c >= 0xf0 && c <= 0xf4 ? 4
                                              : 0;
    // The size test comes before any continuation byte is read, so a sequence cut off by the end
    // of the text counts as invalid and is not read past.
    if (n == 0 || at + n > text.size()) {
        return 0;
    }
    // After e0 a second byte under a0 would be an overlong form, as would one under 90 after f0.
    // After ed, anything over 9f would be a surrogate, and after f4, anything over 8f would pass
    // U+10FFFF.
    const unsigned char low = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
    const unsigned char high = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
    for (size_t k = 1; k < n; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[at + k]);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xbf)) {
            return 0;
        }
    }
    return n;
}

}  // namespace

// Text from outside reaches here already printable; the quoting of a long argument adds an
// ellipsis in UTF-8. Whatever else comes, the string stays valid JSON in valid UTF-8.
std::string json_string(const std::string& text) {
    // Goes byte by byte, with the tests in order: the two characters that need a backslash, the
    // control codes, plain ASCII, then whole UTF-8 sequences. A byte that fits none of these is
    // replaced.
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
            // The loop's own ++i takes the last step: a two-byte sequence at 0 moves i to 1 here
            // and to 2 for the next round.
            i += n - 1;
        } else {
            // Only one byte is given up at a time, and the next is tried afresh. A three-byte
            // sequence cut to its first two bytes therefore gives two replacement characters.
            out += "\\ufffd";
        }
    }
    return out + "\"";
}

// These keys go into the records and into --list alike, so changing one changes both outputs.
// There is no default case, which lets a compiler that checks enum switches point out a group
// without a key; the last return covers a value outside the three.
const char* group_key(row_group g) {
    switch (g) {
        case row_group::floor: return "floor";
        case row_group::program: return "program";
        case row_group::alternative: return "alternative";
    }
    return "";
}

namespace {

// Ties a figure's member in why_figures to its field name and to the names of its lowest and
// highest columns. The names are literals because a field keeps only a pointer to its name.
struct why_name {
    double why_figures::*field;
    const char* name;
    const char* min_name;
    const char* max_name;
};

// The # makes the member's name into text, so wait_p50_ns also yields "wait_p50_ns_min" and
// "wait_p50_ns_max". Renaming the member renames the columns.
#define VORNEK_WHY_NAME(f) {&why_figures::f, #f, #f "_min", #f "_max"}
// For members whose field carries a prefix: again_share becomes "timeline_again_share".
#define VORNEK_TIMELINE_NAME(f) \
    {&why_figures::f, "timeline_" #f, "timeline_" #f "_min", "timeline_" #f "_max"}
// A figure listed here gets _min and _max columns and is tested for two modes. Each name must
// match one in traced_fields letter for letter; otherwise fields_of finds no partner and leaves
// the two columns out without a word. The order here sets only the order of names in "bimodal".
const why_name why_names[] = {
    VORNEK_WHY_NAME(traced_wall_s),       VORNEK_WHY_NAME(owner_changes_per_hit),
    VORNEK_WHY_NAME(hits_per_stint),      VORNEK_WHY_NAME(wait_p50_ns),
    VORNEK_WHY_NAME(wait_p99_ns),         VORNEK_WHY_NAME(wait_max_ns),
    VORNEK_WHY_NAME(waited_share),        VORNEK_WHY_NAME(first_done),
    VORNEK_WHY_NAME(last_done),           VORNEK_WHY_NAME(full_concurrency_share),
    VORNEK_WHY_NAME(cpu_wait_share),      VORNEK_WHY_NAME(futile_wakeups_per_hit),
    VORNEK_WHY_NAME(sampled_owner_share), VORNEK_WHY_NAME(queue_share_of_cpu_demand),
    VORNEK_WHY_NAME(futile_wakeups_per_wakeup),
    VORNEK_TIMELINE_NAME(again_share),    VORNEK_TIMELINE_NAME(handoff_share),
    VORNEK_TIMELINE_NAME(woken_share),    VORNEK_TIMELINE_NAME(held_share),
    VORNEK_TIMELINE_NAME(again_mean_ns),  VORNEK_TIMELINE_NAME(handoff_mean_ns),
    VORNEK_TIMELINE_NAME(woken_mean_ns),  VORNEK_TIMELINE_NAME(span_estimate),
};
#undef VORNEK_WHY_NAME
#undef VORNEK_TIMELINE_NAME

// Joins with spaces the names of the figures that is_bimodal picks for this row. With none the
// result is empty, which json_value turns into null.
std::string bimodal_names(const row_result& r) {
    std::string names;
    for (const why_name& n : why_names) {
        if (is_bimodal(r, n.field)) {
            names += (names.empty() ? "" : " ") + std::string(n.name);
        }
    }
    return names;
}

// The name is borrowed, not copied, so whatever it points to must outlive the field. Literals do;
// csv_text has to take care of its unit cost names.
struct field {
    const char* name;
    std::string value;  // "" when it does not apply
};

// A value below 0 counts as not applicable even when `applies` is true, so callers can pass -1 for
// an absent figure. Zero is a real value and is printed. The default format keeps six significant
// digits: 0.1234567 gives 0.123457.
std::string figure(double v, bool applies, const char* f = "%.6g") {
    return applies && v >= 0 ? format(f, v) : "";
}

// A figure that may be below 0 (a share that a longer hold outweighs): where the run has it.
std::string signed_figure(double v, bool applies, const char* f) {
    // There is no test of the sign, so -0.02 is printed, and a -1 would be too: the caller's
    // condition alone must rule out an absent share.
    return applies ? format(f, v) : "";
}

// The first match wins: an error text outranks the cap, and the cap outranks being done. A row
// that has none of the three gets an empty status.
std::string status_of(bool done, bool over, const std::string& failed) {
    return !failed.empty() ? "failed" : over ? "over_cap" : done ? "exact" : "";
}

// What the row is, and what it ran on.
std::vector<field> row_fields(const row_result& r, const settings& s, const context& c) {
    const program_entry& p = *r.program;
    std::string inherited, reaching;
    for (const std::string& e : c.inherited) {
        inherited += (inherited.empty() ? "" : " ") + e;
    }
    // When the settings reach the row, the whole inherited list is given, not just the part that
    // matters to its guard.
    if (reached(p, c.reaches)) {
        reaching = inherited;
    }
    // A --preload row runs with its library, which reaches its guard unless it was found not to.
    std::string setting = p.setting != nullptr ? p.setting : "";
    // The library is shown as the setting a user would type, after the row's own: a setting A=1
    // with a library x.so reads "A=1 LD_PRELOAD=x.so".
    if (p.preload != nullptr) {
        const std::string preload = std::string("LD_PRELOAD=") + p.preload;
        setting += (setting.empty() ? "" : " ") + preload;
        if (!r.preload_unreached) {
            reaching += (reaching.empty() ? "" : " ") + preload;
        }
    }
    return {
        {"row", p.row},
        {"program", p.binary},
        {"setting", setting},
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
    };
}

// The timed runs' figures.
std::vector<field> timed_fields(const row_result& r, const settings& s) {
    const bool t = r.timed;
    // The arguments of figure are worked out even when it then returns "", so the divisions below
    // also use at least 1 for the hits. This flag is what keeps a row without hits from showing a
    // figure.
    const bool per_hit = t && r.hits > 0;
    const bool capped = r.over_cap;
    const bool used = t || capped;  // CPU time and switches: a capped run's until the cap
    // "runs" is 0 when timing is off, the number asked for when the row kept no timed run, and
    // otherwise the number kept: 5 asked for and 3 kept gives 3.
    return {
        {"runs", std::to_string(!s.timed ? 0
                                : r.timed_runs.empty() ? static_cast<size_t>(s.runs)
                                                       : r.timed_runs.size())},
        {"hits", t || r.traced ? std::to_string(r.hits) : ""},
        {"status", s.timed ? status_of(t, capped, r.error) : ""},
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
    };
}

// The traced runs' figures, as `w` gives them: their median, lowest or highest.
std::vector<field> traced_fields(const row_result& r, const why_figures& w, const settings& s) {
    // fields_of calls this three times and pairs the results by position, so the number and order
    // of fields must not depend on `w`. Only the values may differ or be empty.
    const bool x = r.traced;
    // Wait figures from too few samples are left empty, and the 99th percentile has a threshold of
    // its own. Both look at the samples of the `w` passed in, so a lowest value can be empty where
    // the median is not.
    const bool waits = x && w.wait_samples >= few_samples;
    const bool p99 = x && w.wait_samples >= few_samples_p99;
    // A stopped run is not "exact", and only then is traced_hits_done filled in. For
    // traced_over_timed, -1 stands in when there is no timed wall time to divide by; 2.4 s traced
    // over 1.2 s timed gives 2.0000.
    return {
        {"traced_status", s.traced ? status_of(x && !w.stopped, r.trace_over_cap, r.trace_error)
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
        {"traced_over_timed",
         figure(r.timed && r.wall_s > 0 ? w.traced_wall_s / r.wall_s : -1, x, "%.4f")},
        {"timeline_again", figure(w.again_count, x, "%.0f")},
        {"timeline_handoff", figure(w.handoff_count, x, "%.0f")},
        {"timeline_woken", figure(w.woken_count, x, "%.0f")},
        {"timeline_again_per_hit", figure(w.again_per_hit, x)},
        {"timeline_handoff_per_hit", figure(w.handoff_per_hit, x)},
        {"timeline_woken_per_hit", figure(w.again_per_hit >= 0 ? w.woken_per_hit : -1, x)},
        {"timeline_again_share", signed_figure(w.again_share, x && has_timeline(w), "%.4f")},
        {"timeline_handoff_share", signed_figure(w.handoff_share, x && has_timeline(w), "%.4f")},
        {"timeline_woken_share", signed_figure(w.woken_share, x && has_timeline(w), "%.4f")},
        {"timeline_held_share", figure(w.held_share, x, "%.4f")},
        {"timeline_again_mean_ns", figure(w.again_mean_ns, x, "%.5g")},
        {"timeline_again_mean_se_ns", figure(w.again_mean_se_ns, x, "%.3g")},
        {"timeline_handoff_mean_ns", figure(w.handoff_mean_ns, x, "%.5g")},
        {"timeline_handoff_mean_se_ns", figure(w.handoff_mean_se_ns, x, "%.3g")},
        {"timeline_woken_mean_ns", figure(w.woken_mean_ns, x, "%.5g")},
        {"timeline_woken_mean_se_ns", figure(w.woken_mean_se_ns, x, "%.3g")},
        {"timeline_hold_ns", figure(w.hold_ns, x, "%.4g")},
        {"timeline_span_estimate", figure(w.span_estimate, x, "%.4f")},
        {"timeline_span_estimate_se", figure(w.span_estimate_se, x, "%.4f")},
        {"timeline_span_share", figure(w.span_share, x, "%.4f")},
        {"timeline_intervals", figure(w.intervals, x, "%.0f")},
        {"traced_runs", s.traced ? std::to_string(r.why_runs.size()) : ""},
        {"account_runs", s.traced ? std::to_string(r.account_runs.size()) : ""},
        {"bimodal", bimodal_names(r)},
    };
}

// The workers' ledger: their parts of their shares (medians over the traced runs); and the
// account of the counter's timeline: each kind's predicted interval and the measured mean over
// it, from the unit costs named.
std::vector<field> ledger_fields(const row_result& r) {
    const why_figures& w = r.why;
    const bool x = r.traced;
    const timeline_account& a = r.account;
    const bool k = a.known;
    const fidelity f = fidelity_of(r);
    // Three conditions are at work: f.known for the count figures, x for the workers' shares and k
    // for the account. count_runs, timeline_check and account_note are passed on whatever these
    // say.
    return {
        {"count_owner_changes_per_hit", figure(f.count, f.known)},
        {"count_owner_changes_per_hit_min", figure(f.count_lo, f.known)},
        {"count_owner_changes_per_hit_max", figure(f.count_hi, f.known)},
        {"count_runs", std::to_string(r.count_runs.size())},
        {"fidelity_tolerance", figure(f.tolerance, f.known)},
        {"fidelity", f.known ? (f.moved ? "moved" : "faithful") : ""},
        {"timeline_check", timeline_failure(r)},
        {"worker_draw_share", figure(w.draw_share, x, "%.4f")},
        {"worker_spin_share", figure(w.spin_share, x, "%.4f")},
        {"worker_asleep_share", figure(w.asleep_share, x, "%.4f")},
        {"worker_runnable_share", figure(w.runnable_share, x, "%.4f")},
        {"worker_inside_share", figure(w.inside_share, x, "%.4f")},
        {"worker_leave_share", figure(w.leave_share, x, "%.4f")},
        {"worker_tracer_share", figure(w.tracer_share, x, "%.4f")},
        {"worker_ledger_balance", figure(w.ledger_balance, x, "%.4f")},
        {"sleeps_per_hit", figure(w.sleeps_per_hit, x)},
        {"held_up_ns_per_hit", figure(w.held_up_ns_per_hit, x, "%.4g")},
        {"account_path_ns", figure(a.path_ns, k, "%.4g")},
        {"account_tracer_ns", figure(a.tracer_ns, k, "%.4g")},
        {"account_draw_ns", figure(a.draw_ns, k, "%.4g")},
        {"account_line_ns", figure(a.line_ns, k, "%.4g")},
        {"account_line_measured", k ? (a.line_near ? "before_the_row" : "with_the_unit_costs") : ""},
        {"account_wake_ns", figure(a.wake_ns, k, "%.4g")},
        {"account_again_predicted_ns", figure(a.again_predicted_ns, k, "%.4g")},
        {"account_handoff_predicted_ns", figure(a.handoff_predicted_ns, k, "%.4g")},
        {"account_woken_predicted_ns", figure(a.woken_predicted_ns, k, "%.4g")},
        {"account_again_ratio", figure(a.again_ratio, k, "%.4g")},
        {"account_handoff_ratio", figure(a.handoff_ratio, k, "%.4g")},
        {"account_woken_ratio", figure(a.woken_ratio, k, "%.4g")},
        {"account_hidden_share", figure(a.hidden_share, k, "%.4f")},
        {"account_note", a.missing},
    };
}

// Every field of a row, in order; each figure of the traced runs as their median, then their
// lowest and highest.
std::vector<field> fields_of(const row_result& r, const settings& s, const context& c) {
    // The order of the pushes is the column order in CSV and the member order in JSON. A part that
    // does not apply still adds its fields, empty, so all rows have the same columns.
    std::vector<field> all = row_fields(r, s, c);
    for (field& f : timed_fields(r, s)) {
        all.push_back(f);
    }
    const std::vector<field> fields = traced_fields(r, r.why, s);
    const std::vector<field> lo = traced_fields(r, r.why_lo, s);
    const std::vector<field> hi = traced_fields(r, r.why_hi, s);
    // The lowest and highest go right behind their median: wait_p50_ns, wait_p50_ns_min,
    // wait_p50_ns_max. Index i is good for all three lists because the same function built them.
    for (size_t i = 0; i < fields.size(); ++i) {
        all.push_back(fields[i]);
        for (const why_name& n : why_names) {
            // One side is made a std::string so that the characters are compared; two char
            // pointers would compare by address.
            if (fields[i].name == std::string(n.name)) {
                all.push_back({n.min_name, lo[i].value});
                all.push_back({n.max_name, hi[i].value});
            }
        }
    }
    for (field& f : ledger_fields(r)) {
        all.push_back(f);
    }
    // The row's own unit cost: its uncontended path, measured before the rows.
    const spread* path = path_cost(c.costs, r.program->row);
    // With no measured path for the row the three fields are still added, empty, to keep the
    // columns in line.
    all.push_back({"path_ns", path != nullptr ? format("%.2f", path->median) : ""});
    all.push_back({"path_ns_q1", path != nullptr ? format("%.2f", path->q1) : ""});
    all.push_back({"path_ns_q3", path != nullptr ? format("%.2f", path->q3) : ""});
    // Errors of the timed and the traced runs share one field, joined as "first; second" when both
    // are there.
    std::string error = r.error;
    if (!r.trace_error.empty()) {
        error += (error.empty() ? "" : "; ") + r.trace_error;
    }
    all.push_back({"error", error});
    return all;
}

// The fields that are numbers in JSON.
bool numeric(const std::string& name) {
    // Any name not listed here is taken for a number and goes into the JSON without quotes, so a
    // new text field must be added to this list or the JSON will not parse.
    return name != "row" && name != "program" && name != "setting" && name != "guard" &&
           name != "group" && name != "cpu" && name != "error" && name != "inherited" &&
           name != "reached_by" && name != "status" && name != "traced_status" &&
           name != "bimodal" && name != "account_note" &&
           name != "account_line_measured" && name != "fidelity" && name != "timeline_check";
}

// A field's value in JSON: a number, a string, or null for a text that may be absent.
std::string json_value(const field& f) {
    const std::string n = f.name;
    // For these texts empty means absent and becomes null. Other texts, such as "cpu" or
    // "fidelity", stay an empty string.
    if (n == "setting" || n == "error" || n == "reached_by" || n == "status" ||
        n == "traced_status" || n == "bimodal" || n == "account_note") {
        return f.value.empty() ? "null" : json_string(f.value);
    }
    if (f.value.empty()) {
        return numeric(n) ? "null" : "\"\"";
    }
    // A number goes out as the text already formatted, so JSON and CSV show the same digits.
    return numeric(n) ? f.value : json_string(f.value);
}

std::string json_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "" : ", ") + json_string(items[i]);
    }
    return out + "]";
}

}  // namespace

std::string csv_text(const std::vector<row_result>& rows, const settings& s, const context& c) {
    // With no rows this stays empty, without even a line of names.
    std::string out;
    // The unit costs are the run's, like its CPUs: the same in every row, after the row's own.
    const auto costs = unit_cost_fields(c.costs);
    for (size_t k = 0; k < rows.size(); ++k) {
        std::vector<field> fields = fields_of(rows[k], s, c);
        for (const auto& [name, value] : costs) {
            // The pointer leads into `costs`, which outlives `fields`. The loop must bind by
            // reference: a copy of the pair would be gone before the line is written.
            fields.push_back({name.c_str(), value});
        }
        append_csv_line(&out, fields, k == 0);
    }
    return out;
}

std::string json_text(const std::vector<row_result>& rows, const settings& s, const context& c) {
    // A busy share below 0 is unknown and becomes null; 0.031 is written as 0.0310.
    auto share = [](double v) { return v >= 0 ? format("%.4f", v) : std::string("null"); };
    std::string out = "{\n  \"points\": " + std::to_string(s.samples) +
                      ",\n  \"threads\": " + std::to_string(s.threads) +
                      ",\n  \"runs\": " + std::to_string(s.timed ? s.runs : 0) +
                      ",\n  \"cpus\": " + std::to_string(c.cpus) +
                      ",\n  \"cpu\": " + json_string(c.cpu) +
                      ",\n  \"removed\": " + json_list(c.removed) +
                      ",\n  \"inherited\": " + json_list(c.inherited) +
                      ",\n  \"other_busy_before\": " + share(c.other_before) +
                      ",\n  \"other_busy_during\": " + share(c.other_during) +
                      ",\n  \"rows\": [\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        std::string line = "    {";
        const std::vector<field> fields = fields_of(rows[i], s, c);
        for (size_t k = 0; k < fields.size(); ++k) {
            line += std::string(k == 0 ? "" : ", ") + "\"" + fields[k].name +
                    "\": " + json_value(fields[k]);
        }
        // The last row takes no comma, since JSON allows none before the closing bracket.
        out += line + "}" + (i + 1 == rows.size() ? "" : ",") + "\n";
    }
    // The summary is in reading order: the tally note first if a tally was added, then the
    // verdicts, then the recommendation unless it is empty.
    std::vector<std::string> summary = verdicts(rows, s);
    if (s.tally_added) {
        summary.insert(summary.begin(), tally_note(s));
    }
    if (const std::string answer = recommendation(rows, s, c); !answer.empty()) {
        summary.push_back(answer);
    }
    // json_list escapes its texts, but the results of unit_costs_json and row_runs_json go in as
    // they are and must be valid JSON already.
    return out + "  ],\n  \"summary\": " + json_list(summary) +
           ",\n  \"warnings\": " + json_list(noise_warnings(rows, s.timed ? s.runs : 0, c)) +
           ",\n  \"unit_costs\": " + unit_costs_json(c.costs) +
           ",\n  \"handoff_states\": " + json_list(handoff_states(rows)) +
           ",\n  \"row_runs\": " + row_runs_json(rows) + "\n}\n";
}

// The whole text is built before any of it is written, and fputs leaves a % in a setting or path
// as it stands.
void print_csv(const std::vector<row_result>& rows, const settings& s, const context& c) {
    std::fputs(csv_text(rows, s, c).c_str(), stdout);
}

void print_json(const std::vector<row_result>& rows, const settings& s, const context& c) {
    std::fputs(json_text(rows, s, c).c_str(), stdout);
}
