// vornek --predict (predict.hpp): the small runs, the predictions, then the runs that check them.
#include "vornek/predict/predict.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/escape.hpp"
#include "core/section_delay.hpp"
#include "support/handoff.hpp"
#include "vornek/explain/explain.hpp"
#include "vornek/run/run.hpp"
#include "vornek/show/show.hpp"

namespace {

// Within this share of the measured wall a prediction that misses the runs' range is close.
constexpr double close_share = 0.15;

// Matches on the text of the row name and returns the first hit. The pointer reaches into
// `set.rows`, so it holds only while the set lives and its vector is not resized. A name that is
// absent gives nullptr, which `check_against` and `input_for` both accept.
const row_result* find_row(const row_set& set, const std::string& name) {
    for (const row_result& r : set.rows) {
        if (name == r.program->row) {
            return &r;
        }
    }
    return nullptr;
}

// Fills `*m` only when it returns true. An untraced row, a stopped trace, one without a timeline
// or a negative re-take count leaves `*m` as it was, so callers must test the result before they
// use the mix.
bool mix_of(const row_result& r, class_mix* m) {
    if (!r.traced || r.why.stopped || !has_timeline(r.why) || r.why.again_per_hit < 0) {
        return false;
    }
    m->again = r.why.again_per_hit;
    // Negative handoff and woken counts become 0 here, so a mix that was accepted holds no
    // negative count in these two.
    m->handoff = std::max(0.0, r.why.handoff_per_hit);
    m->woken = std::max(0.0, r.why.woken_per_hit);
    return true;
}

// Works on a sorted copy of the walls, so the order of `r.timed_runs` is kept for other readers.
bool two_modes(const row_result& r) {
    std::vector<double> walls;
    for (const timed_run& t : r.timed_runs) {
        walls.push_back(t.wall_s);
    }
    std::sort(walls.begin(), walls.end());
    return falls_in_two(walls, 0.002);
}

// The order of the tests matters: an entry with `exclusive` set is a section even if it also has a
// timed entry, and one with neither is a private tally.
row_kind kind_of(const program_entry& p) {
    return p.exclusive ? row_kind::section : p.timed_entry ? row_kind::atomic : row_kind::private_tally;
}

// The runs of `s.rows` at `threads`, with `delay_ns` in the section of the delayed twins (only
// the rows that have a section, then), one after another, as the plain run makes them.
std::unique_ptr<row_set> run_set(const settings& base, int threads, int delay_ns,
                                 std::deque<program_entry>* delayed, bool* all_exact) {
    // A copy, so the thread count and the row list can change for this set without touching the
    // caller's settings.
    settings s = base;
    s.threads = threads;
    auto set = std::make_unique<row_set>();
    set->threads = threads;
    set->delay_ns = delay_ns;
    // Here the rows are swapped for the delayed twins. `s.rows` then holds pointers into the
    // caller's deque, which must outlive the returned set because its results still refer to their
    // programs.
    if (delay_ns > 0) {
        s.rows.clear();
        for (const program_entry& p : *delayed) {
            s.rows.push_back(&p);
        }
        // The delay travels through the environment, which programs started from this process
        // inherit, so it has to be set before the first `run_row`.
        setenv("VORNEK_SECTION_DELAY_NS", std::to_string(delay_ns).c_str(), 1);
    }
    // The counts are stored in the set before `rows_for` sees them, since the rows point into that
    // vector. The set is on the heap, so handing it to the caller does not move the vector.
    set->worker_hits = recount_workers(s);
    set->rows = rows_for(s, set->worker_hits);
    const load_sample before = sample_load();
    rows_so_far so_far;
    const bool show_progress = isatty(2) != 0;
    for (row_result& r : set->rows) {
        // The cap for a row depends on the slowest row so far, so rows must run in order, and
        // `place_row` has to update `so_far` before the next one starts.
        run_row(&r, s, cap_for(s, so_far.slowest_s), show_progress);
        // The timed runs and the traced run can fail separately, and each error gets its own
        // message. A failure does not end the set: `*all_exact` is cleared, never set back to
        // true, and the next row runs.
        for (const std::string& error : {r.error, r.trace_error}) {
            if (!error.empty()) {
                *all_exact = false;
                std::fprintf(stderr, "vornek: %s at %d threads%s: %s\n", r.program->row, threads,
                             delay_ns > 0 ? (", " + std::to_string(delay_ns) + " ns more").c_str()
                                          : "",
                             error.c_str());
            }
        }
        place_row(&r, &so_far);
    }
    // Cleared before returning so that a later set without a delay does not inherit this one's.
    // Where nothing was set, the call does nothing.
    unsetenv("VORNEK_SECTION_DELAY_NS");
    set->other_share = other_work_share(before, sample_load(), static_cast<int>(allowed_cpus().size()));
    return set;
}

// The rows with a section, each as its delayed twin: the same row under the twin's program.
void delayed_rows(const settings& s, std::deque<program_entry>* out, std::deque<std::string>* names) {
    for (const program_entry* p : s.rows) {
        // Rows without a section have nowhere to put the delay, and rows that carry their own
        // directory or preload are passed over too.
        if (!p->exclusive || p->dir != nullptr || p->preload != nullptr) {
            continue;
        }
        // `d.binary` is a bare pointer into this string. A deque does not move its elements on
        // `push_back`, so the pointer stays good as names are added; a vector could move them and
        // leave it dangling.
        names->push_back(std::string(p->binary) + "_delayed");
        // The twin keeps the original's `row`, and that is how `find_row` later pairs a delayed
        // run with its check.
        program_entry d = *p;
        d.binary = names->back().c_str();
        d.in_libexec = true;
        out->push_back(d);
    }
}

// The class whose count or mean moved most, by its ns a hit, as a phrase.
std::string moved_most(const row_check& k, const row_result& target) {
    // Each class: its count assumed and measured, its cost assumed at the target, and its mean
    // assumed there against the mean the target's timeline measured.
    struct moved {
        const char* name;
        double assumed, measured, cost_ns, mean_ns;
    };
    // For example, handoffs assumed 0.5 a hit at 200 ns and measured 0.8 at 300 ns score 0.3 * 200
    // = 60 ns by count and 100 * 0.8 = 80 ns by mean, so the mean is named.
    const moved classes[] = {
        {"re-takes", k.p.mix.again, k.mix.again, k.p.again_ns, target.why.again_mean_ns},
        {"handoffs", k.p.mix.handoff, k.mix.handoff, k.p.handoff_ns, target.why.handoff_mean_ns},
        {"sleepers", k.p.mix.woken, k.mix.woken, k.p.woken_ns, target.why.woken_mean_ns},
    };
    std::string best;
    // Starts below zero so that a class which moved by exactly 0 can still be named. Comparisons
    // are strict, so on a tie the earlier class wins, and within a class the count wins over the
    // mean.
    double most = -1;
    for (const moved& m : classes) {
        const double by_count = std::fabs(m.measured - m.assumed) * m.cost_ns;
        if (by_count > most) {
            most = by_count;
            best = std::string(m.name) + " per hit " + format("%.3g", m.assumed) + " assumed, " +
                   format("%.3g", m.measured) + " measured (" + format("%.0f", by_count) +
                   " ns a hit)";
        }
        // A negative mean was not measured. Its score of -1 can't exceed `most`, so such a class
        // competes by its count alone.
        const double by_mean = m.mean_ns >= 0 ? std::fabs(m.mean_ns - m.cost_ns) * m.measured : -1;
        if (by_mean > most) {
            most = by_mean;
            best = std::string(m.name) + "' mean " + format("%.0f", m.cost_ns) + " ns assumed, " +
                   format("%.0f", m.mean_ns) + " ns measured (" + format("%.0f", by_mean) +
                   " ns a hit)";
        }
    }
    return best;
}

}  // namespace

