// Two runs compared row by row: each median and its change, and whether the runs say it changed
// (the rank test on them, at the stated level, past the noise threshold), or too few runs to say.
#include "vornek/compare/compare.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/escape.hpp"
#include "support/mann_whitney.hpp"
#include "vornek/show/show.hpp"

namespace {

std::string joined_texts(const json* list) {
    std::string out;
    if (list != nullptr) {
        for (const json& item : list->items) {
            out += (out.empty() ? "" : " ") + item.text;
        }
    }
    return out;
}

std::string number_text(const json& run, const char* name) {
    const json* v = run.find(name);
    return v != nullptr && v->kind == json::number ? format("%.0f", v->value) : "unknown";
}

const json* row_named(const json& run, const std::string& name) {
    const json* rows = run.find("rows");
    if (rows != nullptr) {
        for (const json& r : rows->items) {
            if (r.text_of("row") == name) {
                return &r;
            }
        }
    }
    return nullptr;
}

// The runs of one figure of a row that a run saved, leaving out those where it did not apply.
std::vector<double> runs_of(const json& run, const std::string& row, const std::string& figure) {
    std::vector<double> v;
    const json* all = run.find("row_runs");
    const json* of_row = all != nullptr ? all->find(row) : nullptr;
    const json* list = of_row != nullptr ? of_row->find(figure) : nullptr;
    if (list != nullptr) {
        for (const json& item : list->items) {
            if (item.kind == json::number) {
                v.push_back(item.value);
            }
        }
    }
    return v;
}

bool has_number(const json& row, const std::string& name) {
    const json* v = row.find(name);
    return v != nullptr && v->kind == json::number;
}

compared_figure changed(const json& old_run, const json& new_run, const json& old_row,
                      const json& new_row, const std::string& figure, double threshold,
                      const char* up, const char* down) {
    compared_figure f;
    f.row = old_row.text_of("row");
    f.figure = figure;
    f.old_median = old_row.number_or(figure, 0);
    f.new_median = new_row.number_or(figure, 0);
    f.change = f.old_median != 0 ? (f.new_median - f.old_median) / f.old_median
               : f.new_median == 0 ? 0
                                   : HUGE_VAL;
    const std::vector<double> before = runs_of(old_run, f.row, figure);
    const std::vector<double> after = runs_of(new_run, f.row, figure);
    f.old_runs = static_cast<int>(before.size());
    f.new_runs = static_cast<int>(after.size());
    if (before.empty() || after.empty()) {
        f.verdict = "runs not saved";
        return f;
    }
    if (least_p(f.old_runs, f.new_runs) > compare_level) {
        f.verdict = "too few runs";
        return f;
    }
    const rank_test t = mann_whitney(after, before);
    f.u = t.u;
    f.p = t.p;
    f.verdict = t.p <= compare_level && std::fabs(f.change) > threshold
                    ? (f.change > 0 ? up : down)
                    : "no change";
    return f;
}

// The figures beside the wall time that both runs have for a row: those saved run by run, then
// the timeline's class shares and the workers' shares that only have a median.
std::vector<std::string> figures_of(const json& old_run, const json& new_run,
                                    const json& old_row, const json& new_row) {
    std::vector<std::string> names;
    const std::string row = old_row.text_of("row");
    const json* all = old_run.find("row_runs");
    const json* of_row = all != nullptr ? all->find(row) : nullptr;
    if (of_row != nullptr) {
        for (const auto& m : of_row->members) {
            if (m.first != "wall_s" && !runs_of(new_run, row, m.first).empty() &&
                has_number(old_row, m.first) && has_number(new_row, m.first)) {
                names.push_back(m.first);
            }
        }
    }
    for (const auto& m : old_row.members) {
        const std::string& n = m.first;
        const bool share = n.size() > 6 && n.compare(n.size() - 6, 6, "_share") == 0 &&
                           (n.rfind("timeline_", 0) == 0 || n.rfind("worker_", 0) == 0);
        bool listed = false;
        for (const std::string& k : names) {
            listed = listed || k == n;
        }
        if (share && !listed && has_number(old_row, n) && has_number(new_row, n)) {
            names.push_back(n);
        }
    }
    return names;
}

}  // namespace

