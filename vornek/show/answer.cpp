// The summary's last line, the answer to the question vornek is run for: which guard to choose
// on this machine at this thread count, from the rows that finished. Rows whose runs overlap are
// named together, never ranked; a row whose median is below the floor's is no different from it;
// the reduction, which shares nothing per hit, is a change of design, not a guard.
#include <algorithm>
#include <string>
#include <vector>

#include "vornek/run/run.hpp"
#include "vornek/show/show.hpp"

namespace {

bool per_hit(const program_entry& p) {
    return p.timed_entry;
}
bool a_lock(const program_entry& p) {
    return p.exclusive;
}

// What a group of rows costs: "5.79x the floor", "15.8 to 20.5x the floor", each below the
// floor's median no different from it; without the floor, their wall times.
std::string group_cost(const std::vector<const row_result*>& group, const row_result* floor) {
    double lo = group[0]->wall_s, hi = lo;
    for (const row_result* r : group) {
        lo = std::min(lo, r->wall_s);
        hi = std::max(hi, r->wall_s);
    }
    if (floor == nullptr) {
        return lo == hi ? format("%.3f s", lo) : format("%.3f", lo) + " to " + format("%.3f s", hi);
    }
    const double a = lo / floor->wall_s, b = hi / floor->wall_s;
    if (b < 1) {
        return "no different from the floor";
    }
    if (a < 1) {
        return "from no different from the floor to " + times_floor(b);
    }
    return short_number(a) == short_number(b) ? times_floor(a)
                                              : short_number(a) + " to " + times_floor(b);
}

// A guard that is one atomic add to the counter, with no section to enter: the floor's atomic
// add and OpenMP atomic are the same instruction, whatever their runs say.
bool one_atomic_add(const program_entry& p) {
    return p.timed_entry && !p.exclusive;
}

bool runs_overlap(const row_result& a, const row_result& b) {
    return a.wall_min_s <= b.wall_max_s && b.wall_min_s <= a.wall_max_s;
}

// The cheapest of the rows `in` takes that finished, with every row whose runs overlap its runs
// and every row that is the same instruction as it, as the recommendation says it. Only those:
// on a busy machine a chain of overlaps can run from the cheapest row to one that no run of it
// came near.
std::string cheapest_said(const std::vector<row_result>& rows, bool (*in)(const program_entry&),
                          const row_result* floor, std::vector<const row_result*>* group) {
    const row_result* cheapest = nullptr;
    for (const row_result& r : rows) {
        if (r.timed && in(*r.program) && (cheapest == nullptr || r.wall_s < cheapest->wall_s)) {
            cheapest = &r;
        }
    }
    if (cheapest == nullptr) {
        return "";
    }
    group->push_back(cheapest);
    std::vector<const row_result*> alike = {cheapest}, overlap;
    for (const row_result& r : rows) {
        const bool same = one_atomic_add(*cheapest->program) && one_atomic_add(*r.program);
        if (&r == cheapest || !r.timed || !in(*r.program)) {
            continue;
        }
        if (same) {
            alike.push_back(&r);
        } else if (runs_overlap(r, *cheapest)) {
            overlap.push_back(&r);
        }
        if (same || runs_overlap(r, *cheapest)) {
            group->push_back(&r);
        }
    }
    const auto by_time = [](const row_result* a, const row_result* b) {
        return a->wall_s < b->wall_s;
    };
    std::stable_sort(group->begin() + 1, group->end(), by_time);
    std::stable_sort(overlap.begin(), overlap.end(), by_time);
    const bool all_overlap = std::all_of(group->begin(), group->end(), [&](const row_result* r) {
        return runs_overlap(*r, *cheapest);
    });
    std::string said = names_of(*group);
    if (group->size() > 1 && all_overlap) {
        said += " could not be told apart in this run (their runs overlap)";
    } else if (overlap.empty() && alike.size() > 1) {
        said += ", the same instruction (an atomic add to the counter, no section)";
    } else if (group->size() > 1) {
        said += " (" + names_of(alike) + " are the same instruction; the runs of " +
                names_of(overlap) + " overlap those of " + cheapest->program->guard + ")";
    }
    return said + ", " + group_cost(*group, floor);
}

}  // namespace

std::string recommendation(const std::vector<row_result>& rows, const settings& s,
                           const context& c) {
    if (!s.timed) {
        return "";
    }
    const row_result* floor = nullptr;
    std::vector<const row_result*> unfinished;
    for (const row_result& r : rows) {
        floor = is_unit(*r.program) && r.timed ? &r : floor;
        // A preload that did not reach its guard measured nothing of a guard: not named here.
        if (!r.timed && !is_unit(*r.program) && !r.preload_unreached) {
            unfinished.push_back(&r);
        }
    }
    const std::string lead = "to choose, on " + these_cpus(c.cpus, true) + " with " +
                             std::to_string(s.threads) + (s.threads == 1 ? " thread" : " threads");
    std::string text = lead + (unfinished.empty() ? "" : ", from the rows that finished") +
                       (s.runs == 1 ? " (one run each: no order is established)" : "") + ": ";
    std::vector<const row_result*> any, locks;
    const std::string cheapest = cheapest_said(rows, per_hit, floor, &any);
    if (cheapest.empty()) {
        text = lead + ": none, for no guard finished";
    } else {
        text += "for a counter shared at every hit, " + cheapest;
        if (std::none_of(any.begin(), any.end(), [](const row_result* r) { return r->program->exclusive; })) {
            const std::string lock = cheapest_said(rows, a_lock, floor, &locks);
            text += lock.empty() ? "" : "; of the locks, " + lock;
        }
    }
    for (const row_result& r : rows) {
        if (r.timed && !r.program->timed_entry && !is_unit(*r.program)) {
            text += "; the " + std::string(r.program->guard) + ", " +
                    group_cost({&r}, floor) +
                    ", shares nothing per hit: it is a change of design, not a guard";
        }
    }
    std::vector<const row_result*> capped, failed;
    for (const row_result* r : unfinished) {
        (r->over_cap ? capped : failed).push_back(r);
    }
    if (!capped.empty()) {
        text += "; " + names_of(capped) + " went over " + caps_of(capped, &row_result::cap_s) +
                " here";
    }
    if (!failed.empty()) {
        text += "; " + names_of(failed) + " failed or did not run";
    }
    return text + ".";
}