predict_costs gather_costs(const context& c) {
    predict_costs pc;
    pc.contention = measure_contention(allowed_cpus());
    // The model gets medians alone; the full spreads stay in `pc.contention` for the output.
    for (const auto& [k, s] : pc.contention.line) {
        pc.model.line.emplace_back(k, s.median);
    }
    for (const auto& [k, s] : pc.contention.atomic) {
        pc.model.atomic.emplace_back(k, s.median);
    }
    // The keys are in order of preference: the first one found is kept, and `has_wake` stops the
    // second from replacing it. If neither is there, `has_wake` stays false and the model's wake
    // cost keeps its default.
    for (const char* key : {"wake.near", "wake.same"}) {
        if (const figure* f = find_figure(c.costs.figures, key); f != nullptr && !pc.has_wake) {
            pc.wake = f->ns;
            pc.wake_key = key;
            pc.has_wake = true;
            pc.model.wake_ns = f->ns.median;
        }
    }
    return pc;
}

model_input input_for(const row_result& r, const row_set& base, const row_set* light,
                      const unit_costs& u, int cpus) {
    model_input in;
    in.kind = kind_of(*r.program);
    in.hits = r.hits;
    in.cpus = cpus;
    in.base_threads = base.threads;
    in.base_wall_s = r.timed ? r.wall_s : -1;
    in.has_base_mix = mix_of(r, &in.base_mix);
    in.two_modes = two_modes(r);
    // The tally's CPU time is its drawing; what its wall holds beyond that, shared by its
    // workers, is the run's start.
    for (const row_result& f : base.rows) {
        if (is_unit(*f.program) && f.timed) {
            in.draw_all_s = f.user_s;
            // With 4 threads, a wall of 1.2 s and 4.0 s of user time, the drawing takes 1.0 s a
            // worker and the start is 0.2 s. The floor at 0 covers user time that divides to more
            // than the wall.
            in.start_s = std::max(0.0, f.wall_s - f.user_s / base.threads);
        }
    }
    // A class's mean only where the base run saw the class.
    const auto seen = [](double per_hit, double mean) { return per_hit > 0 && mean > 0 ? mean : -1; };
    in.base_mean_ns = {seen(r.why.again_per_hit, r.why.again_mean_ns),
                       seen(r.why.handoff_per_hit, r.why.handoff_mean_ns),
                       seen(r.why.woken_per_hit, r.why.woken_mean_ns)};
    if (const spread* path = path_cost(u, r.program->row)) {
        in.path_ns = path->median;
    }
    // No light set, or a light set without this row, leaves the light fields at their defaults.
    // Two modes at either count are enough to mark the row.
    if (const row_result* l = light != nullptr ? find_row(*light, r.program->row) : nullptr) {
        in.light_threads = light->threads;
        in.has_light_mix = mix_of(*l, &in.light_mix);
        in.two_modes = in.two_modes || two_modes(*l);
    }
    return in;
}

