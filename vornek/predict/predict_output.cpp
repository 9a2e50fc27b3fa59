// vornek --predict's output: the model's unit costs, the table of predictions against the runs,
// and the same as CSV and JSON.
#include <cstdio>
#include <string>
#include <vector>

#include "vornek/run/run.hpp"
#include "vornek/show/show.hpp"
#include "vornek/predict/predict.hpp"

namespace {

// Counts in the order again, handoff, woken. Woken has a fourth decimal: 0.5, 0.25 and 0.0031 give
// "0.500/0.250/0.0031".
std::string mix_text(const class_mix& m) {
    return format("%.3f", m.again) + "/" + format("%.3f", m.handoff) + "/" + format("%.4f", m.woken);
}

// Median first, then the quartiles: 85, 80 and 92 give "85 ns (80-92)".
std::string cost_text(const spread& s) {
    return format("%.0f", s.median) + " ns (" + format("%.0f", s.q1) + "-" + format("%.0f", s.q3) + ")";
}

// A negative value means there is no figure, so `none` is printed instead, while 0 counts as a
// figure. NaN fails the comparison too and prints as `none`.
std::string number_or(double v, const char* f, const char* none) {
    return v >= 0 ? format(f, v) : std::string(none);
}

// Follows the same convention for JSON: a negative value or NaN becomes null, since JSON has no
// way to write NaN and a -1 would read as a real figure.
std::string json_number(double v) {
    return v >= 0 ? format("%.6g", v) : std::string("null");
}

// Writes the counts as they are, with no null for a missing one, so callers test that there is a
// mix (or a prediction that carries one) first.
std::string json_mix(const class_mix& m) {
    return "{\"again_per_hit\": " + format("%.6g", m.again) + ", \"handoff_per_hit\": " +
           format("%.6g", m.handoff) + ", \"woken_per_hit\": " + format("%.6g", m.woken) + "}";
}

// A row's detail under its line: the mix assumed beside the one measured, the service time.
std::string detail_of(const row_check& k, bool measured) {
    std::string line;
    // A row without a prediction, or one without a service time, skips this whole part, and the
    // line may then start with one of the parts below.
    if (k.p.predicted && k.p.service_ns > 0) {
        if (k.p.uses_mix) {
            line += "mix again/handoff/woken assumed " + mix_text(k.p.mix);
            // The measured mix needs both conditions: `measured` says that this table shows
            // results, `has_mix` that the target's trace gave a mix.
            if (measured && k.has_mix) {
                line += ", measured " + mix_text(k.mix);
            }
            // Can end in a separator without a check because the service time follows in every
            // case.
            line += "; ";
        }
        line += "service " + format("%.0f", k.p.service_ns) + " ns a hit" +
                (k.p.from_base_wall ? " (from the base run's wall)" : " (from the unit costs)") +
                (k.p.counter_bound ? ", bound by the counter" : ", bound by the workers");
    }
    // Set by `check_against` alone, so it is empty in the table printed before the target runs.
    // The separator goes in only if something stands before it.
    if (!k.moved.empty()) {
        line += (line.empty() ? "" : "; ") + std::string("moved most: ") + k.moved;
    }
    // The target's share alone decides whether this is shown. The base share is printed beside it
    // because the prediction rests on the base runs, and the two together show whether conditions
    // differed.
    if (measured && k.target_other_share >= busy_share) {
        line += (line.empty() ? "" : "; ") + std::string("other work on the CPUs: ") +
                percent(k.base_other_share) + " in the base runs, " +
                percent(k.target_other_share) + " in these";
    }
    return line;
}

}  // namespace

