// Two runs compared row by row: each median and its change, and whether the runs say it changed
// (the rank test on them, its false discoveries held at the stated level across the figures,
// past the noise threshold), or too few runs to say; a row over the cap or failed as such.
#include "vornek/compare/compare.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/escape.hpp"
#include "support/mann_whitney.hpp"
#include "support/regular_file.hpp"
#include "vornek/show/show.hpp"

namespace {

// An absent list and an empty one both give "", so run_differences sees no difference between
// them. The space goes in only once `out` holds something: items "A=1" and "B=2" give "A=1 B=2".
std::string joined_texts(const json* list) {
    std::string out;
    if (list != nullptr) {
        for (const json& item : list->items()) {
            out += (out.empty() ? "" : " ") + item.text();
        }
    }
    return out;
}

// The number is rounded to a whole one. A missing field or one of another kind reads "unknown", so
// two runs that both lack it count as alike, while one that lacks it differs from one that has it.
std::string number_text(const json& run, const char* name) {
    const json* v = run.find(name);
    return v != nullptr && v->kind() == json::number ? format("%.0f", v->value()) : "unknown";
}

// A null counts as absent here. Callers ask this first because number_or's fallback could not be
// told from a figure that was really saved.
bool has_number(const json& row, const std::string& name) {
    const json* v = row.find(name);
    return v != nullptr && v->kind() == json::number;
}

// A figure in seconds: wall_s, traced_wall_s_min, cap_s...
bool is_time(const std::string& name) {
    // The size test keeps a bare "_s" from counting as a time. "wall_s" passes by its ending and
    // "traced_wall_s_min" by the "_s_" inside it.
    return (name.size() > 2 && name.compare(name.size() - 2, 2, "_s") == 0) ||
           name.find("_s_") != std::string::npos;
}

// How the row's timed runs ended: exact, over_cap, failed, or "" where it was not timed.
std::string status_of(const json& row) {
    const std::string s = row.text_of("status");
    // A status field that is present wins even when its text is empty. Only a row without the
    // field is judged by its wall_s, and then a number there means "exact".
    return !s.empty() || row.find("status") != nullptr ? s : has_number(row, "wall_s") ? "exact" : "";
}

// The row as the tables name it.
std::string label_of(const json& row) {
    const std::string guard = row.text_of("guard");
    return guard.empty() ? row.text_of("row") : guard;
}

// A run's rows and their lists of runs by name.
struct indexed_run {
    // The index holds a reference to the run and pointers into it, so the json must outlive the
    // index and must not change meanwhile.
    const json& run;
    std::unordered_map<std::string, const json*> rows;
    // From a row's name to the object that holds one array of runs per figure.
    std::unordered_map<std::string, const json*> runs;