void check_against(row_check* k, const row_result* measured, double floor_s) {
    // Leaves `measured` false and `measured_error` empty, which the JSON reports as "not run".
    if (measured == nullptr) {
        return;
    }
    if (!measured->error.empty() || measured->over_cap || !measured->timed) {
        // A row over the cap is named as such even if it also has an error.
        k->measured_error = measured->over_cap ? "over the cap" : "failed";
        return;
    }
    k->measured = true;
    k->wall_s = measured->wall_s;
    k->wall_min_s = measured->wall_min_s;
    k->wall_max_s = measured->wall_max_s;
    // The row's own floor ratio comes first, then one worked out from the floor passed in; -1
    // means there is neither.
    k->x_floor = measured->x_floor > 0 ? measured->x_floor
                 : floor_s > 0         ? measured->wall_s / floor_s
                                       : -1;
    // Taken before the test for a prediction, so a row that was not predicted still shows its
    // measured mix.
    k->has_mix = mix_of(*measured, &k->mix);
    if (!k->p.predicted) {
        k->verdict = "not predicted: " + k->p.not_predicted;
        return;
    }
    k->ratio = k->p.wall_s / k->wall_s;
    const double off = std::fabs(k->p.wall_s - k->wall_s);
    // The test is against the width of the range, not its ends. With a wall of 2.0 s and runs from
    // 1.9 to 2.2 s the width is 0.3 s, so a prediction of 2.25 s passes although it lies above the
    // slowest run.
    if (off <= k->wall_max_s - k->wall_min_s) {
        k->verdict = "within the runs' range";
        return;
    }
    // For a wall of 2.0 s the limit is 0.3 s: once outside the range's width, 2.25 s is close and
    // 2.4 s is a miss. Both go on to name the class that moved, provided the two mixes exist.
    k->verdict = off <= close_share * k->wall_s ? "close: within 15%" : "miss";
    if (k->has_mix && k->p.uses_mix) {
        k->moved = moved_most(*k, *measured);
    }
}

