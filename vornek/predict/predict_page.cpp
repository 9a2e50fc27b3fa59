// vornek --predict --html (predict.hpp): the page of the base run, as a plain run's page shows a
// run, with the predictions against the runs that checked them after its header.
#include <unistd.h>

#include <string>
#include <vector>

#include "vornek/explain/explain.hpp"
#include "vornek/predict/predict.hpp"
#include "vornek/show/show.hpp"

namespace {

// Builds the HTML for a prediction run out of pieces made separately: a section that sets
// predictions against measurements, the base rows' timelines read back from their files, and the
// page that takes both in. The page's own data is the base run turned into JSON and parsed again,
// so the rows' accounts must be filled before that step.
std::string cell(const std::string& text) {
    return "<td>" + html_escape(text) + "</td>";
}

// The table of one set of checks: at other counts, or with a longer section at the base count.
std::string checks_table(const std::vector<prediction_line>& lines) {
    std::string out =
        "<div class=\"scroll\"><table class=\"predict\"><thead><tr><th class=\"text\">row</th>"
        "<th>workers</th><th>+ns</th><th>predicted s</th><th>measured s</th><th>ratio</th>"
        "<th>range s</th><th>x floor p/m</th><th class=\"text\">verdict</th></tr></thead><tbody>";
    // A check gives one row of nine cells, and a second row below it only when it has a detail to
    // tell.
    for (const prediction_line& l : lines) {
        out += "<tr data-row=\"" + html_escape(l.row) + "\" data-workers=\"" +
               html_escape(l.workers) + "\" data-delay=\"" + html_escape(l.delay) + "\">" +
               "<td class=\"text row\">" + html_escape(l.row) + "</td>" + cell(l.workers) +
               cell(l.delay) + cell(l.predicted) + cell(l.measured) + cell(l.ratio) +
               cell(l.range) + cell(l.floors) + html_text_cell(l.verdict) + "</tr>\n";
        if (!l.detail.empty()) {
            // The empty first cell and the span of 8 add up to the header's nine columns, so a
            // column added there must widen this span too.
            out += "<tr class=\"detail\"><td></td><td class=\"text\" colspan=\"8\">" +
                   html_escape(l.detail) + "</td></tr>\n";
        }
    }
    return out + "</tbody></table></div>\n";
}

}  // namespace

std::string prediction_section(const std::vector<row_check>& checks, const settings& s,
                               int light_threads, const predict_costs& pc) {
    const std::string base = std::to_string(s.threads);
    // With 4 base threads and light_threads 1 the sentence opens "Predicted from 4 and 1 workers";
    // zero or less gives "4 and no other workers".
    std::string out =
        "<section id=\"predict\"><h2>Predicted, then measured</h2>\n<p>" +
        html_escape("Predicted from " + base + " and " +
                    (light_threads > 0 ? std::to_string(light_threads) : std::string("no other")) +
                    " workers, before the runs that check them; then predicted against measured (" +
                    std::to_string(s.runs) + " runs each). ratio: predicted over measured; range: "
                    "the measured runs' slowest less their fastest; x floor: predicted/measured. "
                    "The tables after this are the base run's, at " + base +
                    (s.threads == 1 ? " thread." : " threads.")) +
        "</p>\n<h3>The model's unit costs (median, quartiles)</h3>\n<ul class=\"notes\">";
    for (const std::string& line : predict_cost_lines(pc)) {
        out += "<li>" + html_escape(line) + "</li>";
    }
    out += "</ul>\n";
    return out + checks_table(prediction_lines(checks, true)) + "</section>\n";
}

std::vector<worker_timeline> base_timelines(const settings& s, const row_set& base) {
    std::vector<worker_timeline> timelines;
    // The files lie under trace_dir and serve only the page, so without either setting the list
    // stays empty.
    if (s.html_file.empty() || s.trace_dir.empty()) {
        return timelines;
    }
    for (const row_result& r : base.rows) {
        const std::string path = s.trace_dir + "/timeline-" + r.program->row + ".dat";
        worker_timeline w;
        // A row that was not traced, or whose file is missing or fails to read, is skipped without
        // an error. The result can therefore be shorter than base.rows and must not be matched to
        // it by index.
        if (r.traced && access(path.c_str(), R_OK) == 0 &&
            read_timeline_file(path, r.program->row, &w).empty()) {
            timelines.push_back(w);
        }
    }
    return timelines;
}

std::string write_predict_page(const settings& s, const context& c, row_set* base,
                               const std::vector<worker_timeline>& timelines,
                               const std::string& predictions) {
    // The caller's context is const, so a copy carries the base run's own share of other work into
    // both the accounts and the JSON.
    context during = c;
    during.other_during = base->other_share;
    // This changes the caller's rows in place, and json_text below reads them.
    fill_accounts(&base->rows, during);
    parsed_json run;
    parse_json(json_text(base->rows, s, during), &run);
    return write_page(s.html_file, run_page(run.root(), timelines, predictions));
}
