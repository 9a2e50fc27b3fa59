// The summary under the tables, from this run's figures only: what the marks stand for, the
// rows over the cap and those that failed, the cheapest and dearest guards and why, and the
// warnings on noise.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "vornek/output.hpp"

namespace {

// Why a row costs what it costs, in its measured figures; at most three of them.
std::string reasons(const row_result& r, const settings& s) {
    // The facts are gathered in a fixed order and the final loop keeps the first three, so this
    // order is a ranking: a new reason added higher up can push a lower one out of the text.
    const program_entry& p = *r.program;
    const why_figures& w = r.why;
    std::vector<std::string> said;
    if (owner_applies(r, s.threads)) {
        const int digits = supported_digits(r, &why_figures::owner_changes_per_hit);
        // The two-group case goes first, since one figure between two distant groups would
        // describe no run at all. The higher rate is told first, so the smaller "one in" number
        // comes before the larger.
        if (is_bimodal(r, &why_figures::owner_changes_per_hit)) {
            said.push_back("its runs fell into two groups: the counter changed owner at " +
                           one_in(to_digits(r.why_hi.owner_changes_per_hit, 2)) +
                           " hits in some and " +
                           one_in(to_digits(r.why_lo.owner_changes_per_hit, 2)) + " in others");
        } else if (w.owner_changes_per_hit > 0) {
            // The rounding is done on the hits per change, not on the rate: a rate of 0.104 is
            // about 9.6 hits, which is what the reader sees. It is then turned back into a rate
            // because one_in takes one. The test for a rate above 0 keeps both divisions defined.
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
    // This sum is also the divisor below. Each division by it comes after the test against
    // few_cpu_s, so a row with hardly any CPU time gets no share of it.
    const double cpu = r.user_s + r.sys_s;
    const bool timed = r.timed || r.over_cap;
    if (r.over_cap) {
        said.push_back("until the cap it used " + short_number(cpu) + " CPU s" +
                       (cpu >= few_cpu_s ? ", " + percent(r.sys_s / cpu) + " in the kernel" : "") +
                       ", with " + format("%.0f", r.vcsw) + " sleeps and " +
                       format("%.0f", r.ivcsw) + " preemptions");
    } else if (timed && cpu >= few_cpu_s && r.sys_s / cpu >= 0.2) {
        // With 3 s in user space and 1 s in the kernel the share is 0.25, over the limit of 0.2,
        // so this is told in place of the CPU against wall time.
        said.push_back(percent(r.sys_s / cpu) + " of its CPU time in the kernel" +
                       (r.timed ? ", " + per_1k_hits(r.vcsw, r.hits) + " sleeps per 1000 hits"
                                : ""));
    } else if (timed && cpu >= few_cpu_s && p.timed_entry &&
               cpu / (r.timed ? r.wall_s : r.cap_s) >= 1.5) {
        // Reached only with less than a fifth of the CPU time in the kernel. 6 CPU s in 2 s of
        // wall time is a ratio of 3, over the limit of 1.5: more than one thread was running at
        // once, mostly in user space.
        said.push_back(short_number(cpu) + " CPU s in " +
                       short_number(r.timed ? r.wall_s : r.cap_s) + " s of wall time, " +
                       percent(r.user_s / cpu) + " of it in user space");
    }
    if (r.traced && w.cpu_wait_share >= 0.05) {
        said.push_back("its workers waited for a CPU " + percent(w.cpu_wait_share) +
                       " of the time");
    }
    // The stricter sample limit, the one for p99, applies to the whole phrase because it ends in a
    // p99. Both forms of the middle part open a parenthesis, which the last piece closes.
    if (r.traced && w.waited_share >= 0.005 && w.wait_samples >= few_samples_p99) {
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
    // first_done is the end of the earliest worker's share over the length of the run, so 0.6
    // means that the others went on for the last 40% without it. A stopped run is left out: its
    // length is that of the stop, not of the work.
    if (r.traced && !w.stopped && w.first_done >= 0 && w.first_done <= 0.8) {
        said.push_back("its first worker was done at " + percent(w.first_done) + " of the run");
    }
    if (!p.timed_entry) {
        // Put in front, not appended, so that the cut to three below cannot drop it; the third of
        // the other reasons goes instead.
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

std::string cost_of(const row_result& r) {
    // The cap is tested first because such a row has no finished time to quote. Its ratio to the
    // floor is then only a lower bound, hence "over". A row that neither finished nor met its cap
    // gives "", and verdict() then leaves out the comma too.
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

// Builds one sentence: title, guard, cost, ties, reasons and, for a stopped trace, how far it got.
// Each optional part brings its own separator, so an empty one leaves no stray punctuation.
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
    // The share is of the hits the row was asked for, so 250 drawn of 1000 gives a quarter. The
    // test on r.hits guards the division.
    if (r.over_cap && r.traced && r.why.stopped && r.hits > 0) {
        text += "; it had drawn " + percent(static_cast<double>(r.why.hits_done) / r.hits) +
                " of the hits when the traced run was stopped";
    }
    return text + ".";
}

// The timed rows other than the floors, cheapest first, in groups whose runs overlap: a row
// joins the group before it when its fastest run is no faster than that group's slowest one.
std::vector<std::vector<const row_result*>> overlapping(const std::vector<row_result>& rows) {
    // Pointers into `rows`, here and in the groups returned: they hold only while the caller's
    // vector lives and is not resized.
    std::vector<const row_result*> ranked;
    for (const row_result& r : rows) {
        if (r.timed && r.program->group != row_group::floor) {
            ranked.push_back(&r);
        }
    }
    std::sort(ranked.begin(), ranked.end(),
              [](const row_result* a, const row_result* b) { return a->wall_s < b->wall_s; });
    std::vector<std::vector<const row_result*>> groups;
    double reach = -1;
    for (const row_result* r : ranked) {
        // Groups are chained. Runs of 1.0-1.2, 1.1-1.5 and 1.4-1.6 s make one group, though the
        // first and the last do not meet: the third starts below the reach of 1.5 left by the
        // second. Equal times join as well.
        if (groups.empty() || r->wall_min_s > reach) {
            groups.emplace_back();
            reach = -1;
        }
        groups.back().push_back(r);
        // The maximum is needed because a row with a higher wall_s may still end earlier: after
        // 1.0-2.0 a row of 1.3-1.4 leaves the reach at 2.0.
        reach = std::max(reach, r->wall_max_s);
    }
    return groups;
}

// The other rows whose runs overlap this one's, by name, or "".
std::string tied_with(const row_result& r, const std::vector<row_result>& rows, int runs) {
    // A single run has no spread to overlap with. verdicts() passes 0 when nothing was timed,
    // which ends here too.
    if (runs < 2) {
        return "";
    }
    std::string names;
    // Unlike overlapping(), this takes direct overlaps only, with no chain through a third row. A
    // row is told from itself by its address, so `r` must be an element of `rows`, not a copy.
    for (const row_result& o : rows) {
        if (&o != &r && o.timed && o.program->group != row_group::floor &&
            o.wall_min_s <= r.wall_max_s && r.wall_min_s <= o.wall_max_s) {
            names += std::string(names.empty() ? "" : " / ") + o.program->guard;
        }
    }
    return names;
}

// A title and the row that earned it; `r` points into the rows given to rank(). The first word of
// the title, "cheapest" or "dearest", matters: verdicts() merges titles by it.
struct ranked_row {
    std::string title;
    const row_result* r;
};

// The cheapest and dearest of a set of rows. A row over the cap is the dearest when every row
// that finished was faster than its cap; a row that failed or passed its cap is never passed
// over in silence: the title then says "that finished".
void rank(const std::vector<row_result>& rows, const settings& s, bool (*in)(const program_entry&),
          const std::string& what, std::vector<ranked_row>* ranked) {
    const row_result* cheapest = nullptr;
    const row_result* dearest = nullptr;
    const row_result* capped = nullptr;
    bool missing = false;
    for (const row_result& r : rows) {
        if (!in(*r.program)) {
            continue;
        }
        if (r.timed) {
            // Strict comparisons, so of rows with equal times the first in table order stays.
            cheapest = cheapest == nullptr || r.wall_s < cheapest->wall_s ? &r : cheapest;
            dearest = dearest == nullptr || r.wall_s > dearest->wall_s ? &r : dearest;
        } else if (r.over_cap) {
            // The smallest cap is kept: a finished row that was faster than this one was faster
            // than the caps of all the other capped rows as well.
            capped = capped == nullptr || r.cap_s < capped->cap_s ? &r : capped;
        } else {
            // Without a timed run asked for, a row with no time is not a failure and must not
            // change the titles.
            missing = missing || s.timed;
        }
    }
    const std::string finished = missing || capped != nullptr ? " that finished" : "";
    if (cheapest != nullptr) {
        ranked->push_back({"cheapest " + what + finished, cheapest});
    }
    // If the dearest finished row took 40 s at its slowest and the cap is 60 s, the capped row is
    // surely dearer. At 70 s against that cap the order is unknown, so the finished row is named
    // instead, as the dearest "that finished".
    if (capped != nullptr && (dearest == nullptr || dearest->wall_max_s < capped->cap_s)) {
        ranked->push_back({"dearest " + what, capped});
    } else if (dearest != nullptr && dearest != cheapest) {
        // When a single row finished it is both ends of the ranking, and is told only as the
        // cheapest.
        ranked->push_back({"dearest " + what + finished, dearest});
    }
}

bool any_guard(const program_entry& p) {
    return p.group != row_group::floor;
}
// A subset of any_guard, as a row has one group: the same row can therefore head both rankings,
// which verdicts() has to merge.
bool suite_program(const program_entry& p) {
    return p.group == row_group::program;
}

// What the marks and dashes of the tables stand for, where this run has any.
std::vector<std::string> notes(const std::vector<row_result>& rows, const settings& s) {
    std::vector<std::string> said;
    // The flags are collected over all rows first, so each mark is explained once however many
    // rows carry it.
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
        said.push_back("> before a row of the why table: its traced run was stopped at the cap; "
                       "the figures are of the hits done until then.");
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

// A negative share means that it was not measured. Below 0.005 the text is "<1%", so that a small
// load is not rounded away to nothing.
std::string other_work(double share) {
    return share < 0 ? "unknown" : share < 0.005 ? "<1%" : percent(share);
}

namespace {

// A busy machine, and every group of rows whose runs overlap: their order could flip.
std::vector<std::string> run_warnings(const std::vector<row_result>& rows, int runs,
                                      const context& c) {
    std::vector<std::string> warnings;
    if (c.other_during >= busy_share || c.other_before >= busy_share) {
        warnings.push_back("warning: other work kept these CPUs " + other_work(c.other_during) +
                           " busy during the runs (" + other_work(c.other_before) +
                           " just before): the figures carry its noise, and a quiet machine "
                           "may not give them back");
    }
    // With nothing timed there is no order of rows to doubt; the warning on a busy machine still
    // goes out.
    if (runs < 1) {
        return warnings;
    }
    // One run gives no spread, so the overlap check below would find next to nothing and its
    // silence would pass for a firm order. The plain warning stands in for it.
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
    // The hint belongs to the overlaps. The warning on a busy machine may already be in the list,
    // so it is discounted: the hint needs two lines when that one is there and one when it is not.
    if (warnings.size() > (c.other_during >= busy_share || c.other_before >= busy_share ? 1 : 0)) {
        warnings.push_back("(a busy machine, or too few runs: try --runs 10)");
    }
    return warnings;
}

}  // namespace

std::vector<std::string> noise_warnings(const std::vector<row_result>& rows, int runs,
                                        const context& c) {
    // `runs` is the number of timed runs per row, 0 when none were timed. The warnings on unit
    // costs come last, whatever the number of runs.
    std::vector<std::string> warnings = run_warnings(rows, runs, c);
    for (const std::string& line : unit_cost_warnings(c.costs)) {
        warnings.push_back(line);
    }
    return warnings;
}

std::vector<std::string> verdicts(const std::vector<row_result>& rows, const settings& s) {
    std::vector<std::string> lines;
    for (const row_result& r : rows) {
        if (r.over_cap || r.trace_over_cap) {
            // A row can pass the cap in both runs and still gets one line, which then quotes the
            // cap of the timed run.
            const std::string what =
                r.over_cap ? "its timed run" + std::string(r.trace_over_cap ? " and its traced run" : "")
                           : "its traced run";
            lines.push_back("over the cap: " + std::string(r.program->guard) + ", " + what +
                            " stopped at " + short_number(r.over_cap ? r.cap_s : r.trace_cap_s) +
                            " s" + (r.cap_is_timeout ? " (--timeout)" : "") +
                            ": a guard past its cliff is a result, not a failure.");
        }
    }
    for (const row_result& r : rows) {
        if (!r.error.empty() || !r.trace_error.empty()) {
            // One line a row: with both errors set, the one in r.error is told and the traced
            // run's is left out.
            lines.push_back("failed: " + std::string(r.program->guard) + ": " +
                            (r.error.empty() ? r.trace_error : r.error) + ".");
        }
    }
    std::vector<ranked_row> ranked;
    // The wider set is ranked first, so a merged title starts with "of all guards".
    rank(rows, s, any_guard, "of all guards", &ranked);
    rank(rows, s, suite_program, "of the suite's programs", &ranked);
    // A row that heads two rankings is told once, under both titles.
    for (size_t i = 0; i < ranked.size(); ++i) {
        std::string title = ranked[i].title;
        bool told = false;
        for (size_t k = 0; k < ranked.size(); ++k) {
            const std::string& a = ranked[i].title;
            const std::string& b = ranked[k].title;
            // Only titles with the same first word merge: "cheapest of all guards" and "cheapest
            // of the suite's programs" become "cheapest of all guards and of the suite's
            // programs". The earlier entry collects the later title; the later one finds k < i,
            // counts as told and prints nothing.
            if (ranked[k].r == ranked[i].r && k != i &&
                a.substr(0, a.find(' ')) == b.substr(0, b.find(' '))) {
                told = told || k < i;
                title += k > i ? " and " + ranked[k].title.substr(ranked[k].title.find(' ') + 1)
                               : "";
            }
        }
        if (!told) {
            // Zero runs makes tied_with() return "", so untimed rows are never called tied.
            const int runs = s.timed ? s.runs : 0;
            lines.push_back(verdict(title, *ranked[i].r, s, tied_with(*ranked[i].r, rows, runs)));
        }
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
    // take_kinds and account_kinds are read with the same index, so their entries must stay in the
    // same order. Index 2 also picks the wording of the ratio below.
    for (size_t k = 0; k < std::size(take_kinds); ++k) {
        const take_kind_fields& kind = take_kinds[k];
        const double share = w.*kind.share;
        if (w.*kind.per_hit <= 0 || share < 0.005) {
            continue;
        }
        // -1 stands for no prediction and drops the ratio from the text; a ratio of 0 would still
        // be printed.
        const double ratio = a.known ? a.*account_kinds[k].ratio : -1;
        parts.push_back({share, percent(share) + " " + kind.called + " (" +
                                    one_in(w.*kind.per_hit) + " hits, " +
                                    duration_ns(w.*kind.mean_ns) + " each" +
                                    (ratio >= 0 ? ", " + short_number(ratio) +
                                                      (k == 2 ? "x the wake to run"
                                                              : "x predicted")
                                                : "") +
                                    ")"});
    }
    // Stable, so kinds with equal shares keep the order of the table and the line comes out the
    // same each time.
    std::stable_sort(parts.begin(), parts.end(),
                     [](const part& x, const part& y) { return x.share > y.share; });
    std::string line = std::string(r.program->guard) + ":";
    const char* separator = " ";
    for (const part& p : parts) {
        line += separator + p.text;
        separator = ", ";
    }
    // The hold stands apart because it is no kind of take: counter_timeline() takes it out of each
    // sampled kind's mean interval. With 100 takes of one kind at 400 ns and a hold of 50 ns, the
    // kind has 87.5% of the span and the hold 12.5%.
    if (w.held_share >= 0.005) {
        line += "; " + percent(w.held_share) + " held";
    }
    return line;
}

std::vector<std::string> timeline_lines(const std::vector<row_result>& rows) {
    std::vector<std::string> lines;
    for (const row_result& r : rows) {
        // The limit is -1 and not 0 because a share can fall a little below 0, when a kind's mean
        // interval is shorter than the mean hold. Rows with too few intervals are left out, as
        // their means say little.
        if (r.traced && r.why.again_share > -1 && r.why.intervals >= few_samples) {
            lines.push_back(timeline_line(r));
        }
    }
    // The heading is added last, so that no lines at all stays an empty list and print_summary()
    // prints neither heading nor blank line.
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
    // All three lists are made before any of them is printed, because the blank lines between the
    // blocks depend on which are empty.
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
    // A negative share was not measured, so nothing is said of it here. A measured one is told
    // even below the level that brings a warning.
    if (c.other_during >= 0) {
        print_wrapped("other work kept these CPUs " + other_work(c.other_during) +
                          " busy during the runs.",
                      width, 2);
    }
    for (const std::string& line : warnings) {
        print_wrapped(line, width, 2);
    }
}
