// The summary under the tables, from this run's figures only: what the marks stand for, the
// rows over the cap and those that failed, the cheapest and dearest guards and why, and the
// warnings on noise.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "vornek/explain/explain.hpp"
#include "vornek/run/run.hpp"
#include "vornek/show/show.hpp"

namespace {

// "A against B", each share with the decimals it takes to tell them apart (up to two): a
// difference found beyond chance is never shown as two equal figures.
std::string apart(double a, double b) {
    std::string x = percent(a), y = percent(b);
    for (const char* digits : {"%.1f%%", "%.2f%%"}) {
        if (x != y || a < 0.005 || b < 0.005) {
            break;
        }
        x = format(digits, a * 100);
        y = format(digits, b * 100);
    }
    return x + " against " + y;
}

// Why a row costs what it costs, in its measured figures; at most three of them.
std::string reasons(const row_result& r, const settings& s) {
    const program_entry& p = *r.program;
    const why_figures& w = r.why;
    std::vector<std::string> said;
    if (owner_applies(r, s.threads)) {
        const int digits = supported_digits(r, &why_figures::owner_changes_per_hit);
        if (is_bimodal(r, &why_figures::owner_changes_per_hit)) {
            said.push_back("its runs fell into two groups: the counter changed owner at " +
                           one_in(to_digits(r.why_hi.owner_changes_per_hit, 2)) +
                           " hits in some and " +
                           one_in(to_digits(r.why_lo.owner_changes_per_hit, 2)) + " in others");
        } else if (w.owner_changes_per_hit > 0) {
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
        said.push_back("until the cap it used " + short_number(cpu) + " CPU s" +
                       (cpu >= few_cpu_s ? ", " + percent(r.sys_s / cpu) + " in the kernel" : "") +
                       ", with " + format("%.0f", r.vcsw) + " sleeps and " +
                       format("%.0f", r.ivcsw) + " preemptions");
    } else if (timed && cpu >= few_cpu_s && r.sys_s / cpu >= 0.2) {
        said.push_back(percent(r.sys_s / cpu) + " of its CPU time in the kernel" +
                       (r.timed ? ", " + per_1k_hits(r.vcsw, r.hits) + " sleeps per 1000 hits"
                                : ""));
    } else if (timed && cpu >= few_cpu_s && p.timed_entry &&
               cpu / (r.timed ? r.wall_s : r.cap_s) >= 1.5) {
        said.push_back(short_number(cpu) + " CPU s in " +
                       short_number(r.timed ? r.wall_s : r.cap_s) + " s of wall time, " +
                       percent(r.user_s / cpu) + " of it in user space");
    }
    if (r.traced && w.cpu_wait_share >= 0.05) {
        said.push_back("its workers waited for a CPU " + percent(w.cpu_wait_share) +
                       " of the time");
    }
    if (r.traced && w.waited_share >= 0.005 && w.wait_samples >= few_samples_p99) {
        said.push_back(percent(w.waited_share) + " of entries waited over 1 us" +
                       (w.waits_bent ? " (bent: the timed steps took the counter at " +
                                           apart(w.sampled_owner_share, w.owner_changes_per_hit) +
                                           " of all steps; "
                                     : " (") +
                       "p99 " +
                       (is_bimodal(r, &why_figures::wait_p99_ns)
                            ? duration_ns(r.why_lo.wait_p99_ns) + " in some runs, " +
                                  duration_ns(r.why_hi.wait_p99_ns) + " in others"
                            : duration_ns(w.wait_p99_ns)) +
                       ")");
    }
    if (r.traced && !w.stopped && w.first_done >= 0 && w.first_done <= 0.8) {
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

std::string range_of(const row_result& r) {
    return format("%.3f", r.wall_min_s) + "-" + format("%.3f", r.wall_max_s) + " s";
}

}  // namespace

// A multiple of the floor as the summary says it: a row whose median is below the floor's is no
// different from it, whatever the ratio.
std::string times_floor(double x) {
    return x < 1 ? "no different from the floor" : short_number(x) + "x the floor";
}

namespace {

std::string cost_of(const row_result& r) {
    if (r.over_cap) {
        return "over the cap of " + seconds_text(r.cap_s) + " s" +
               (r.x_floor > 0 ? " (over " + short_number(r.x_floor) + "x the floor)" : "");
    }
    if (r.timed && r.x_floor > 0) {
        return times_floor(r.x_floor);
    }
    if (r.timed) {
        return format("%.3f s", r.wall_s);
    }
    return "";
}

std::string verdict(const std::string& title, const row_result& r, const settings& s,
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
    if (r.over_cap && r.traced && r.why.stopped && r.hits > 0) {
        text += "; it had drawn " + percent(static_cast<double>(r.why.hits_done) / r.hits) +
                " of the hits when the traced run was stopped";
    }
    return text + ".";
}

bool not_floor(const program_entry& p) {
    return p.group != row_group::floor;
}

}  // namespace

std::vector<std::vector<const row_result*>> overlapping(const std::vector<row_result>& rows,
                                                        bool (*in)(const program_entry&)) {
    std::vector<const row_result*> ranked;
    for (const row_result& r : rows) {
        if (r.timed && in(*r.program)) {
            ranked.push_back(&r);
        }
    }
    std::sort(ranked.begin(), ranked.end(),
              [](const row_result* a, const row_result* b) { return a->wall_s < b->wall_s; });
    std::vector<std::vector<const row_result*>> groups;
    double reach = -1;
    for (const row_result* r : ranked) {
        if (groups.empty() || r->wall_min_s > reach) {
            groups.emplace_back();
            reach = -1;
        }
        groups.back().push_back(r);
        reach = std::max(reach, r->wall_max_s);
    }
    return groups;
}

namespace {

// A guard at every hit other than the floors: the reduction, which shares nothing per hit, is
// a change of design, never the cheapest guard.
bool any_guard(const program_entry& p) {
    return p.group != row_group::floor && p.timed_entry;
}
bool suite_program(const program_entry& p) {
    return p.group == row_group::program;
}

// The other rows whose runs overlap this one's, by name, or "".
std::string tied_with(const row_result& r, const std::vector<row_result>& rows, int runs) {
    if (runs < 2) {
        return "";
    }
    std::string names;
    for (const row_result& o : rows) {
        if (&o != &r && o.timed && any_guard(*o.program) &&
            o.wall_min_s <= r.wall_max_s && r.wall_min_s <= o.wall_max_s) {
            names += std::string(names.empty() ? "" : " / ") + o.program->guard;
        }
    }
    return names;
}

struct ranked_row {
    std::string title;
    std::vector<const row_result*> r;  // several only when over the cap, unranked among them
};

}  // namespace

// "a", "a and b", "a / b / c": names that may hold commas of their own.
std::string names_of(const std::vector<const row_result*>& rows) {
    std::string text;
    for (size_t i = 0; i < rows.size(); ++i) {
        text += std::string(i == 0 ? "" : rows.size() == 2 ? " and " : " / ") + rows[i]->program->guard;
    }
    return text;
}

// "the cap of 5.00 s", "their caps of 5.00 and 10.0 s": the caps of `rows`, each once.
std::string caps_of(const std::vector<const row_result*>& rows, double row_result::*cap) {
    std::vector<double> caps;
    for (const row_result* r : rows) {
        if (std::find(caps.begin(), caps.end(), r->*cap) == caps.end()) {
            caps.push_back(r->*cap);
        }
    }
    std::sort(caps.begin(), caps.end());
    std::string text = caps.size() == 1 ? "the cap of " : "their caps of ";
    for (size_t i = 0; i < caps.size(); ++i) {
        text += std::string(i == 0 ? "" : i + 1 == caps.size() ? " and " : ", ") +
                seconds_text(caps[i]);
    }
    return text + " s";
}

namespace {

// Whether the private tally, the floor, went over the cap: then the cap is shorter than the
// points alone take, and no row over it fell off a cliff.
const row_result* floor_over_cap(const std::vector<row_result>& rows) {
    for (const row_result& r : rows) {
        if (is_unit(*r.program) && (r.over_cap || (!r.timed && r.trace_over_cap && !r.traced))) {
            return &r;
        }
    }
    return nullptr;
}

// The cheapest and dearest of a set of rows. Rows over the cap are never ranked among
// themselves: they are the dearest together when every row that finished was faster than their
// caps, and nothing is ranked when none finished. A row that failed or passed its cap is never
// passed over in silence: the title then says "that finished".
void rank(const std::vector<row_result>& rows, const settings& s, bool (*in)(const program_entry&),
          const std::string& what, std::vector<ranked_row>* ranked) {
    const row_result* cheapest = nullptr;
    const row_result* dearest = nullptr;
    std::vector<const row_result*> capped;
    bool missing = false;
    for (const row_result& r : rows) {
        if (!in(*r.program)) {
            continue;
        }
        if (r.timed) {
            cheapest = cheapest == nullptr || r.wall_s < cheapest->wall_s ? &r : cheapest;
            dearest = dearest == nullptr || r.wall_s > dearest->wall_s ? &r : dearest;
        } else if (r.over_cap) {
            capped.push_back(&r);
        } else {
            missing = missing || s.timed;
        }
    }
    if (cheapest == nullptr) {
        return;
    }
    const std::string finished = missing || !capped.empty() ? " that finished" : "";
    ranked->push_back({"cheapest " + what + finished, {cheapest}});
    std::vector<const row_result*> past;
    for (const row_result* r : capped) {
        if (dearest->wall_max_s < r->cap_s) {
            past.push_back(r);
        }
    }
    if (!past.empty()) {
        ranked->push_back({"dearest " + what, past});
    } else if (dearest != cheapest) {
        ranked->push_back({"dearest " + what + finished, {dearest}});
    }
}

// What the marks and dashes of the tables stand for, where this run has any.
std::vector<std::string> notes(const std::vector<row_result>& rows, const settings& s) {
    std::vector<std::string> said;
    bool stopped = false, few = false, capped = false;
    for (const row_result& r : rows) {
        stopped = stopped || (r.traced && r.why.stopped);
        capped = capped || r.over_cap;
        few = few || (r.traced && r.program->timed_entry && r.why.wait_samples < few_samples_p99);
    }
    if (capped) {
        said.push_back(">N in wall s: stopped at its cap of N s (cap in the spread column); cpu s "
                       "and sys are what it used until then.");
    }
    if (stopped) {
        said.push_back("> before a row of the why table: its traced run was stopped at the cap, or "
                       "sooner where its timed run was over it; the figures are of the hits done "
                       "until then.");
    }
    bool spread = false, split = false, bent = false;
    for (const row_result& r : rows) {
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

}  // namespace

std::string tally_note(const settings& s) {
    return !s.tally_added ? ""
                          : std::string("the private tally runs as well, though --only did not "
                                        "name it: it is the unit of x floor") +
                                (s.traced ? " and of the third table" : "");
}

std::string other_work(double share) {
    return share < 0 ? "unknown" : share < 0.005 ? "<1%" : percent(share);
}

namespace {

bool busy_during(const context& c) {
    return c.other_during >= busy_share;
}

// Runs this many or more on a quiet machine are as many as telling rows apart needs: rows whose
// runs still overlap cost the same here.
constexpr int enough_runs = 10;

// A row's runs whose slowest took this many times the fastest: its median is not settled.
constexpr double several_fold = 3;

// A cap shorter than the floor's run, a busy machine, every row whose runs spread several-fold,
// and every group of rows whose runs overlap: their order could flip.
std::vector<std::string> run_warnings(const std::vector<row_result>& rows, int runs,
                                      const context& c) {
    std::vector<std::string> warnings;
    if (const row_result* f = floor_over_cap(rows)) {
        const double cap = f->over_cap ? f->cap_s : f->trace_cap_s;
        warnings.push_back("warning: the cap of " + seconds_text(cap) + " s is shorter than the " +
                           std::string(f->program->guard) +
                           "'s run, the floor: the rows stopped at it say nothing of a cliff, and none "
                           "is ranked; give --cap more time");
    }
    if (busy_during(c)) {
        warnings.push_back(busy_line(c));
    }
    if (runs < 1) {
        return warnings;
    }
    std::vector<const row_result*> spread;
    for (const row_result& r : rows) {
        if (r.timed && r.wall_min_s > 0 && r.wall_max_s >= several_fold * r.wall_min_s) {
            spread.push_back(&r);
        }
    }
    if (!spread.empty()) {
        std::string text = "warning: the runs of ";
        for (size_t i = 0; i < spread.size(); ++i) {
            text += std::string(i == 0 ? "" : i + 1 == spread.size() ? " and " : ", ") +
                    spread[i]->program->guard + " (" + range_of(*spread[i]) + ")";
        }
        const row_result& only = *spread[0];
        warnings.push_back(
            text + (spread.size() == 1
                        ? " spread " + format("%.1f", only.wall_max_s / only.wall_min_s) +
                              "-fold: its median is not settled"
                        : " spread " + format("%.0f", several_fold) +
                              "-fold or more: their medians are not settled"));
    }
    if (runs == 1) {
        warnings.push_back(
            "with one run per row the order of the rows is not established (--runs 3 or more "
            "shows the spread)");
        return warnings;
    }
    bool overlap = false;
    for (const auto& group : overlapping(rows, not_floor)) {
        if (group.size() < 2) {
            continue;
        }
        overlap = true;
        std::string text = "warning: the runs of ";
        for (size_t i = 0; i < group.size(); ++i) {
            text += std::string(i == 0 ? "" : i + 1 == group.size() ? " and " : ", ") +
                    group[i]->program->guard + " (" + range_of(*group[i]) + ")";
        }
        warnings.push_back(text + " overlap: their order may flip");
    }
    // Only where more runs, or a quieter machine, could tell them apart.
    const bool few = runs < enough_runs;
    if (overlap && (few || busy_during(c))) {
        warnings.push_back(std::string("(") + (busy_during(c) ? "a busy machine" : "") +
                           (busy_during(c) && few ? ", or " : "") +
                           (few ? "too few runs: try --runs " + std::to_string(enough_runs)
                                : ": a quiet one may tell them apart") +
                           ")");
    }
    return warnings;
}

}  // namespace

// Other work during the runs, worded from the figure that calls for it: noise in the figures
// only when it came during the runs.
std::string busy_line(const context& c) {
    if (busy_during(c)) {
        return "warning: other work kept " + these_cpus(c.cpus) + " " + other_work(c.other_during) +
               " busy during the runs (" + other_work(c.other_before) +
               " just before): the figures carry its noise, and a quiet machine may not give "
               "them back";
    }
    if (c.other_during < 0) {
        return "";
    }
    if (c.other_before >= busy_share) {
        return "other work kept " + these_cpus(c.cpus) + " " + other_work(c.other_during) +
               " busy during the runs, though " + other_work(c.other_before) +
               " just before them: the rows ran on a quiet machine.";
    }
    return "other work kept " + these_cpus(c.cpus) + " " + other_work(c.other_during) + " busy during the runs.";
}

std::vector<std::string> noise_warnings(const std::vector<row_result>& rows, int runs,
                                        const context& c) {
    std::vector<std::string> warnings = run_warnings(rows, runs, c);
    for (const std::string& line : unit_cost_warnings(c.costs)) {
        warnings.push_back(line);
    }
    return warnings;
}

namespace {

// The lines over the cap, one for all the rows that were stopped alike: the same runs, at the
// same cap, by the same limit.
std::vector<std::string> over_cap_lines(const std::vector<row_result>& rows) {
    const bool no_cliff = floor_over_cap(rows) != nullptr;
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, std::vector<const row_result*>>> alike;
    for (const row_result& r : rows) {
        if (!r.over_cap && !r.trace_over_cap) {
            continue;
        }
        const std::string runs = r.over_cap ? r.trace_over_cap ? "timed and traced runs" : "timed runs"
                                            : "traced runs";
        // A traced run stopped sooner, its timed run being over the cap, is said apart.
        const std::string key = (r.trace_shortened ? "timed runs" : runs) + "\n" +
                                seconds_text(r.over_cap ? r.cap_s : r.trace_cap_s) +
                                (r.cap_is_timeout ? "\n--timeout" : "") +
                                (r.trace_shortened ? "\n" + seconds_text(r.trace_cap_s) : "");
        auto at = std::find_if(alike.begin(), alike.end(), [&](const auto& a) { return a.first == key; });
        if (at == alike.end()) {
            alike.push_back({key, {}});
            at = alike.end() - 1;
        }
        at->second.push_back(&r);
    }
    // What tells a cliff from a hang, said once: a sign of the guard at work until the stop.
    const std::string at_work =
        " (at work until the stop: the program's own threads used a tenth of a CPU or more, what "
        "it started not counted, or its trace counts hits done)";
    for (const auto& [key, group] : alike) {
        const row_result& r = *group[0];
        const std::string runs = key.substr(0, key.find('\n'));
        const bool one = group.size() == 1;
        std::string runs_said = one ? "its " + runs : "their " + runs;
        if (one && runs != "timed and traced runs") {
            runs_said.pop_back();  // "its timed run"
        }
        const std::string traced_said =
            r.trace_shortened ? std::string("; ") + (one ? "its traced run" : "their traced runs") +
                                    " stopped at " + seconds_text(r.trace_cap_s) +
                                    " s, as long as the why figures need"
                              : "";
        lines.push_back("over the cap: " + names_of(group) + ", " + runs_said + " stopped at " +
                        seconds_text(r.over_cap ? r.cap_s : r.trace_cap_s) + " s" +
                        (r.cap_is_timeout ? " (--timeout)" : "") + traced_said +
                        (no_cliff ? "."
                                  : one ? ": a guard past its cliff is a result, not a failure" +
                                              at_work + "."
                                        : ": guards past their cliff are a result, not a failure" +
                                              at_work + "."));
    }
    return lines;
}

// The failures, one line for the rows that failed alike.
std::vector<std::string> failure_lines(const std::vector<row_result>& rows) {
    std::vector<std::pair<std::string, std::vector<const row_result*>>> alike;
    for (const row_result& r : rows) {
        if (r.error.empty() && r.trace_error.empty()) {
            continue;
        }
        const std::string error = r.error.empty() ? r.trace_error : r.error;
        auto at = std::find_if(alike.begin(), alike.end(), [&](const auto& a) { return a.first == error; });
        if (at == alike.end()) {
            alike.push_back({error, {}});
            at = alike.end() - 1;
        }
        at->second.push_back(&r);
    }
    std::vector<std::string> lines;
    for (const auto& [error, group] : alike) {
        lines.push_back("failed: " + names_of(group) + ": " + error + ".");
    }
    return lines;
}

// The dearest rows over the cap, together.
std::string capped_verdict(const std::string& title, const std::vector<const row_result*>& group,
                           const settings& s) {
    if (group.size() == 1) {
        return verdict(title, *group[0], s, "");
    }
    return title + ": " + names_of(group) + ", each over " + caps_of(group, &row_result::cap_s) +
           " (stopped there, their order is not known).";
}

}  // namespace

std::vector<std::string> verdicts(const std::vector<row_result>& rows, const settings& s) {
    std::vector<std::string> lines = over_cap_lines(rows);
    for (const std::string& line : failure_lines(rows)) {
        lines.push_back(line);
    }
    std::vector<ranked_row> ranked;
    rank(rows, s, any_guard, "of all guards", &ranked);
    // Which guard to choose is the recommendation's to say, once, at the end: of all guards,
    // only the dearest is told here.
    if (!ranked.empty() && ranked[0].title.rfind("cheapest ", 0) == 0) {
        ranked.erase(ranked.begin());
    }
    rank(rows, s, suite_program, "of the suite's programs", &ranked);
    // Rows that head two rankings are told once, under both titles.
    for (size_t i = 0; i < ranked.size(); ++i) {
        std::string title = ranked[i].title;
        bool told = false;
        for (size_t k = 0; k < ranked.size(); ++k) {
            const std::string& a = ranked[i].title;
            const std::string& b = ranked[k].title;
            if (ranked[k].r == ranked[i].r && k != i &&
                a.substr(0, a.find(' ')) == b.substr(0, b.find(' '))) {
                told = told || k < i;
                title += k > i ? " and " + ranked[k].title.substr(ranked[k].title.find(' ') + 1)
                               : "";
            }
        }
        if (told) {
            continue;
        }
        const int runs = s.timed ? s.runs : 0;
        const row_result& r = *ranked[i].r[0];
        lines.push_back(ranked[i].r.size() > 1 || r.over_cap
                            ? capped_verdict(title, ranked[i].r, s)
                            : verdict(title, r, s, tied_with(r, rows, runs)));
    }
    return lines;
}

// "one mutex: 42% handoffs to a waiter on a CPU (1 in 9.6 hits, 410ns each, 1.8x predicted),
// ...; 13% held": the kinds of take of a row's timeline, largest share of the counter's span
// first, those under half a per cent left out, and the hold.
std::string timeline_line(const row_result& r) {
    const why_figures& w = r.why;
    const timeline_account& a = r.account;
    struct part {
        double share;
        std::string text;
    };
    std::vector<part> parts;
    for (size_t k = 0; k < std::size(take_kinds); ++k) {
        const take_kind_fields& kind = take_kinds[k];
        const double share = w.*kind.share;
        if (w.*kind.per_hit <= 0 || share < 0.005) {
            continue;
        }
        const double ratio = a.known ? a.*account_kinds[k].ratio : -1;
        // A kind at a tenth of the hits or more as a share of them, a rarer one as 1 in N.
        const double per_hit = w.*kind.per_hit;
        const std::string often =
            per_hit >= 0.1 ? "at " + percent(per_hit) + " of hits" : one_in(per_hit) + " hits";
        parts.push_back({share, percent(share) + " " + kind.called + " (" + often + ", " +
                                    duration_ns(w.*kind.mean_ns) + " each" +
                                    (ratio >= 0 ? ", " + short_number(ratio) +
                                                      (k == 2 ? "x the wake to run"
                                                              : "x predicted")
                                                : "") +
                                    ")"});
    }
    std::stable_sort(parts.begin(), parts.end(),
                     [](const part& x, const part& y) { return x.share > y.share; });
    std::string line = std::string(r.program->guard) + ":";
    const char* separator = " ";
    for (const part& p : parts) {
        line += separator + p.text;
        separator = ", ";
    }
    if (w.held_share >= 0.005) {
        line += "; " + percent(w.held_share) + " held";
    }
    return line;
}

std::vector<std::string> timeline_lines(const std::vector<row_result>& rows) {
    std::vector<std::string> lines;
    for (const row_result& r : rows) {
        const std::string failed = timeline_failure(r);
        if (r.traced && has_timeline(r.why) && r.why.intervals >= few_samples) {
            lines.push_back(failed.empty() ? timeline_line(r)
                                           : std::string(r.program->guard) + ": " + failed);
        }
    }
    if (!lines.empty()) {
        lines.insert(lines.begin(), "where the time goes, of the counter's span in the traced runs:");
    }
    return lines;
}

void print_summary(const std::vector<row_result>& rows, const settings& s, const context& c) {
    const int width = terminal_width();
    const std::vector<std::string> ledgers = timeline_lines(rows);
    if (!ledgers.empty()) {
        std::printf("\n");
    }
    for (const std::string& line : ledgers) {
        print_wrapped(line, width, 2);
    }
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
    // A busy machine's line is among the warnings.
    if (!busy_during(c) && !busy_line(c).empty()) {
        print_wrapped(busy_line(c), width, 2);
    }
    for (const std::string& line : warnings) {
        print_wrapped(line, width, 2);
    }
    // A timeline twin that moved its guard's owner changes describes another program.
    for (const row_result& r : rows) {
        const std::string moved = fidelity_words(r);
        if (!moved.empty()) {
            print_wrapped(std::string("warning: ") + r.program->guard + ": " + moved, width, 2);
        }
    }
    const std::string answer = recommendation(rows, s, c);
    if (!answer.empty()) {
        std::printf("\n");
        print_wrapped(answer, width, 2);
    }
}