std::vector<std::string> run_differences(const json& old_run, const json& new_run) {
    std::vector<std::string> out;
    for (const auto& [name, called] : {std::pair<const char*, const char*>{"points", "points"},
                                       {"threads", "threads"},
                                       {"cpus", "CPUs"}}) {
        const std::string a = number_text(old_run, name), b = number_text(new_run, name);
        if (a != b) {
            out.push_back(std::string(called) + ": " + a + " and " + b);
        }
    }
    if (old_run.text_of("cpu") != new_run.text_of("cpu")) {
        out.push_back("the CPU model: " + quote_text(old_run.text_of("cpu")) + " and " +
                      quote_text(new_run.text_of("cpu")));
    }
    const std::string a = joined_texts(old_run.find("inherited"));
    const std::string b = joined_texts(new_run.find("inherited"));
    if (a != b) {
        out.push_back("the inherited settings: " + (a.empty() ? "none" : quote_text(a)) +
                      " and " + (b.empty() ? "none" : quote_text(b)));
    }
    return out;
}

comparison compare_runs(const json& old_run, const json& new_run, const std::string& old_name,
                        const std::string& new_name, double threshold) {
    comparison c;
    c.old_name = old_name;
    c.new_name = new_name;
    c.threshold = threshold;
    c.differences = run_differences(old_run, new_run);
    const json* old_rows = old_run.find("rows");
    const json* new_rows = new_run.find("rows");
    if (old_rows != nullptr) {
        for (const json& o : old_rows->items) {
            const json* n = row_named(new_run, o.text_of("row"));
            if (n == nullptr) {
                c.only_old.push_back(o.text_of("row"));
                continue;
            }
            if (has_number(o, "wall_s") && has_number(*n, "wall_s")) {
                c.rows.push_back(
                    changed(old_run, new_run, o, *n, "wall_s", threshold, "slower", "faster"));
            }
            // A figure at 0 in both runs (nothing of that kind happened) says nothing.
            for (const std::string& f : figures_of(old_run, new_run, o, *n)) {
                if (o.number_or(f, 0) != 0 || n->number_or(f, 0) != 0) {
                    c.figures.push_back(
                        changed(old_run, new_run, o, *n, f, threshold, "higher", "lower"));
                }
            }
        }
    }
    if (new_rows != nullptr) {
        for (const json& n : new_rows->items) {
            if (row_named(old_run, n.text_of("row")) == nullptr) {
                c.only_new.push_back(n.text_of("row"));
            }
        }
    }
    return c;
}

std::string read_saved_run(const std::string& path, const std::string& shown, json* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "cannot read " + shown + ": " + std::strerror(errno);
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return "cannot read " + shown + ": " + std::strerror(errno);
    }
    const std::string error = parse_json(text.str(), out);
    if (!error.empty()) {
        return shown + " is not vornek's JSON: " + error;
    }
    if (out->kind != json::object || out->find("rows") == nullptr ||
        out->find("rows")->kind != json::array) {
        return shown + " holds no rows: save a run with vornek --format json";
    }
    return "";
}

std::vector<const compared_figure*> slower_than(const comparison& c, double share) {
    std::vector<const compared_figure*> out;
    for (const compared_figure& f : c.rows) {
        if (f.verdict == "slower" && f.change > share) {
            out.push_back(&f);
        }
    }
    return out;
}

namespace {

std::string change_text(double change) {
    if (std::isinf(change)) {
        return "from 0";
    }
    return format("%+.1f%%", 100 * change);
}

std::string p_text(double p) {
    return p < 0 ? "-" : p < 0.0001 ? "<0.0001" : format("%.4f", p);
}

std::string padded(std::string text, size_t width, bool right) {
    if (text.size() >= width) {
        return text;
    }
    return right ? std::string(width - text.size(), ' ') + text
                 : text + std::string(width - text.size(), ' ');
}

std::string figure_lines(const std::vector<compared_figure>& list, bool with_figure) {
    size_t row_width = 3, figure_width = 6;
    for (const compared_figure& f : list) {
        row_width = std::max(row_width, f.row.size());
        figure_width = std::max(figure_width, f.figure.size());
    }
    std::string out = padded("row", row_width, false) + "  " +
                      (with_figure ? padded("figure", figure_width, false) + "  " : "") +
                      padded("old", 10, true) + padded("new", 11, true) +
                      padded("change", 9, true) + padded("runs", 8, true) + padded("p", 9, true) +
                      "  verdict\n";
    for (const compared_figure& f : list) {
        out += padded(f.row, row_width, false) + "  " +
               (with_figure ? padded(f.figure, figure_width, false) + "  " : "") +
               padded(format("%.4g", f.old_median), 10, true) +
               padded(format("%.4g", f.new_median), 11, true) +
               padded(change_text(f.change), 9, true) +
               padded(std::to_string(f.old_runs) + "/" + std::to_string(f.new_runs), 8, true) +
               padded(p_text(f.p), 9, true) + "  " + f.verdict + "\n";
    }
    return out;
}

std::string names(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& n : list) {
        out += (out.empty() ? "" : ", ") + n;
    }
    return out;
}

}  // namespace

