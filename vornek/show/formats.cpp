// The formats of the run's output, one entry each: the command line takes them from this list, and
// the run closes in the format asked for through it.
#include <string>
#include <vector>

#include "vornek/show/show.hpp"

const std::vector<output_format_entry> output_formats = {
    {"table", output_format::table, print_summary},
    {"csv", output_format::csv, print_csv},
    {"json", output_format::json, print_json},
};

const output_format_entry* output_format_named(const std::string& value) {
    for (const output_format_entry& f : output_formats) {
        if (value == f.name) {
            return &f;
        }
    }
    return nullptr;
}

std::string output_format_words() {
    std::string words;
    for (size_t i = 0; i < output_formats.size(); ++i) {
        words += (i == 0 ? "" : i + 1 == output_formats.size() ? " or " : ", ") +
                 std::string(output_formats[i].name);
    }
    return words;
}

void print_closing_part(const std::vector<row_result>& rows, const settings& s, const context& c) {
    for (const output_format_entry& f : output_formats) {
        if (f.format == s.format) {
            f.closing(rows, s, c);
            return;
        }
    }
}
