// The account of each row's timeline: beside each kind of take's measured mean, the interval the
// unit costs measured before the rows predict, and their ratio. No part is fitted to the time it
// is meant to explain: the ratio is the finding.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/handoff.hpp"
#include "vornek/explain/explain.hpp"
#include "vornek/run/run.hpp"

namespace {

// The handoff between two CPUs as measured before the rows: none on one CPU, the pair's own
// where it was measured, else the median over the pairs.
double handoff_between(const calibration& c, const std::vector<figure>& near, int from, int to,
                       double over_pairs) {
    if (from == to && from >= 0) {
        return 0;
    }
    if (from >= 0 && to >= 0) {
        const int a = std::min(from, to);
        const int b = std::max(from, to);
        const std::string key = "handoff." + std::to_string(a) + "-" + std::to_string(b);
        for (const figure& f : near) {
            if (f.key == key) {
                return f.ns.median;
            }
        }
        if (const figure* f = find_figure(c, key)) {
            return f->ns.median;
        }
    }
    return over_pairs;
}

double median_of(const calibration& c, const char* key) {
    const figure* f = find_figure(c, key);
    return f != nullptr ? f->ns.median : -1;
}

// The wake-to-run of a sleeper woken from another CPU: between the fastest and the slowest pair
// measured, their middle; on one CPU, the wake on that CPU.
double wake_to_run(const context& c) {
    const double same = median_of(c.costs.figures, "wake.same");
    const double near = median_of(c.costs.figures, "wake.near");
    const double far = median_of(c.costs.figures, "wake.far");
    if (near >= 0 && far >= 0) {
        return (near + far) / 2;
    }
    return same;
}

const row_result* tally_row(const std::vector<row_result>& rows) {
    for (const row_result& r : rows) {
        if (is_unit(*r.program) && r.timed) {
            return &r;
        }
    }
    return nullptr;
}

// The price of one owner change over the row's traced runs, from the pairs they passed between.
double handoff_per_change(const row_result& r, const calibration& c, double over_pairs) {
    double weight = 0, ns = 0;
    for (const why_figures& w : r.why_runs) {
        for (const auto& [pair, n] : w.handoff_pairs) {
            weight += n;
            ns += n * handoff_between(c, r.near_handoffs, pair.first, pair.second, over_pairs);
        }
    }
    return weight > 0 ? ns / weight : 0;
}

std::string why_no_account(const row_result& r, const context& c, const row_result* tally,
                           const spread* path) {
    if (!r.traced || !has_timeline(r.why)) {
        return r.program->timed_entry ? "the row has no traced run with a timeline"
                                      : "no counter shared at every hit";
    }
    if (!c.costs.measured) {
        return "the unit costs were not measured (--no-calibrate)";
    }
    if (tally == nullptr || tally->hits <= 0) {
        return "the private tally did not run: its CPU time is the points' own";
    }
    if (path == nullptr) {
        return "the guard's uncontended path was not measured";
    }
    return "";
}

double ratio(double measured, double predicted) {
    return measured >= 0 && predicted > 0 ? measured / predicted : -1;
}

}  // namespace

void fill_accounts(std::vector<row_result>* rows, const context& c) {
    const row_result* tally = tally_row(*rows);
    const double over_pairs = median_of(c.costs.figures, "handoff");
    const double wake = wake_to_run(c);
    for (row_result& r : *rows) {
        timeline_account& a = r.account;
        const spread* path = path_cost(c.costs, r.program->row);
        a.missing = why_no_account(r, c, tally, path);
        if (!a.missing.empty()) {
            continue;
        }
        const why_figures& w = r.why;
        a.path_ns = path->median;
        // One worker's drawing between two hits: the points' CPU time per hit.
        a.draw_ns = (tally->user_s + tally->sys_s) * 1e9 / tally->hits;
        a.line_ns = handoff_per_change(r, c.costs.figures, std::max(0.0, over_pairs));
        a.line_near = !r.near_handoffs.empty();
        a.wake_ns = wake;
        const auto tracer = c.costs.tracer.find(r.program->row);
        a.tracer_ns = tracer != c.costs.tracer.end() ? tracer->second : 0;
        a.again_predicted_ns = a.path_ns + a.tracer_ns + a.draw_ns;
        a.handoff_predicted_ns = a.path_ns + a.tracer_ns + a.line_ns;
        a.woken_predicted_ns = wake > 0 ? wake : -1;
        a.again_ratio = ratio(w.again_mean_ns, a.again_predicted_ns);
        a.handoff_ratio = ratio(w.handoff_mean_ns, a.handoff_predicted_ns);
        a.woken_ratio = ratio(w.woken_mean_ns, a.woken_predicted_ns);
        const double done = static_cast<double>(w.stopped ? w.hits_done : r.hits);
        if (wake > 0 && w.span_ns > 0 && w.woken_per_hit >= 0) {
            const double exposed = std::max(0.0, w.woken_mean_ns);
            a.hidden_share = w.woken_per_hit * done * std::max(0.0, wake - exposed) / w.span_ns;
        }
        a.known = true;
    }
}

void measure_near_handoffs(row_result* r, const context& c) {
    r->near_handoffs.clear();
    if (!c.costs.measured || !r->program->timed_entry) {
        return;
    }
    const std::vector<std::pair<int, int>> pairs = handoff_pairs(c.costs.figures.cpus);
    if (pairs.empty() || pairs.size() > near_pairs) {
        return;
    }
    // As the unit costs measure a pair: 7 repeats of 500 round trips, a few ms a pair.
    for (const auto& [a, b] : pairs) {
        const handoff_run run = measure_handoff(a, b, 500, 7, 1);
        if (run.error.empty()) {
            r->near_handoffs.push_back({"handoff." + std::to_string(a) + "-" + std::to_string(b),
                                        {a, b},
                                        spread_of(run.one_way_ns)});
        }
    }
}

std::vector<std::string> handoff_states(const std::vector<row_result>& rows) {
    std::map<std::vector<int>, std::vector<double>> by_pair;
    for (const row_result& r : rows) {
        for (const figure& f : r.near_handoffs) {
            by_pair[f.cpus].push_back(f.ns.median);
        }
    }
    std::vector<std::string> lines;
    for (auto& [cpus, medians] : by_pair) {
        std::sort(medians.begin(), medians.end());
        size_t split = 0;  // the first median of the upper state
        double widest = 0;
        for (size_t i = 2; i + 2 <= medians.size(); ++i) {
            const double gap = medians[i] / std::max(medians[i - 1], 1e-9);
            if (gap > widest) {
                widest = gap;
                split = i;
            }
        }
        if (split == 0 || widest < 2) {
            continue;
        }
        const auto state = [&](size_t from, size_t to) {
            char text[64];
            std::snprintf(text, sizeof text, "%.0f-%.0f ns (%zu rows)", medians[from],
                          medians[to - 1], to - from);
            return std::string(text);
        };
        lines.push_back("the line handoff between CPUs " + std::to_string(cpus.front()) +
                        " and " + std::to_string(cpus.back()) +
                        ", measured again before each row, fell into two states: " +
                        state(0, split) + " and " + state(split, medians.size()) +
                        "; each row is priced with its own");
    }
    return lines;
}