std::vector<std::string> predict_cost_lines(const predict_costs& pc) {
    std::vector<std::string> lines;
    std::string line = "line handoff by spinners:";
    // Each point is a count and its cost, in the order measured, so a line reads like "1: 85 ns
    // (80-92); 2: 140 ns (130-155);". An empty curve leaves just the label.
    for (const auto& [k, s] : pc.contention.line) {
        line += " " + std::to_string(k) + ": " + cost_text(s) + ";";
    }
    lines.push_back(line);
    line = "atomic add a take by threads:";
    for (const auto& [k, s] : pc.contention.atomic) {
        line += " " + std::to_string(k) + ": " + cost_text(s) + ";";
    }
    lines.push_back(line);
    // The key and the cost hang on the same flag, so with no wake figure the line reads "futex
    // wake to run (none): not measured".
    lines.push_back("futex wake to run (" + (pc.has_wake ? pc.wake_key : std::string("none")) +
                    "): " + (pc.has_wake ? cost_text(pc.wake) : std::string("not measured")));
    // Put last, after whatever could be measured, so a curve with missing points has its reason in
    // the same list.
    for (const std::string& e : pc.contention.errors) {
        lines.push_back("not measured: " + e);
    }
    return lines;
}

void print_predict_costs(const predict_costs& pc) {
    std::printf("The model's unit costs (median, quartiles), measured in %.2f s:\n",
                pc.contention.seconds);
    for (const std::string& line : predict_cost_lines(pc)) {
        std::printf("  %s\n", line.c_str());
    }
}

// `measured` is false for the table printed before the target runs and true after them. With
// false, the measured columns show "-" and the verdict stays empty, unless the row could not be
// predicted, which is known already.
std::vector<prediction_line> prediction_lines(const std::vector<row_check>& checks, bool measured) {
    std::vector<prediction_line> lines;
    for (const row_check& k : checks) {
        prediction_line l;
        l.row = k.row;
        l.workers = std::to_string(k.threads);
        l.delay = std::to_string(k.delay_ns);
        l.predicted = k.p.predicted ? format("%.4f", k.p.wall_s) : "-";
        l.measured = measured && k.measured ? format("%.4f", k.wall_s) : "-";
        // The ratio starts at -1 and is set only when a row has both a prediction and a
        // measurement, so it needs no test of `measured`.
        l.ratio = k.ratio > 0 ? format("%.3f", k.ratio) : "-";
        // The width from the fastest to the slowest run, the same quantity that `check_against`
        // compares the prediction's error with.
        l.range = measured && k.measured ? format("%.4f", k.wall_max_s - k.wall_min_s) : "-";
        // Predicted before measured, each with its own fallback: "1.85/1.92" after the runs,
        // "1.85/-" before them.
        l.floors = number_or(k.predicted_x_floor, "%.2f", "-") + "/" +
                   (measured ? number_or(k.x_floor, "%.2f", "-") : "-");
        // The order of the cases decides what is said: a missing prediction comes first, even for
        // a row that was measured; then nothing before the runs; then the verdict, or the reason
        // there was no measurement.
        l.verdict = !k.p.predicted ? "not predicted: " + k.p.not_predicted
                    : !measured    ? ""
                    : k.measured   ? k.verdict
                                   : "not measured: " + k.measured_error;
        l.detail = detail_of(k, measured);
        lines.push_back(l);
    }
    return lines;
}

void print_predictions(const std::vector<row_check>& checks, bool measured) {
    // The widths must match those of the rows below. The verdict comes last and unpadded because
    // its length varies.
    std::printf("  %-28s %7s %7s %11s %11s %6s %9s %13s  %s\n", "row", "workers", "+ns",
                "predicted s", "measured s", "ratio", "range s", "x floor p/m", "verdict");
    for (const prediction_line& l : prediction_lines(checks, measured)) {
        std::printf("  %-28s %7s %7s %11s %11s %6s %9s %13s  %s\n", l.row.c_str(),
                    l.workers.c_str(), l.delay.c_str(), l.predicted.c_str(), l.measured.c_str(),
                    l.ratio.c_str(), l.range.c_str(), l.floors.c_str(), l.verdict.c_str());
        if (!l.detail.empty()) {
            std::printf("      %s\n", l.detail.c_str());
        }
    }
}