namespace {

// What the delayed twins' wait of `ns` takes here, measured as they wait: the model's delay.
double realized_delay_ns(int ns) {
    const double per_ns = vornek_delay::ticks_per_ns(1000000);
    // Rounded to the nearest tick: at 2.5 ticks a ns, 100 ns gives 250 ticks.
    const auto ticks = static_cast<unsigned long long>(ns * per_ns + 0.5);
    constexpr int calls = 2000;
    const long long t0 = vornek_delay::monotonic_ns();
    // The mean over many calls spreads the cost of the two clock readings thin, and it includes
    // what each call adds to the wait itself.
    for (int i = 0; i < calls; ++i) {
        vornek_delay::busy_ticks(ticks);
    }
    return static_cast<double>(vornek_delay::monotonic_ns() - t0) / calls;
}

row_check check_of(const std::string& row, int threads, int delay_ns, const model_prediction& p) {
    row_check k;
    k.row = row;
    k.threads = threads;
    k.delay_ns = delay_ns;
    k.p = p;
    return k;
}

// Every row's prediction at each count asked for, and each section row's with each delay.
std::vector<row_check> predict_all(const settings& s, const std::vector<model_input>& in,
                                   const std::vector<std::string>& rows, const predict_costs& pc,
                                   double base_floor_s) {
    std::vector<row_check> checks;
    const model_input* floor = nullptr;
    for (size_t i = 0; i < rows.size(); ++i) {
        // `in` and `rows` are parallel, index for index. The pointer goes into `in`, which must
        // not change while it is used.
        floor = in[i].kind == row_kind::private_tally && rows[i] == "baseline_tally" ? &in[i] : floor;
    }
    for (const int n : s.predict_threads) {
        const model_prediction f = floor != nullptr ? predict_wall(*floor, pc.model, n, 0)
                                                    : model_prediction{};
        for (size_t i = 0; i < rows.size(); ++i) {
            row_check k = check_of(rows[i], n, 0, predict_wall(in[i], pc.model, n, 0));
            // Both walls come from the model at the same count, so no measurement at that count
            // enters the ratio. It is -1 unless both were predicted.
            k.predicted_x_floor = k.p.predicted && f.predicted ? k.p.wall_s / f.wall_s : -1;
            checks.push_back(k);
        }
    }
    for (const int d : s.section_delays_ns) {
        const double real_ns = realized_delay_ns(d);
        for (size_t i = 0; i < rows.size(); ++i) {
            if (in[i].kind != row_kind::section) {
                continue;
            }
            // The model is given the delay as realized, while the check keeps the nominal `d`,
            // because `run_targets` finds the check by that number.
            row_check k =
                check_of(rows[i], s.threads, d, predict_wall(in[i], pc.model, s.threads, real_ns));
            k.predicted_x_floor = k.p.predicted && base_floor_s > 0 ? k.p.wall_s / base_floor_s : -1;
            checks.push_back(k);
        }
    }
    return checks;
}

double floor_of(const row_set& set) {
    for (const row_result& r : set.rows) {
        if (is_unit(*r.program) && r.timed) {
            return r.wall_s;
        }
    }
    return -1;
}

// Each target run, held against its predictions.
void run_targets(const settings& s, const row_set& base, std::deque<program_entry>* delayed,
                 std::vector<row_check>* checks, bool* all_exact) {
    const double base_floor = floor_of(base);
    for (const int n : s.predict_threads) {
        // The set lives for one pass of the loop. `check_against` copies what it needs, so no
        // check points into it afterwards.
        const auto set = run_set(s, n, 0, delayed, all_exact);
        for (row_check& k : *checks) {
            // The delay is tested as well because a count asked for may equal the run's own, which
            // the delay checks also carry.
            if (k.threads == n && k.delay_ns == 0) {
                k.base_other_share = base.other_share;
                k.target_other_share = set->other_share;
                check_against(&k, find_row(*set, k.row), floor_of(*set));
            }
        }
    }
    for (const int d : s.section_delays_ns) {
        const auto set = run_set(s, s.threads, d, delayed, all_exact);
        for (row_check& k : *checks) {
            if (k.delay_ns == d) {
                k.base_other_share = base.other_share;
                k.target_other_share = set->other_share;
                // The delayed set holds just the twins, so the floor is taken from the base set,
                // which ran at the same thread count.
                check_against(&k, find_row(*set, k.row), base_floor);
            }
        }
    }
}

}  // namespace