    explicit indexed_run(const json& r) : run(r) {
        const json* list = r.find("rows");
        if (list != nullptr) {
            for (const json& row : list->items()) {
                // emplace keeps the first of two rows with the same name. check_saved_run refuses
                // such a run, so for a checked one the choice does not arise.
                rows.emplace(row.text_of("row"), &row);
            }
        }
        const json* all = r.find("row_runs");
        if (all != nullptr) {
            for (const auto& m : all->members()) {
                runs.emplace(m.first, &m.second);
            }
        }
    }
    const json* row(const std::string& name) const {
        const auto it = rows.find(name);
        return it != rows.end() ? it->second : nullptr;
    }
    // The runs of one figure of a row, leaving out those where it did not apply.
    std::vector<double> runs_of(const std::string& name, const std::string& figure) const {
        // Nulls are skipped, so the result can be shorter than the saved list, and its size is the
        // count of runs that can be tested. An unknown row or figure gives an empty vector.
        std::vector<double> v;
        const auto it = runs.find(name);
        const json* list = it != runs.end() ? it->second->find(figure) : nullptr;
        if (list != nullptr) {
            for (const json& item : list->items()) {
                if (item.kind() == json::number) {
                    v.push_back(item.value());
                }
            }
        }
        return v;
    }
};

// What is wrong with one saved row, or "".
std::string row_problem(const json& r, size_t i, std::unordered_set<std::string>* names) {
    // The kind is checked before the lookup, so an entry that is not an object is reported by its
    // position, counted from 1, since it has no name to show.
    const json* name = r.kind() == json::object ? r.find("row") : nullptr;
    if (name == nullptr || name->kind() != json::string || name->text().empty()) {
        return "row " + std::to_string(i + 1) + " of \"rows\" is not a row: it has no name";
    }
    const std::string shown = "the row " + printable(name->text());
    // The insert both tests for a repeat and records the name. check_saved_run later uses the
    // filled set to match the lists of runs to their rows.
    if (!names->insert(name->text()).second) {
        return shown + " is saved twice";
    }
    for (const auto& m : r.members()) {
        const json& v = m.second;
        if (v.kind() == json::array || v.kind() == json::object) {
            return shown + " is not whole: its " + printable(m.first) + " is not a figure";
        }
        // A null is let through for a time: has_number reads it as no figure. Text or a boolean is
        // refused, since number_or would quietly put its fallback in place of it.
        if (is_time(m.first) && v.kind() != json::number && v.kind() != json::null) {
            return shown + " is not whole: its " + printable(m.first) + " is not a number";
        }
        if (is_time(m.first) && v.kind() == json::number && v.value() < 0) {
            return shown + " has a time below 0: " + printable(m.first) + " " +
                   format("%g", v.value());
        }
    }
    const std::string status = status_of(r);
    // wall_time chooses its verdict by comparing with these same words. A new status has to be
    // added here and there together, or it would fall through to the last verdict, "finished now".
    if (status != "" && status != "exact" && status != "over_cap" && status != "failed") {
        return shown + " has a status vornek does not write: " + quote_text(status);
    }
    // wall_time takes "exact" in both runs as leave to read both medians, so a finished row
    // without one must not get that far.
    if (status == "exact" && !has_number(r, "wall_s")) {
        return shown + " is not whole: it finished but has no wall_s";
    }
    return "";
}

// What is wrong with a row's lists of runs, or "".
std::string runs_problem(const std::string& row, const json& lists) {
    const std::string shown = "the runs of " + printable(row);
    if (lists.kind() != json::object) {
        return shown + " are not an object";
    }
    for (const auto& m : lists.members()) {
        if (m.second.kind() != json::array) {
            return shown + " are not whole: " + printable(m.first) + " is not a list";
        }
        // The length is checked before the values are walked, so an overlong list costs no pass
        // over its items. It also bounds the counts that are later narrowed to int.
        if (m.second.items().size() > saved_runs_limit) {
            return shown + ": " + printable(m.first) + " holds " +
                   std::to_string(m.second.items().size()) + " runs, more than vornek makes (" +
                   std::to_string(saved_runs_limit) + ")";
        }
        for (const json& v : m.second.items()) {
            // A null stands for a run in which the figure did not apply. runs_of leaves it out
            // later, so it is no error here.
            if (v.kind() != json::number && v.kind() != json::null) {
                return shown + " are not whole: " + printable(m.first) + " holds what is not a number";
            }
            if (is_time(m.first) && v.kind() == json::number && v.value() < 0) {
                return shown + " have a time below 0: " + printable(m.first) + " " +
                       format("%g", v.value());
            }
        }
    }
    return "";
}

}  // namespace

std::string check_saved_run(const json& run) {
    const json* rows = run.find("rows");
    if (run.kind() != json::object || rows == nullptr || rows->kind() != json::array) {
        // read_saved_run looks at the first word of this message: one that begins with "holds"
        // follows the file's name directly, while the others are set off by a colon.
        return "holds no rows: save a run with vornek --format json";
    }
    std::unordered_set<std::string> names;
    size_t i = 0;
    // The rows are walked before the lists of runs, because those are checked against the names
    // gathered here. The first problem found ends the check.
    for (const json& row : rows->items()) {
        const std::string problem = row_problem(row, i++, &names);
        if (!problem.empty()) {
            return problem;
        }
    }
    const json* all = run.find("row_runs");
    if (all != nullptr && all->kind() != json::object && all->kind() != json::null) {
        return "its \"row_runs\" is not an object";
    }
    // Stands in for a missing "row_runs" so that one loop serves both cases. It is a const json
    // like *all, so the conditional below yields a reference and no temporary that would die
    // before the loop runs.
    static const json none;
    std::unordered_set<std::string> listed;
    for (const auto& m : (all != nullptr ? *all : none).members()) {
        if (names.count(m.first) == 0) {
            return "its \"row_runs\" holds runs of " + printable(m.first) + ", which is no saved row";
        }
        // The members are walked as saved, so a repeated key shows up here. In an indexed_run the
        // second list would be dropped without a word.
        if (!listed.insert(m.first).second) {
            return "the runs of " + printable(m.first) + " are saved twice";
        }
        const std::string problem = runs_problem(m.first, m.second);
        if (!problem.empty()) {
            return problem;
        }
    }
    return "";
}