std::string predict_csv(const std::vector<row_check>& checks) {
    // These 22 names are in the order in which the loop writes its cells; a new column has to be
    // added in both places.
    std::string out =
        "row,threads,delay_ns,predicted_wall_s,measured_wall_s,ratio,measured_min_s,"
        "measured_max_s,predicted_x_floor,measured_x_floor,service_ns,work_s,counter_bound,"
        "assumed_again,assumed_handoff,assumed_woken,measured_again,measured_handoff,"
        "measured_woken,verdict,not_predicted,moved_most\n";
    for (const row_check& k : checks) {
        const bool p = k.p.predicted;
        // A missing value leaves its cell empty but keeps its commas, so the later columns stay in
        // place. A missing pair of min and max still writes one comma, the six cells of a
        // prediction five, and the three of a measured mix two. `moved` is quoted because its text
        // has commas of its own, as in "0.5 assumed, 0.8 measured".
        out += k.row + "," + std::to_string(k.threads) + "," + std::to_string(k.delay_ns) + "," +
               (p ? format("%.6g", k.p.wall_s) : "") + "," +
               (k.measured ? format("%.6g", k.wall_s) : "") + "," +
               (k.ratio > 0 ? format("%.6g", k.ratio) : "") + "," +
               (k.measured ? format("%.6g", k.wall_min_s) + "," + format("%.6g", k.wall_max_s) : ",") +
               "," + (k.predicted_x_floor > 0 ? format("%.6g", k.predicted_x_floor) : "") + "," +
               (k.x_floor > 0 ? format("%.6g", k.x_floor) : "") + "," +
               (p ? format("%.6g", k.p.service_ns) + "," + format("%.6g", k.p.work_s) + "," +
                        (k.p.counter_bound ? "1" : "0") + "," + format("%.6g", k.p.mix.again) +
                        "," + format("%.6g", k.p.mix.handoff) + "," + format("%.6g", k.p.mix.woken)
                  : ",,,,,") +
               "," +
               (k.has_mix ? format("%.6g", k.mix.again) + "," + format("%.6g", k.mix.handoff) +
                                "," + format("%.6g", k.mix.woken)
                          : ",,") +
               "," + k.verdict + "," + k.p.not_predicted + "," + "\"" + k.moved + "\"\n";
    }
    return out;
}

namespace {

std::string check_json(const row_check& k) {
    std::string o = "{\"threads\": " + std::to_string(k.threads);
    // Written only for a delay check; without the key, the prediction is for a thread count with
    // no added delay.
    if (k.delay_ns > 0) {
        o += ", \"delay_ns\": " + std::to_string(k.delay_ns);
    }
    // An object has either the predicted figures or the reason there are none. The assumed mix is
    // written with each prediction, whether or not `uses_mix` is set.
    if (k.p.predicted) {
        o += ", \"predicted_wall_s\": " + format("%.6g", k.p.wall_s) +
             ", \"predicted_x_floor\": " + json_number(k.predicted_x_floor) +
             ", \"service_ns\": " + format("%.6g", k.p.service_ns) +
             ", \"work_s\": " + format("%.6g", k.p.work_s) +
             ", \"counter_bound\": " + (k.p.counter_bound ? "true" : "false") +
             ", \"service_from_base_wall\": " + (k.p.from_base_wall ? "true" : "false") +
             ", \"assumed_mix\": " + json_mix(k.p.mix);
    } else {
        o += ", \"not_predicted\": " + json_string(k.p.not_predicted);
    }
    if (k.measured) {
        o += ", \"other_work_share_base\": " + json_number(k.base_other_share) +
             ", \"other_work_share_target\": " + json_number(k.target_other_share);
        // A row measured but not predicted still comes through here: its ratio is null and its
        // verdict gives the reason that there was no prediction.
        o += ", \"measured_wall_s\": " + format("%.6g", k.wall_s) +
             ", \"measured_min_s\": " + format("%.6g", k.wall_min_s) +
             ", \"measured_max_s\": " + format("%.6g", k.wall_max_s) +
             ", \"measured_x_floor\": " + json_number(k.x_floor) +
             ", \"ratio\": " + json_number(k.ratio) + ", \"verdict\": " + json_string(k.verdict);
        if (k.has_mix) {
            o += ", \"measured_mix\": " + json_mix(k.mix);
        }
        if (!k.moved.empty()) {
            o += ", \"moved_most\": " + json_string(k.moved);
        }
    } else {
        // The null keeps `measured_wall_s` present in both cases. An empty `measured_error` means
        // that `check_against` was given no result for the row.
        o += ", \"measured_wall_s\": null, \"not_measured\": " +
             json_string(k.measured_error.empty() ? "not run" : k.measured_error);
    }
    return o + "}";
}

// `count` names the key for the first number of each point, so the same code serves spinners and
// threads: {"spinners": 2, "median_ns": 140, ...}. An empty curve gives [].
std::string curve_json(const std::vector<std::pair<int, spread>>& curve, const char* count) {
    std::string o = "[";
    for (size_t i = 0; i < curve.size(); ++i) {
        const spread& s = curve[i].second;
        o += (i == 0 ? "{\"" : ", {\"") + std::string(count) + "\": " + std::to_string(curve[i].first) +
             ", \"median_ns\": " + format("%.6g", s.median) + ", \"q1_ns\": " + format("%.6g", s.q1) +
             ", \"q3_ns\": " + format("%.6g", s.q3) + "}";
    }
    return o + "]";
}

std::string input_json(const model_input& in) {
    // Hits are printed in full with "%.0f" because "%.6g" would turn 12345678 into 1.23457e+07 and
    // lose digits. A wall of -1, for a base run that was not timed, becomes null.
    return "{\"threads\": " + std::to_string(in.base_threads) + ", \"wall_s\": " +
           json_number(in.base_wall_s) + ", \"hits\": " + format("%.0f", in.hits) +
           ", \"draw_all_s\": " + json_number(in.draw_all_s) + ", \"path_ns\": " +
           json_number(in.path_ns) + ", \"mix\": " + (in.has_base_mix ? json_mix(in.base_mix) : "null") +
           ", \"light_threads\": " + std::to_string(in.light_threads) + ", \"light_mix\": " +
           (in.has_light_mix ? json_mix(in.light_mix) : "null") + ", \"two_modes\": " +
           (in.two_modes ? "true" : "false") + "}";
}

}  // namespace