int run_predict(const settings& s, const context& c) {
    const predict_costs pc = gather_costs(c);
    const bool table = s.format == output_format::table;
    if (table) {
        print_predict_costs(pc);
    }
    bool all_exact = true;
    // Both deques must last until `run_targets` is done: the twins point into `names`, and the
    // delayed sets point to the twins.
    std::deque<program_entry> delayed;
    std::deque<std::string> names;
    delayed_rows(s, &delayed, &names);
    const auto base = run_set(s, s.threads, 0, &delayed, &all_exact);
    const std::vector<worker_timeline> timelines = base_timelines(s, *base);
    // At 1 or 2 threads there is no lighter set to run, and `light` stays null for all that
    // follows.
    const auto light = s.threads > 2 ? run_set(s, 2, 0, &delayed, &all_exact) : nullptr;
    std::vector<model_input> in;
    std::vector<std::string> rows;
    for (const row_result& r : base->rows) {
        // Pushed together with the name below, so that index i means the same row in `in` and
        // `rows`; the predictions and the JSON rely on this.
        in.push_back(input_for(r, *base, light.get(), c.costs, c.cpus));
        rows.push_back(r.program->row);
    }
    std::vector<row_check> checks = predict_all(s, in, rows, pc, floor_of(*base));
    if (table) {
        std::printf("\nPredicted from %d and %s workers, before the runs that check them:\n",
                    s.threads, light != nullptr ? "2" : "no other");
        print_predictions(checks, false);
        // Flushed so that the predictions appear before the target runs start, even when stdout is
        // a buffered pipe or file.
        std::fflush(stdout);
    }
    run_targets(s, *base, &delayed, &checks, &all_exact);
    if (table) {
        std::printf("\nPredicted against measured (%d runs each):\n", s.runs);
        print_predictions(checks, true);
    } else if (s.format == output_format::csv) {
        std::fputs(predict_csv(checks).c_str(), stdout);
    } else {
        std::fputs(predict_json(checks, in, rows, s, pc, c).c_str(), stdout);
    }
    if (!s.html_file.empty()) {
        const std::string error = write_predict_page(
            s, c, base.get(), timelines,
            prediction_section(checks, s, light != nullptr ? light->threads : 0, pc));
        if (!error.empty()) {
            std::fprintf(stderr, "vornek: cannot write %s: %s\n", quote_text(s.html_file).c_str(),
                         error.c_str());
            return 1;
        }
    }
    if (!all_exact) {
        std::fprintf(stderr, "vornek: --predict: a run failed (said above); its figures are shown "
                             "as far as they go\n");
    }
    // A failed run does not hold back the output; it shows in the message and in an exit status of
    // 1.
    return all_exact ? 0 : 1;
}