namespace {

double change_of(double before, double after) {
    // The change is a fraction of the old value: 2.0 to 2.5 gives 0.25. From 0 there is no ratio,
    // so 0 to 0 is no change and 0 to anything else is infinite, which the writers test for with
    // isinf.
    return before != 0 ? (after - before) / before : after == 0 ? 0 : HUGE_VAL;
}

compared_figure figure_of(const json& old_row, const std::string& figure) {
    // Fields not set here keep the defaults of compared_figure until a later step fills them in.
    compared_figure f;
    f.row = old_row.text_of("row");
    f.label = label_of(old_row);
    f.figure = figure;
    return f;
}

// The medians and the runs of one figure; the test, where the runs can reach the level. Its
// verdict waits for the family's other tests.
compared_figure tested(const indexed_run& before, const indexed_run& after, const json& old_row,
                       const json& new_row, const std::string& figure) {
    compared_figure f = figure_of(old_row, figure);
    f.old_median = old_row.number_or(figure, 0);
    f.new_median = new_row.number_or(figure, 0);
    f.change = change_of(f.old_median, f.new_median);
    const std::vector<double> a = before.runs_of(f.row, figure);
    const std::vector<double> b = after.runs_of(f.row, figure);
    f.old_runs = static_cast<int>(a.size());
    f.new_runs = static_cast<int>(b.size());
    // If even the most extreme ranking of this many runs cannot reach the level, the test could
    // not name a change. Two-sided, 4 against 4 runs can reach 2/70 = 0.029, but 3 against 4 only
    // 2/35 = 0.057. Returning before p is set also keeps the figure out of decide's family, where
    // it would make the adjustment harsher for the others.
    if (a.empty() || b.empty() || least_p(f.old_runs, f.new_runs) > compare_level) {
        f.verdict = "too few runs";
        return f;
    }
    // The test only tells whether the runs differ. Whether the figure rose or fell is read in
    // decide from the sign of the change between the medians.
    const rank_test t = mann_whitney(b, a);
    f.u = t.u;
    f.p = t.p;
    return f;
}

// A row's wall time: tested where it finished in both runs, else how each run ended.
compared_figure wall_time(const indexed_run& before, const indexed_run& after, const json& o,
                          const json& n) {
    const std::string was = status_of(o), is = status_of(n);
    // Only two finished rows have medians that can be compared. In every other pairing p is left
    // unset, so decide passes over the row and the verdict given below stands.
    if (was == "exact" && is == "exact") {
        compared_figure f = tested(before, after, o, n, "wall_s");
        f.old_status = f.new_status = "exact";
        return f;
    }
    compared_figure f = figure_of(o, "wall_s");
    f.old_status = was;
    f.new_status = is;
    // A median of -1 means there is none: the table shows "-" and the CSV an empty cell. The
    // status is asked first, so a wall_s saved beside "over_cap" or "failed" is not shown as a
    // result.
    f.old_median = was == "exact" ? o.number_or("wall_s", -1) : -1;
    f.new_median = is == "exact" ? n.number_or("wall_s", -1) : -1;
    f.new_cap_s = n.number_or("cap_s", -1);
    f.old_runs = static_cast<int>(before.runs_of(f.row, "wall_s").size());
    f.new_runs = static_cast<int>(after.runs_of(f.row, "wall_s").size());
    // A row that failed in the new run counts even if it failed before too. One over the cap
    // counts only if it was not over it already, so going from "failed" to "over_cap" counts and
    // staying over the cap does not.
    f.fails = is == "failed" || (is == "over_cap" && was != "over_cap");
    // How the new run ended is asked first. "finished now" is left for a new run that finished
    // after an old one that failed or went over the cap, since two finished runs returned above.
    f.verdict = is == "failed"     ? (was == "failed" ? "both failed" : "failed")
                : is == "over_cap" ? (was == "over_cap" ? "over in both" : "over the cap")
                : is.empty() || was.empty() ? "not timed"
                                            : "finished now";
    return f;
}

// The figures beside the wall time that both runs have for a row, by name: those saved run by
// run in both, then those that one or both have as a median alone. A figure at 0 in both runs
// (nothing of that kind happened) says nothing.
void figures_of(const indexed_run& before, const indexed_run& after, const json& o,
                const json& n, comparison* c, std::set<std::string>* untested) {
    const std::string row = o.text_of("row");
    // Names already dealt with for this row. The wall time starts in it because wall_time handles
    // that one, in a family of its own.
    std::unordered_set<std::string> seen = {"wall_s"};
    const auto it = before.runs.find(row);
    const auto consider = [&](const std::string& name, bool has_runs) {
        // The insert comes first, so a name is marked as seen even when it is then skipped. The
        // first call for a name settles it.
        if (!seen.insert(name).second || !has_number(o, name) || !has_number(n, name) ||
            (o.number_or(name, 0) == 0 && n.number_or(name, 0) == 0)) {
            return;
        }
        // has_runs speaks for the old run and the second test for the new one. A figure with runs
        // on one side alone has nothing to be ranked against.
        if (has_runs && !after.runs_of(row, name).empty()) {
            c->figures.push_back(tested(before, after, o, n, name));
        } else {
            // The set keeps a name once while the count grows with each row: a figure untested in
            // three rows adds one name and 3 to the count.
            untested->insert(name);
            ++c->untested_count;
        }
    };
    // The figures saved run by run go before the shares. The other way round, a share that has
    // runs would be marked as seen and listed as untested.
    if (it != before.runs.end()) {
        for (const auto& m : it->second->members()) {
            // Having runs means at least one number in the list; a list of nothing but nulls
            // counts as none.
            consider(m.first, !before.runs_of(row, m.first).empty());
        }
    }
    for (const auto& m : o.members()) {
        const std::string& name = m.first;
        // The size test keeps the subtraction from wrapping round on a short name. Both the ending
        // and one of the two prefixes are needed. Walking the old row alone is enough, because
        // `consider` wants the figure in both rows.
        const bool share = name.size() > 6 && name.compare(name.size() - 6, 6, "_share") == 0 &&
                           (name.rfind("timeline_", 0) == 0 || name.rfind("worker_", 0) == 0);
        if (share) {
            consider(name, false);
        }
    }
}

// Each test's p adjusted within its family, and the verdicts from them.
void decide(std::vector<compared_figure>* family, double threshold, const char* up,
            const char* down) {
    // Only the p values that were really computed go in, in the order of the family. The
    // adjustment depends on how many there are, so this must run after the last figure has been
    // added.
    std::vector<double> p;
    for (const compared_figure& f : *family) {
        if (f.p >= 0) {
            p.push_back(f.p);
        }
    }
    // Each p is scaled by the number of tests over its rank. With two tests, 0.01 and 0.04 become
    // 0.01 * 2 / 1 = 0.02 and 0.04 * 2 / 2 = 0.04.
    const std::vector<double> q = benjamini_hochberg(p);
    size_t k = 0;
    for (compared_figure& f : *family) {
        // This must skip exactly the figures that the loop above left out. `k` moves on only for
        // tested ones, so a mismatch would hand the q values to the wrong figures.
        if (f.p < 0) {
            continue;
        }
        f.q = q[k++];
        // Both conditions must hold. With a threshold of 0.02, medians of 10.0 and 10.1 differ by
        // 0.01 and are "no change" however small q is, and a change of exactly 0.02 is too. An
        // infinite change passes any finite threshold.
        f.verdict = f.q <= compare_level && std::fabs(f.change) > threshold
                        ? (f.change > 0 ? up : down)
                        : "no change";
    }
}

one_run_row alone(const json& row) {
    return {row.text_of("row"), label_of(row), status_of(row)};
}

}  // namespace

