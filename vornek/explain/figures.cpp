// A row's figures from its runs: the median of each, its lowest and highest, and whether the
// traced runs of a figure fell into two groups far apart.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "vornek/explain/explain.hpp"

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The q-quantile of v, between its order statistics: of 3 runs the quartiles lie halfway between
// the middle one and the others, so their distance is half the range.
double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const size_t below = static_cast<size_t>(at);
    const size_t above = below + 1 < v.size() ? below + 1 : below;
    return v[below] + (at - static_cast<double>(below)) * (v[above] - v[below]);
}

// Runs that fall into two groups, far apart, by more than `least_apart` (below which a figure's
// runs differ by noise, whatever their ratio): the widest gap between neighbouring values is at
// least twice the larger of the two, and at least twice as wide, as a ratio, as the groups on
// either side of it are themselves. A median between such groups describes no run.
bool falls_in_two(const std::vector<double>& sorted, double least_apart) {
    const size_t n = sorted.size();
    if (n < 3 || sorted.front() <= 0 || sorted.back() - sorted.front() < least_apart) {
        return false;
    }
    size_t gap = 0;
    double widest = 1;
    for (size_t i = 0; i + 1 < n; ++i) {
        const double ratio = sorted[i + 1] / sorted[i];
        if (ratio > widest) {
            widest = ratio;
            gap = i;
        }
    }
    const double below = sorted[gap] / sorted.front();
    const double above = sorted.back() / sorted[gap + 1];
    return widest >= 2 && widest >= 2 * std::max(below, above);
}

double wall_spread(const row_result& r) {
    std::vector<double> walls;
    for (const timed_run& t : r.timed_runs) {
        walls.push_back(t.wall_s);
    }
    const double middle = walls.empty() ? 0 : median(walls);
    return middle > 0 ? (quantile(walls, 0.75) - quantile(walls, 0.25)) / middle : 0;
}

void finish_timed(row_result* r) {
    if (!r->error.empty() || r->over_cap || r->timed_runs.empty()) {
        return;
    }
    auto median_of = [&](double timed_run::*field) {
        std::vector<double> v;
        for (const timed_run& t : r->timed_runs) {
            v.push_back(t.*field);
        }
        return median(v);
    };
    r->timed = true;
    r->wall_s = median_of(&timed_run::wall_s);
    r->wall_min_s = r->wall_max_s = r->timed_runs[0].wall_s;
    std::vector<double> walls;
    for (const timed_run& t : r->timed_runs) {
        r->wall_min_s = std::min(r->wall_min_s, t.wall_s);
        r->wall_max_s = std::max(r->wall_max_s, t.wall_s);
        walls.push_back(t.wall_s);
    }
    r->wall_spread_s = quantile(walls, 0.75) - quantile(walls, 0.25);
    r->user_s = median_of(&timed_run::user_s);
    r->sys_s = median_of(&timed_run::sys_s);
    r->vcsw = median_of(&timed_run::vcsw);
    r->ivcsw = median_of(&timed_run::ivcsw);
}

// The figures only the account's run measures (the waits, the workers' ledger, the timed
// steps' owner changes and whether they bent), over its runs, where the timeline twin's runs
// have none.
void add_account(row_result* r) {
    if (r->account_runs.empty()) {
        return;
    }
    for (double why_figures::*field : why_fields) {
        // The timeline is the timeline twin's alone: its shares may fall below 0, and are not
        // missing there.
        if (std::find(std::begin(timeline_fields), std::end(timeline_fields), field) !=
            std::end(timeline_fields)) {
            continue;
        }
        std::vector<double> v;
        for (const why_figures& w : r->account_runs) {
            if (w.*field >= 0) {
                v.push_back(w.*field);
            }
        }
        if (v.empty() || r->why.*field >= 0) {
            continue;
        }
        std::sort(v.begin(), v.end());
        r->why.*field = median(v);
        r->why_lo.*field = v.front();
        r->why_hi.*field = v.back();
    }
    const why_figures& a = r->account_runs[(r->account_runs.size() - 1) / 2];
    for (double why_figures::*field : worker_share_fields) {
        r->why.*field = a.*field;
    }
    r->why.ledger_balance = a.ledger_balance;
    r->why.wait_samples = a.wait_samples;
    r->why.sampled_takes_excess = a.sampled_takes_excess;
    r->why.sampled_takes_variance = a.sampled_takes_variance;
}