// `in` and `rows` must have the same length and order, as `run_predict` builds them, since one
// index reads both.
std::string predict_json(const std::vector<row_check>& checks, const std::vector<model_input>& in,
                         const std::vector<std::string>& rows, const settings& s,
                         const predict_costs& pc, const context& c) {
    std::string o = "{\n  \"points\": " + std::to_string(s.samples) + ",\n  \"threads\": " +
                    std::to_string(s.threads) + ",\n  \"cpus\": " + std::to_string(c.cpus) +
                    ",\n  \"cpu\": " + json_string(c.cpu) + ",\n  \"runs\": " +
                    std::to_string(s.runs) + ",\n  \"unit_costs\": {\"line_by_spinners\": " +
                    curve_json(pc.contention.line, "spinners") + ", \"atomic_by_threads\": " +
                    curve_json(pc.contention.atomic, "threads") + ", \"wake_ns\": " +
                    (pc.has_wake ? "{\"key\": " + json_string(pc.wake_key) + ", \"median_ns\": " +
                                       format("%.6g", pc.wake.median) + ", \"q1_ns\": " +
                                       format("%.6g", pc.wake.q1) + ", \"q3_ns\": " +
                                       format("%.6g", pc.wake.q3) + "}"
                                 : std::string("null")) +
                    "},\n  \"rows\": [";
    for (size_t i = 0; i < rows.size(); ++i) {
        std::string predictions, delays;
        // Goes through all the checks for each row and picks its own by name, so a row's checks
        // are gathered here although `predict_all` lists them target by target. Their order within
        // the row is kept.
        for (const row_check& k : checks) {
            if (k.row == rows[i]) {
                // One pass fills both lists, and the delay decides which one a check joins. A row
                // without checks of one kind, such as one with no section, gets an empty array
                // there.
                std::string& list = k.delay_ns > 0 ? delays : predictions;
                list += (list.empty() ? "" : ", ") + check_json(k);
            }
        }
        o += std::string(i == 0 ? "\n" : ",\n") + "    {\"row\": " + json_string(rows[i]) +
             ", \"base\": " + input_json(in[i]) + ",\n     \"predictions\": [" + predictions +
             "],\n     \"section_delays\": [" + delays + "]}";
    }
    return o + "\n  ]\n}\n";
}