std::string comparison_table(const comparison& c) {
    std::string out = c.old_name + " (old) against " + c.new_name + " (new)\n";
    out += "verdicts: the Mann-Whitney U test on the runs, two-sided, at the " +
           format("%.0f", 100 * compare_level) + "% level; a change within " +
           without_trailing_zeros(format("%.1f", 100 * c.threshold)) + "% is no change\n";
    for (const std::string& d : c.differences) {
        out += "the runs differ in " + d + "\n";
    }
    out += "\nwall time (s), median of the timed runs:\n" + figure_lines(c.rows, false);
    // The terminal shows the figures that moved, or that the runs cannot tell; the records
    // and the page hold every one.
    std::vector<compared_figure> moved;
    for (const compared_figure& f : c.figures) {
        if (f.verdict != "no change") {
            moved.push_back(f);
        }
    }
    if (!c.figures.empty()) {
        out += "\nwhy figures and shares, median of the traced runs: " +
               std::to_string(c.figures.size() - moved.size()) + " of " +
               std::to_string(c.figures.size()) + " no change" +
               (moved.empty() ? "\n" : "; the others:\n" + figure_lines(moved, true));
    }
    if (!c.only_old.empty()) {
        out += "\nonly in " + c.old_name + ": " + names(c.only_old) + "\n";
    }
    if (!c.only_new.empty()) {
        out += "\nonly in " + c.new_name + ": " + names(c.only_new) + "\n";
    }
    return out;
}

namespace {

struct named_value {
    const char* name;
    std::string value;
};

std::vector<named_value> change_fields(const compared_figure& f) {
    return {
        {"row", f.row},
        {"figure", f.figure},
        {"old_median", format("%.6g", f.old_median)},
        {"new_median", format("%.6g", f.new_median)},
        {"change", std::isinf(f.change) ? "" : format("%.4f", f.change)},
        {"old_runs", std::to_string(f.old_runs)},
        {"new_runs", std::to_string(f.new_runs)},
        {"u", f.u < 0 ? "" : format("%.1f", f.u)},
        {"p", f.p < 0 ? "" : format("%.6g", f.p)},
        {"verdict", f.verdict},
    };
}

}  // namespace

std::string comparison_csv(const comparison& c) {
    std::string out;
    bool header = true;
    for (const std::vector<compared_figure>* list : {&c.rows, &c.figures}) {
        for (const compared_figure& f : *list) {
            append_csv_line(&out, change_fields(f), header);
            header = false;
        }
    }
    // A row in one run alone: its name and where it is, no figure.
    for (const auto& [list, verdict] :
         {std::pair<const std::vector<std::string>*, const char*>{&c.only_old, "only in old"},
          {&c.only_new, "only in new"}}) {
        for (const std::string& row : *list) {
            compared_figure f;
            f.row = row;
            std::vector<named_value> fields = change_fields(f);
            for (named_value& v : fields) {
                if (std::string(v.name) != "row") {
                    v.value = std::string(v.name) == "verdict" ? verdict : "";
                }
            }
            append_csv_line(&out, fields, header);
            header = false;
        }
    }
    return out;
}

std::string comparison_json(const comparison& c) {
    auto list = [](const std::vector<std::string>& items) {
        std::string out = "[";
        for (size_t i = 0; i < items.size(); ++i) {
            out += (i == 0 ? "" : ", ") + json_string(items[i]);
        }
        return out + "]";
    };
    auto changes = [](const std::vector<compared_figure>& items) {
        std::string out = "[";
        for (size_t i = 0; i < items.size(); ++i) {
            std::string line;
            for (const named_value& v : change_fields(items[i])) {
                const std::string n = v.name;
                const bool text = n == "row" || n == "figure" || n == "verdict";
                line += (line.empty() ? "" : ", ") + json_string(n) + ": " +
                        (text ? json_string(v.value) : v.value.empty() ? "null" : v.value);
            }
            out += std::string(i == 0 ? "\n    {" : ",\n    {") + line + "}";
        }
        return out + (items.empty() ? "]" : "\n  ]");
    };
    return "{\n  \"old\": " + json_string(c.old_name) + ",\n  \"new\": " + json_string(c.new_name) +
           ",\n  \"test\": \"Mann-Whitney U, two-sided\",\n  \"level\": " +
           format("%.2f", compare_level) + ",\n  \"threshold\": " + format("%.4f", c.threshold) +
           ",\n  \"differences\": " + list(c.differences) + ",\n  \"rows\": " + changes(c.rows) +
           ",\n  \"figures\": " + changes(c.figures) + ",\n  \"only_in_old\": " +
           list(c.only_old) + ",\n  \"only_in_new\": " + list(c.only_new) + "\n}\n";
}