namespace {

// Each why figure's median over the traced runs that have it, its lowest and highest, and the
// figures whose runs fell into two groups far apart.
void median_of_runs(row_result* r) {
    for (double why_figures::*field : why_fields) {
        std::vector<double> v;
        for (const why_figures& w : r->why_runs) {
            if (w.*field >= 0) {
                v.push_back(w.*field);
            }
        }
        if (v.empty()) {
            continue;
        }
        std::sort(v.begin(), v.end());
        r->why.*field = median(v);
        r->why_lo.*field = v.front();
        r->why_hi.*field = v.back();
        // Shares within two points, and waits within 50 ns, are alike whatever their ratio.
        const bool ns = field == &why_figures::wait_p50_ns || field == &why_figures::wait_p99_ns ||
                        field == &why_figures::wait_max_ns;
        const bool count = field == &why_figures::hits_per_stint ||
                           field == &why_figures::traced_wall_s;
        if (falls_in_two(v, ns ? 50 : count ? 0 : 0.02)) {
            r->bimodal.push_back(field);
        }
    }
}

// The fewest wait samples of any run that timed its steps' waits, and the waits bent where those
// runs' timed steps together lie beyond chance.
void judge_waits(row_result* r) {
    // Bent when the runs' timed steps, taken together, took the counter more or less often than
    // all steps beyond chance: testing each run alone, some run of many would be off by chance.
    // The chance is the larger of a random sample's and the runs' own scatter: for the spinning
    // guards the timed steps' count scatters from run to run two to three times as widely as a
    // random sample's would (bench/results/sampled_share_z.txt).
    // The runs that timed their steps' waits: the account's, and any twin's that did.
    std::vector<why_figures> timed_by;
    for (const std::vector<why_figures>* runs : {&r->why_runs, &r->account_runs}) {
        for (const why_figures& w : *runs) {
            if (w.sampled_owner_share >= 0) {
                timed_by.push_back(w);
            }
        }
    }
    double excess = 0, variance = 0;
    for (const why_figures& w : timed_by) {
        r->why.wait_samples = std::min(r->why.wait_samples, w.wait_samples);
        excess += w.sampled_takes_excess;
        variance += w.sampled_takes_variance;
    }
    const double runs = static_cast<double>(timed_by.size());
    if (runs >= 3) {
        double scatter = 0;
        for (const why_figures& w : timed_by) {
            const double off = w.sampled_takes_excess - excess / runs;
            scatter += off * off;
        }
        // The sum's variance from the runs' own: n times their sample variance.
        variance = std::max(variance, runs * scatter / (runs - 1));
    }
    r->why.waits_bent = r->why.sampled_owner_share >= 0 && beyond_chance(excess, variance);
}

}  // namespace

void finish_traced(row_result* r) {
    // A row whose account's run alone ran (stopped at the cap, say) is told by it.
    if (r->why_runs.empty()) {
        std::swap(r->why_runs, r->account_runs);
    }
    if (!r->trace_error.empty() || r->why_runs.empty()) {
        return;
    }
    r->traced = true;
    r->why = r->why_lo = r->why_hi = r->why_runs[0];
    r->bimodal.clear();
    median_of_runs(r);
    // The timeline's shares add up within a run, not across runs' medians.
    std::vector<const why_figures*> by_time;
    for (const why_figures& w : r->why_runs) {
        if (has_timeline(w)) {
            by_time.push_back(&w);
        }
    }
    if (!by_time.empty()) {
        std::sort(by_time.begin(), by_time.end(), [](const why_figures* a, const why_figures* b) {
            return a->traced_wall_s < b->traced_wall_s;
        });
        const why_figures& middle = *by_time[(by_time.size() - 1) / 2];
        for (double why_figures::*field : timeline_fields) {
            r->why.*field = middle.*field;
        }
    }
    add_account(r);
    // The workers' shares as published must add up: from one run, the median by time.
    std::vector<const why_figures*> with_shares;
    for (const why_figures& w : r->account_runs.empty() ? r->why_runs : r->account_runs) {
        if (w.draw_share >= 0) {
            with_shares.push_back(&w);
        }
    }
    if (!with_shares.empty()) {
        std::sort(with_shares.begin(), with_shares.end(),
                  [](const why_figures* a, const why_figures* b) {
                      return a->traced_wall_s < b->traced_wall_s;
                  });
        const why_figures& middle = *with_shares[(with_shares.size() - 1) / 2];
        double sum = 0;
        for (double why_figures::*field : worker_share_fields) {
            r->why.*field = middle.*field;
            sum += std::max(0.0, middle.*field);
        }
        if (std::fabs(sum - 1) > worker_shares_tolerance) {
            r->trace_error = "the workers' shares of their time add up to " +
                             std::to_string(static_cast<int>(std::lround(100 * sum))) +
                             " %, beyond 5 % of their whole";
            r->traced = false;
            return;
        }
    }
    judge_waits(r);
}
