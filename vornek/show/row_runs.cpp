// Each row's figures run by run, which the records' medians and ranges summarise: what a later
// comparison tests the runs on. The JSON's "row_runs": by row, each figure's list of runs, null
// for a run where it does not apply.
#include <string>
#include <vector>

#include "vornek/show/show.hpp"

namespace {

// The traced runs' figures kept run by run, by the names the row's own fields give them.
struct run_figure {
    const char* name;
    double why_figures::*field;
    bool can_be_negative = false;  // a share the sample estimates: absent only at -1
};

const run_figure run_figures[] = {
    {"traced_wall_s", &why_figures::traced_wall_s},
    {"owner_changes_per_hit", &why_figures::owner_changes_per_hit},
    {"hits_per_stint", &why_figures::hits_per_stint},
    {"wait_p50_ns", &why_figures::wait_p50_ns},
    {"wait_p99_ns", &why_figures::wait_p99_ns},
    {"waited_share", &why_figures::waited_share},
    {"first_done", &why_figures::first_done},
    {"cpu_wait_share", &why_figures::cpu_wait_share},
    {"futile_wakeups_per_hit", &why_figures::futile_wakeups_per_hit},
    {"sleeps_per_hit", &why_figures::sleeps_per_hit},
    {"held_up_ns_per_hit", &why_figures::held_up_ns_per_hit},
    {"timeline_again_share", &why_figures::again_share, true},
    {"timeline_handoff_share", &why_figures::handoff_share, true},
    {"timeline_woken_share", &why_figures::woken_share, true},
    {"timeline_held_share", &why_figures::held_share},
    {"timeline_again_mean_ns", &why_figures::again_mean_ns},
    {"timeline_handoff_mean_ns", &why_figures::handoff_mean_ns},
    {"timeline_woken_mean_ns", &why_figures::woken_mean_ns},
    {"timeline_span_estimate", &why_figures::span_estimate},
    {"timeline_span_share", &why_figures::span_share},
    {"worker_draw_share", &why_figures::draw_share},
    {"worker_spin_share", &why_figures::spin_share},
    {"worker_asleep_share", &why_figures::asleep_share},
    {"worker_runnable_share", &why_figures::runnable_share},
    {"worker_inside_share", &why_figures::inside_share},
    {"worker_leave_share", &why_figures::leave_share},
};

bool applies(double v, const run_figure& f) {
    return f.can_be_negative ? v > -1 : v >= 0;
}

std::string run_list(const std::vector<double>& v, const run_figure& f) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        out += (i == 0 ? "" : ", ") + (applies(v[i], f) ? format("%.6g", v[i]) : std::string("null"));
    }
    return out + "]";
}

}  // namespace

std::string row_runs_json(const std::vector<row_result>& rows) {
    std::string out = "{";
    for (size_t k = 0; k < rows.size(); ++k) {
        const row_result& r = rows[k];
        std::string lists;
        if (r.timed) {
            std::vector<double> walls;
            for (const timed_run& t : r.timed_runs) {
                walls.push_back(t.wall_s);
            }
            lists += "\"wall_s\": " + run_list(walls, run_figure{"wall_s", nullptr});
        }
        // A stopped traced run tells what it did until the cap, not a whole run.
        if (r.traced && !r.why.stopped) {
            for (const run_figure& f : run_figures) {
                std::vector<double> v;
                bool any = false;
                for (const why_figures& w : r.why_runs) {
                    v.push_back(w.*f.field);
                    any = any || applies(w.*f.field, f);
                }
                if (any) {
                    lists += (lists.empty() ? "" : ", ") + std::string("\"") + f.name +
                             "\": " + run_list(v, f);
                }
            }
        }
        out += std::string(k == 0 ? "\n    " : ",\n    ") + json_string(r.program->row) + ": {" +
               lists + "}";
    }
    return out + (rows.empty() ? "}" : "\n  }");
}
