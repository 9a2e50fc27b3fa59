#pragma once

// vornek --html: one self-contained page, inline CSS and SVG and no script, that opens from a
// file offline; drawn from the run's JSON records, so that every figure on it is the records'.
#include <string>
#include <vector>

#include "vornek/compare/compare.hpp"
#include "vornek/show/json.hpp"

// Text as HTML, in an element or an attribute: & < > " ' as references, control characters as
// the replacement character's; whatever else it holds stays text.
std::string html_escape(const std::string& text);

// One traced row's workers over the run: hits per millisecond of each worker in each of the
// equal slices of the run.
struct worker_timeline {
    std::string row;
    double run_s = 0;
    std::vector<std::vector<double>> rates;  // [worker][slice]
};

// Reads DIR/timeline-ROW.dat, as the traced runs write them (--trace-dir); "" or what is wrong.
std::string read_timeline_file(const std::string& path, const std::string& row,
                               worker_timeline* out);

// The run's page from its JSON records and the timelines of its traced rows.
std::string run_page(const json& run, const std::vector<worker_timeline>& timelines);

// The comparison's page.
std::string comparison_page(const comparison& c);

// Writes `page` to `path`: "" or why it could not.
std::string write_page(const std::string& path, const std::string& page);