std::vector<std::string> run_differences(const json& old_run, const json& new_run) {
    std::vector<std::string> out;
    // The first pair spells out its type so that the element type of the list can be deduced; the
    // bare braces after it convert to that type.
    for (const auto& [name, called] : {std::pair<const char*, const char*>{"points", "points"},
                                       {"threads", "threads"},
                                       {"cpus", "CPUs"}}) {
        // The values are compared as the text that would be shown, so a difference that rounds
        // away is not reported with the same number on both sides.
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
    // These refer into old_run and new_run, which the caller keeps alive for the whole call. The
    // result gets its texts and numbers through the functions below, not pointers to rows.
    const indexed_run before(old_run), after(new_run);
    std::set<std::string> untested;
    static const json none;
    const json* old_rows = old_run.find("rows");
    // Rows are matched by name, not by position. Those in both runs, and those in the old one
    // alone, come out in the old run's order.
    for (const json& o : (old_rows != nullptr ? *old_rows : none).items()) {
        const json* n = after.row(o.text_of("row"));
        if (n == nullptr) {
            c.only_old.push_back(alone(o));
            continue;
        }
        // A row timed in neither run gets no line among the wall times, but its other figures are
        // still compared below.
        if (status_of(o) != "" || status_of(*n) != "") {
            c.rows.push_back(wall_time(before, after, o, *n));
        }
        figures_of(before, after, o, *n, &c, &untested);
    }
    const json* new_rows = new_run.find("rows");
    for (const json& n : (new_rows != nullptr ? *new_rows : none).items()) {
        if (before.row(n.text_of("row")) == nullptr) {
            c.only_new.push_back(alone(n));
        }
    }
    // The verdicts wait until every row has been gathered, since each q depends on all the p
    // values of its family. The two families are adjusted apart, so many figures do not weaken the
    // verdicts on the wall times.
    decide(&c.rows, threshold, "slower", "faster");
    decide(&c.figures, threshold, "higher", "lower");
    // The set has already sorted the names and dropped repeats, so the footnote and the JSON list
    // them in a stable order.
    c.untested.assign(untested.begin(), untested.end());
    return c;
}

namespace {

std::string megabytes(double bytes) {
    // A megabyte here is 1 << 20 = 1048576 bytes, so 1572864 bytes read as "1.5 MB".
    return without_trailing_zeros(format("%.1f", bytes / (1 << 20))) + " MB";
}

// The regular file at `path` whole, up to saved_run_limit bytes: "" or why not.
std::string read_bounded(const std::string& path, std::string* text) {
    std::string error;
    long long size = 0;
    const int fd = open_regular(path, "saved run", &size, &error);
    if (fd < 0) {
        return error;
    }
    // The limit is tested before the buffer is sized, so a huge file is turned down without
    // allocating room for it.
    if (static_cast<unsigned long long>(size) > saved_run_limit) {
        error = "it holds " + megabytes(static_cast<double>(size)) + ", over the " +
                megabytes(saved_run_limit) + " a saved run may hold";
    } else {
        text->resize(static_cast<size_t>(size));
        size_t done = 0;
        // A read may return fewer bytes than asked for, so it is repeated from `done`. Bytes added
        // to the file after its size was taken are not read.
        while (error.empty() && done < text->size()) {
            const ssize_t got = read(fd, text->data() + done, text->size() - done);
            // A read interrupted by a signal is not an error: nothing is added to `done` and the
            // loop tries again. Any other failure sets `error`, which ends the loop.
            if (got < 0 && errno != EINTR) {
                error = std::strerror(errno);
            }
            done += got > 0 ? static_cast<size_t>(got) : 0;
            if (got == 0) {
                // Cutting the text to `done` also makes the loop's condition false. Without it, a
                // file that shrank would be read at its end forever.
                text->resize(done);  // shorter than it was: what it holds now
            }
        }
    }
    // Reached after success and after each error above once the file is open, so the descriptor is
    // closed in one place.
    close(fd);
    return error;
}

}  // namespace

std::string read_saved_run(const std::string& path, const std::string& shown, parsed_json* out) {
    std::string text;
    const std::string unread = read_bounded(path, &text);
    if (!unread.empty()) {
        return "cannot read " + shown + ": " + unread;
    }
    const std::string error = parse_json(std::move(text), out, saved_values_limit);
    // This matches the opening words of parse_json's own message. If they are reworded there, the
    // case falls through to the general one below.
    if (error.rfind("more values", 0) == 0) {
        return shown + " holds more than " + std::to_string(saved_values_limit) +
               " values, more than vornek saves";
    }
    if (!error.empty()) {
        return shown + " is not vornek's JSON: " + error;
    }
    // `out` has been parsed into by now, so it can hold a value even when a problem is returned.
    // Callers should use it only after "".
    const std::string problem = check_saved_run(out->root());
    return problem.empty()                  ? ""
           : problem.rfind("holds", 0) == 0 ? shown + " " + problem
                                            : shown + ": " + problem;
}

// The result points into c.rows, so `c` must outlive it and its rows must stay unchanged. Figures
// other than wall times are not looked at.
std::vector<const compared_figure*> slower_than(const comparison& c, double share) {
    std::vector<const compared_figure*> out;
    for (const compared_figure& f : c.rows) {
        // A row that fails counts whatever `share` is. Otherwise the verdict must already be
        // "slower", and the change must be over `share` as well: at 0.05, a row that is 4% slower
        // is left out.
        if (f.fails || (f.verdict == "slower" && f.change > share)) {
            out.push_back(&f);
        }
    }
    return out;
}

std::string slower_line(const compared_figure& f) {
    const std::string row = printable(f.label);
    // The status comes first, because a row that failed or went over the cap has no tested change
    // or q for the last line to print. The rows are expected to be ones slower_than picked.
    if (f.new_status == "failed") {
        return row + " failed in the new run, past --fail-on-slower";
    }
    if (f.new_status == "over_cap") {
        // A cap that was not saved arrives as -1, and the brackets are then left out.
        return row + " went over the cap" +
               (f.new_cap_s > 0 ? format(" (%.2f s)", f.new_cap_s) : std::string()) +
               " in the new run, past --fail-on-slower";
    }
    return row + " is " + format("%.1f", 100 * f.change) + "% slower (q = " + format("%.4f", f.q) +
           "), past --fail-on-slower";
}

namespace {

// A change in at most six characters: +7.1%, -9.0%, +119%, 35618x, from 0.
std::string change_text(double change) {
    // Infinity is the mark change_of leaves for a figure that was 0 before, and it must be caught
    // before any formatting.
    if (std::isinf(change)) {
        return "from 0";
    }
    // The ranges are what keep the width to six: 9.996 still gives "+1000%". From 10 on the ratio
    // of new to old is shown instead, which is 1 + change: 2 s to 30 s is a change of 14 and reads
    // "15x".
    return std::fabs(change) < 0.1 ? format("%+.1f%%", 100 * change)
           : change < 10           ? format("%+.0f%%", 100 * change)
                                   : format("%.0fx", 1 + change);
}

std::string q_text(double q) {
    // A negative q means the figure was not tested. Very small ones are shown as a bound, since
    // four decimals would print them as 0.0000.
    return q < 0 ? "-" : q < 0.0001 ? "<0.0001" : format("%.4f", q);
}

std::string median_text(double v) {
    return v < 0 ? "-" : format("%.3g", v);
}

std::string padded(std::string text, size_t width, bool right) {
    // A text that is too long is kept whole and pushes the later columns to the right, rather than
    // losing characters.
    if (text.size() >= width) {
        return text;
    }
    return right ? std::string(width - text.size(), ' ') + text
                 : text + std::string(width - text.size(), ' ');
}

// One line of a section: the name in `first` columns, then the figures; 80 columns in all for
// the verdicts the section has.
std::string table_line(const std::string& name, size_t first, const std::string& old_text,
                       const std::string& new_text, const std::string& change,
                       const std::string& runs, const std::string& q, const std::string& verdict) {
    std::string line = padded(name, first, false);
    // The columns after the name take 9 + 9 + 7 + 7 + 8 + 2 = 42. With 26 for the name that makes
    // 68, which leaves 12 of the 80 for the verdict, as long as "too few runs" or "over the cap".
    line += padded(old_text, 9, true) + padded(new_text, 9, true) + padded(change, 7, true) +
            padded(runs, 7, true) + padded(q, 8, true) + "  " + verdict;
    return line + "\n";
}

std::string figure_line(const compared_figure& f, const std::string& name, size_t first) {
    // A row over the cap has no new median, so the cap is shown as a lower bound: a cap of 30 s
    // reads ">30".
    const bool over = f.new_status == "over_cap" && f.new_cap_s > 0;
    // The change is worked out only where both medians exist. Elsewhere f.change holds no result,
    // so "-" is printed.
    const bool both = f.old_median >= 0 && f.new_median >= 0;
    return table_line(name, first, median_text(f.old_median),
                      over ? ">" + format("%.3g", f.new_cap_s) : median_text(f.new_median),
                      both ? change_text(f.change) : "-",
                      std::to_string(f.old_runs) + "/" + std::to_string(f.new_runs), q_text(f.q),
                      f.verdict);
}

std::string headings(size_t first) {
    return table_line("", first, "old", "new", "change", "runs", "q", "verdict");
}

// The rows' wall times, each named by its label, and the figures under the label of their row:
// the longest label of the built-in rows and the longest figure's name fit, with the figures'
// own columns, in 80 for a verdict of up to 12 characters.
constexpr size_t row_columns = 26;
constexpr size_t figure_columns = 26;

std::string figure_section(const std::vector<compared_figure>& figures) {
    std::vector<const compared_figure*> moved;
    for (const compared_figure& f : figures) {
        // This keeps the figures with "too few runs" as well as those that rose or fell, so the
        // count above the table covers tested figures without a change only.
        if (f.verdict != "no change") {
            moved.push_back(&f);
        }
    }
    std::string out;
    for (const std::string& line :
         wrapped("why figures and shares, traced runs' medians: " +
                     std::to_string(figures.size() - moved.size()) + " of " +
                     std::to_string(figures.size()) + " no change" +
                     (moved.empty() ? "" : "; the others:"),
                 80, 0)) {
        out += line + "\n";
    }
    if (!moved.empty()) {
        out += headings(figure_columns);
    }
    std::string row;
    for (const compared_figure* f : moved) {
        // The label is printed when the row changes, which relies on the figures of a row standing
        // together, as compare_runs adds them. The name is compared rather than the label, since
        // two rows could share a guard.
        if (f->row != row) {
            row = f->row;
            out += printable(f->label) + "\n";
        }
        out += figure_line(*f, "  " + printable(f->figure), figure_columns);
    }
    return out;
}

std::string one_run_list(const std::vector<one_run_row>& rows) {
    std::string out;
    for (const one_run_row& r : rows) {
        // A row that finished gets no remark; how it ended is said only for the others.
        const std::string how = r.status == "over_cap" ? " (over the cap)"
                                : r.status == "failed" ? " (failed)"
                                : r.status.empty()     ? " (not timed)"
                                                       : "";
        out += (out.empty() ? "" : ", ") + printable(r.label) + how;
    }
    return out;
}

std::string lines_of(const std::string& text, int indent) {
    std::string out;
    for (const std::string& line : wrapped(text, 80, indent)) {
        out += line + "\n";
    }
    return out;
}

std::string threshold_text(double threshold) {
    return without_trailing_zeros(format("%.1f", 100 * threshold)) + "%";
}

// What the verdicts rest on, and what was not tested.
std::string footnote(const comparison& c) {
    const std::string level = format("%.0f", 100 * compare_level) + "%";
    // The group sizes in brackets are written out, while the level comes from compare_level. They
    // hold for 5%: 4 a side can reach 2/70 = 0.029 and 3 against 5 can reach 2/56 = 0.036. A
    // change of the level needs new sizes here.
    std::string out = lines_of(
        "q: the p of the Mann-Whitney U test on the runs (two-sided), adjusted by " +
            std::string(compare_correction) + " among the wall times and apart among the " +
            "other figures, so that at most " + level + " of the changes named are expected " +
            "to be false; a change within " + threshold_text(c.threshold) +
            " is no change; too few runs: fewer than can reach " + level +
            " (4 a side, or 3 and 5)",
        2);
    if (c.untested_count > 0) {
        std::string names;
        for (const std::string& n : c.untested) {
            names += (names.empty() ? "" : ", ") + printable(n);
        }
        out += lines_of("not tested, saved as a median alone: " +
                            std::to_string(c.untested_count) + " figures (" + names + ")",
                        2);
    }
    return out;
}

}  // namespace

std::string comparison_table(const comparison& c) {
    std::string out = lines_of(printable(c.old_name) + " (old) against " + printable(c.new_name) +
                                   " (new)",
                               2);
    for (const std::string& d : c.differences) {
        out += lines_of("the runs differ in " + d, 2);
    }
    // This heading is printed even when no row was timed, whereas the sections below are left out
    // when they are empty.
    out += "\nwall time (s), median of the timed runs:\n" + headings(row_columns);
    for (const compared_figure& f : c.rows) {
        out += figure_line(f, "  " + printable(f.label), row_columns);
    }
    if (!c.figures.empty()) {
        out += "\n" + figure_section(c.figures);
    }
    if (!c.only_old.empty()) {
        out += "\n" + lines_of("only in " + printable(c.old_name) + ": " + one_run_list(c.only_old), 2);
    }
    if (!c.only_new.empty()) {
        out += "\n" + lines_of("only in " + printable(c.new_name) + ": " + one_run_list(c.only_new), 2);
    }
    return out + "\n" + footnote(c);
}

namespace {

// The name points at a string literal, so it needs no owner; the value is a copy of its own.
struct named_value {
    const char* name;
    std::string value;
};

// The fields of one figure; `shown` makes each text one printable line, as CSV needs.
std::vector<named_value> change_fields(const compared_figure& f, bool shown) {
    const bool both = f.old_median >= 0 && f.new_median >= 0;
    // One list feeds both the CSV and the JSON, so the two have the same fields in the same order.
    // An empty value means there is no figure: an empty cell in one, null in the other. An
    // infinite change is left empty too, since JSON has no number for it.
    return {
        {"row", shown ? printable(f.row) : f.row},
        {"guard", shown ? printable(f.label) : f.label},
        {"figure", shown ? printable(f.figure) : f.figure},
        {"old_median", f.old_median < 0 ? "" : format("%.6g", f.old_median)},
        {"new_median", f.new_median < 0 ? "" : format("%.6g", f.new_median)},
        {"change", !both || std::isinf(f.change) ? "" : format("%.4f", f.change)},
        {"old_runs", std::to_string(f.old_runs)},
        {"new_runs", std::to_string(f.new_runs)},
        {"u", f.u < 0 ? "" : format("%.1f", f.u)},
        {"p", f.p < 0 ? "" : format("%.6g", f.p)},
        {"q", f.q < 0 ? "" : format("%.6g", f.q)},
        {"verdict", f.verdict},
    };
}

bool is_text(const std::string& n) {
    // The JSON puts these values in quotes and the rest in bare. A new text field must be named
    // here, or its text would be written unquoted.
    return n == "row" || n == "guard" || n == "figure" || n == "verdict";
}

}  // namespace

std::string comparison_csv(const comparison& c) {
    std::string out;
    // The header goes out with the first line, whichever list that comes from. A comparison
    // without any line gives an empty text with no header.
    bool header = true;
    for (const std::vector<compared_figure>* list : {&c.rows, &c.figures}) {
        for (const compared_figure& f : *list) {
            append_csv_line(&out, change_fields(f, true), header);
            header = false;
        }
    }
    // A row in one run alone: its name, its label and where it is, no figure.
    for (const auto& [list, where] :
         {std::pair<const std::vector<one_run_row>*, const char*>{&c.only_old, "only in old"},
          {&c.only_new, "only in new"}}) {
        for (const one_run_row& r : *list) {
            compared_figure f;
            f.row = r.row;
            f.label = r.label;
            // The fields come from an empty figure so that these lines have the same columns as
            // the rest. The loop then blanks the run counts too, which would otherwise be printed
            // as if they had been counted.
            std::vector<named_value> fields = change_fields(f, true);
            for (named_value& v : fields) {
                const std::string n = v.name;
                v.value = n == "verdict" ? where + (r.status == "exact" ? "" : ", " + r.status)
                          : n == "row" || n == "guard" ? v.value
                                                       : "";
            }
            append_csv_line(&out, fields, header);
            header = false;
        }
    }
    return out;
}

std::string comparison_json(const comparison& c) {
    // Texts are passed on as they are, not through printable, because json_string does the
    // escaping here.
    auto list = [](const std::vector<std::string>& items) {
        std::string out = "[";
        for (size_t i = 0; i < items.size(); ++i) {
            out += (i == 0 ? "" : ", ") + json_string(items[i]);
        }
        return out + "]";
    };
    auto alone = [](const std::vector<one_run_row>& items) {
        std::string out = "[";
        for (size_t i = 0; i < items.size(); ++i) {
            out += std::string(i == 0 ? "" : ", ") + "{\"row\": " + json_string(items[i].row) +
                   ", \"guard\": " + json_string(items[i].label) +
                   ", \"status\": " + json_string(items[i].status) + "}";
        }
        return out + "]";
    };
    auto changes = [](const std::vector<compared_figure>& items) {
        std::string out = "[";
        for (size_t i = 0; i < items.size(); ++i) {
            std::string line;
            for (const named_value& v : change_fields(items[i], false)) {
                // Numbers go in as already formatted. An empty one becomes null, while an empty
                // text stays "" because is_text is asked first.
                line += (line.empty() ? "" : ", ") + json_string(v.name) + ": " +
                        (is_text(v.name) ? json_string(v.value) : v.value.empty() ? "null" : v.value);
            }
            out += std::string(i == 0 ? "\n    {" : ",\n    {") + line + "}";
        }
        return out + (items.empty() ? "]" : "\n  ]");
    };
    return "{\n  \"old\": " + json_string(c.old_name) + ",\n  \"new\": " + json_string(c.new_name) +
           ",\n  \"test\": \"Mann-Whitney U, two-sided\",\n  \"correction\": " +
           json_string(compare_correction) + ",\n  \"level\": " + format("%.2f", compare_level) +
           ",\n  \"threshold\": " + format("%.4f", c.threshold) + ",\n  \"differences\": " +
           list(c.differences) + ",\n  \"rows\": " + changes(c.rows) + ",\n  \"figures\": " +
           changes(c.figures) + ",\n  \"untested\": " + list(c.untested) +
           ",\n  \"only_in_old\": " + alone(c.only_old) + ",\n  \"only_in_new\": " +
           alone(c.only_new) + "\n}\n";
}
