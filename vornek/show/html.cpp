// The pages: the run's header, its three tables with each figure's range over the runs, a bar
// per row of where its time goes, each traced row's workers over time at one colour scale, the
// summary and the warnings; or a comparison's table and a bar per row of its change. No script,
// no font, no image from elsewhere: CSS and SVG inline. Every picture's figures are in a table
// too, and its fills differ in lightness and pattern as well as hue.
#include "vornek/compare/compare.hpp"
#include "vornek/show/show.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>


// Builds complete HTML pages as strings, each section function returning a finished fragment and
// page() wrapping the joined fragments with the style sheet and the shared fill patterns.
// run_page() takes a run's JSON with timelines of the kind read_timeline_file() fills in, and
// comparison_page() takes a finished comparison; write_page() puts a page's text on disk and
// reports failure as text. Data text passes through html_escape() once, where it enters the
// markup, and fragments are joined afterwards without escaping, so a new piece of data text must
// be escaped where it is inserted. The bars, swatches and change bars refer to the patterns by
// their index in one table, so its order ties those functions together.
std::string html_escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // The cast matters where char is signed: a byte of a multi-byte UTF-8 character would be
        // negative there, compare below 0x20 and be replaced.
        const unsigned char b = static_cast<unsigned char>(c);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default:
                if ((b < 0x20 && c != '\n' && c != '\t') || b == 0x7f) {
                    // A control character has no valid place in HTML text, so a visible
                    // replacement character takes its place. Newline and tab stay as they are; a
                    // carriage return is replaced too.
                    out += "&#xfffd;";
                } else {
                    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 sequences whole even
                    // when a caller escapes one byte at a time, as row_cell does.
                    out += c;
                }
        }
    }
    return out;
}

// Returns an empty string on success, else a message. Each data line holds a time, a worker number
// and a rate. A bad line ends the reading at once and leaves in `out` what was read before it, so
// a caller must look at the result before using the timeline.
std::string read_timeline_file(const std::string& path, const std::string& row,
                               worker_timeline* out) {
    std::ifstream in(path);
    if (!in) {
        return "cannot read " + path + ": " + std::strerror(errno);
    }
    *out = worker_timeline();
    out->row = row;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            // Lines starting with '#' are skipped as data, but one of them carries the run's
            // length. The 9 in the next line is the length of "# wall_s ", so the number is parsed
            // from just behind it.
            if (line.rfind("# wall_s ", 0) == 0) {
                out->run_s = std::strtod(line.c_str() + 9, nullptr);
            }
            continue;
        }
        double t = 0, rate = 0;
        size_t worker = 0;
        // All three fields must parse. The bound on the worker number comes before the resize
        // below, so a damaged line cannot ask for a huge vector.
        if (std::sscanf(line.c_str(), "%lf %zu %lf", &t, &worker, &rate) != 3 || worker > 100000) {
            return path + " holds a bad line";
        }
        // Workers may appear in any order: if worker 3 comes first, the vector grows to four and
        // workers 0 to 2 hold empty series until their own lines come, if they do.
        if (worker >= out->rates.size()) {
            out->rates.resize(worker + 1);
        }
        // The time is parsed but not stored. A rate's place in its worker's series is its slice,
        // so each worker's lines must stand in time order.
        out->rates[worker].push_back(rate);
    }
    return "";
}

std::string html_text_cell(const std::string& text) {
    return "<td class=\"text\">" + html_escape(text) + "</td>";
}

namespace {

// ---- Figures as the page shows them ----

bool has(const json& row, const std::string& name) {
    // A member that is there but is not a number counts as missing too, which lets the tables show
    // "-" for it instead of a made-up 0.
    const json* v = row.find(name);
    return v != nullptr && v->kind() == json::number;
}

// The size test must come first: without it the subtraction would wrap for a text shorter than the
// ending.
bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A figure by the kind its name says: a duration, a share, seconds, or a count.
std::string shown(const std::string& name, double v) {
    // The name's ending alone chooses the unit, so a field given a new name can change how it is
    // printed. "_ns" does not clash with the "_s" test below, which needs the underscore right
    // before the s.
    if (ends_with(name, "_ns") || ends_with(name, "_ns_per_hit")) {
        return duration_ns(v);
    }
    if (ends_with(name, "_share") || ends_with(name, "_residual") || name == "first_done" ||
        name == "last_done" || name == "owner_changes_per_hit") {
        // Small shares keep a decimal that percent() would round away: 0.034 reads "3.4%", while
        // 0.34 reads "34%". Exactly 0 goes to percent() and reads "0%".
        return std::fabs(v) < 0.1 && v != 0 ? format("%.1f%%", 100 * v) : percent(v);
    }
    if (ends_with(name, "_s")) {
        return without_trailing_zeros(format("%.4g", v));
    }
    // A count as a count.
    if (v == std::floor(v) && std::fabs(v) < 1e9) {
        // Whole numbers keep all their digits: 12000 reads "12,000" here, where short_number would
        // give "12k". The bound of 1e9 also keeps the cast within what a long long can hold.
        return grouped(static_cast<long long>(v));
    }
    return short_number(v);
}

// A cell with the row's figure, its range over the runs beneath it and in its title.
std::string cell(const json& row, const std::string& name, const std::string& lo_name,
                 const std::string& hi_name) {
    if (!has(row, name)) {
        return "<td>-</td>";
    }
    // The text is escaped further down although it is a figure: short_number can return "<0.01"
    // and percent "<1%", whose '<' would otherwise open a tag.
    const std::string value = shown(name, row.number_or(name, 0));
    // A range needs both ends; with one missing, the figure stands alone.
    if (!has(row, lo_name) || !has(row, hi_name)) {
        return "<td>" + html_escape(value) + "</td>";
    }
    // Both ends are formatted under the figure's own name, not under theirs. "wait_p50_ns_min"
    // does not end in "_ns", so it would be printed as a plain count beside a median in time
    // units.
    const std::string range =
        shown(name, row.number_or(lo_name, 0)) + " to " + shown(name, row.number_or(hi_name, 0));
    return "<td title=\"runs: " + html_escape(range) + "\">" + html_escape(value) +
           "<span class=\"range\">" + html_escape(range) + "</span></td>";
}

// Relies on the range members being named after the figure with "_min" and "_max" added. The wall
// time's are named otherwise (wall_min_s, wall_max_s), which is why cost_table calls cell()
// directly.
std::string ranged_cell(const json& row, const std::string& name) {
    return cell(row, name, name + "_min", name + "_max");
}

// Gives "unknown" for a missing number, so that it cannot be mistaken for a real 0. A fraction is
// cut off by the cast.
std::string whole(const json& run, const char* name) {
    return has(run, name) ? grouped(static_cast<long long>(run.number_or(name, 0))) : "unknown";
}

std::string words(std::string name) {
    std::replace(name.begin(), name.end(), '_', ' ');
    return name;
}

// A row's name, which may break after each '_' and '+' where its column is narrow.
std::string row_cell(const std::string& row) {
    std::string out = "<td class=\"text row\">";
    for (const char c : row) {
        // Characters are escaped one by one so that the break tag can go between them unescaped,
        // and so that no break lands inside an entity such as "&amp;".
        out += html_escape(std::string(1, c)) + (c == '_' || c == '+' ? "<wbr>" : "");
    }
    return out + "</td>";
}

// The unit costs' fields and figures' keys in words, as the terminal's header and warnings say
// them; a name not listed, with its underscores as spaces.
const std::pair<const char*, const char*> unit_cost_words[] = {
    {"unit_costs_status", "status"},
    {"unit_costs_s", "time they took, s"},
    {"handoff_ns", "cache-line handoff over the pairs"},
    {"handoff", "cache-line handoff over the pairs"},
    {"handoff_pairs", "pairs measured"},
    {"handoff_min_ns", "cache-line handoff of the fastest pair"},
    {"handoff.min", "cache-line handoff of the fastest pair"},
    {"handoff_min_cpus", "the fastest pair's CPUs"},
    {"handoff_max_ns", "cache-line handoff of the slowest pair"},
    {"handoff.max", "cache-line handoff of the slowest pair"},
    {"handoff_max_cpus", "the slowest pair's CPUs"},
    {"wake_same_ns", "futex wake to run on one CPU"},
    {"wake.same", "futex wake to run on one CPU"},
    {"wake_near_ns", "futex wake to run across the fastest pair"},
    {"wake.near", "futex wake to run across the fastest pair"},
    {"wake_far_ns", "futex wake to run across the slowest pair"},
    {"wake.far", "futex wake to run across the slowest pair"},
    {"futex_call_ns", "futex call"},
    {"futex_call", "futex call"},
    {"wake_call_ns", "futex call that wakes a sleeper"},
    {"wake_call", "futex call that wakes a sleeper"},
    {"unit_costs_absent", "not measured here"},
    {"unit_costs_errors", "failed"},
    {"unit_costs_file", "compared with"},
    {"unit_costs_file_error", "that file could not be used"},
    {"unit_costs_moved", "moved past a factor of two"},
    {"pairs_possible", "pairs of these CPUs"},
    {"path_s", "time the path twins took, s"},
    {"cpu", "CPU"},
    {"cpus", "CPUs"},
};

// Turns a member name or figure key into words: the table first, then the "path." prefix, then
// underscores as spaces. It always gives some text, so it cannot tell a key from other words;
// is_unit_cost_key does that.
std::string unit_cost_label(const std::string& name) {
    for (const auto& [key, said] : unit_cost_words) {
        // The left side is a std::string, so this compares the characters and not two pointers.
        if (name == key) {
            return said;
        }
    }
    if (name.rfind("path.", 0) == 0) {
        // The 5 is the length of "path.", so "path.ROW" gives "uncontended path of ROW". The row's
        // own name keeps its underscores.
        return "uncontended path of " + name.substr(5);
    }
    return words(name);
}

// "wake.near wake.far" as "futex wake to run across the fastest pair; ...".
std::string keys_in_words(const std::string& keys) {
    std::string out;
    std::istringstream list(keys);
    // Extraction splits at any run of white space, so doubled or trailing spaces make no empty
    // key.
    for (std::string key; list >> key;) {
        out += (out.empty() ? "" : "; ") + unit_cost_label(key);
    }
    return out;
}

// A figure's key, as the unit costs' lines begin with one: "wake.near", "path.ROW".
bool is_unit_cost_key(const std::string& key) {
    for (const auto& entry : unit_cost_words) {
        if (key == entry.first) {
            return true;
        }
    }
    // A bare "path." with no row after it is not a key, hence the size test.
    return key.rfind("path.", 0) == 0 && key.size() > 5;
}

// The lines of what failed or was not measured, each led by the keys it is about ("wake.near
// (CPUs 0,1): no wake ...", "wake.near, wake.far: need two CPUs"), with those keys in words.
std::string lines_in_words(const std::string& lines) {
    // Splits the text at "; ", translates each piece's leading keys and joins the pieces with "; "
    // again. A message that itself holds "; " is cut there too, but its pieces come back joined
    // the same way.
    std::string out;
    size_t at = 0;
    // With <= instead of <, a text ending in "; " gets one more, empty pass, which keeps that last
    // separator. A text without a separator left sets end to its size, and at = end + 2 then ends
    // the loop.
    while (at <= lines.size()) {
        size_t end = lines.find("; ", at);
        end = end == std::string::npos ? lines.size() : end;
        const std::string line = lines.substr(at, end - at);
        // The keys end at the first " (" or ':', whichever comes earlier. npos is the largest
        // size_t, so a mark that is absent loses the min. In "wake.near (CPUs 0,1): no wake" lead
        // is 9; in "wake.near, wake.far: need two CPUs" it is 19.
        const size_t lead = std::min(line.find(" ("), line.find(':'));
        std::string keys = lead == std::string::npos ? "" : line.substr(0, lead);
        std::string named;
        // Walks the comma-separated keys. With no mark in the line, keys is empty and the loop
        // does not run, so the line is later kept as it is.
        for (size_t k = 0; !keys.empty();) {
            const size_t comma = keys.find(", ", k);
            // When no comma is left, npos is passed as the count, which takes everything up to the
            // end.
            const std::string key = keys.substr(k, comma == std::string::npos ? comma : comma - k);
            // One word that is no key means the lead is ordinary prose with a colon in it.
            // Clearing named drops the keys already translated, so a line is translated in full or
            // left untouched.
            if (!is_unit_cost_key(key)) {
                named.clear();
                break;
            }
            named += (named.empty() ? "" : ", ") + unit_cost_label(key);
            if (comma == std::string::npos) {
                break;
            }
            k = comma + 2;
        }
        // named is non-empty only if a mark was found, so lead is a real position in the second
        // case. The rest is copied from the mark on, which keeps the " (CPUs 0,1): ..." part
        // unchanged.
        out += (out.empty() ? "" : "; ") + (named.empty() ? line : named + line.substr(lead));
        at = end + 2;
    }
    return out;
}

// ---- Fills that differ in hue, lightness and pattern ----

struct fill {
    // The tile's ground colour, drawn under the pattern's strokes.
    const char* colour;
    const char* ink;   // the pattern's strokes
    const char* path;  // the pattern, in a 6 x 6 tile; "" for solid
};

// The order is part of the meaning: a fill's index becomes its id in the page, change_bar picks
// entries 0, 4 and 7 by number, and bars_section gives the last entry to every class beyond the
// table's end. Moving or removing an entry changes those pictures.
const fill fills[] = {
    {"#0072b2", "#ffffff", ""},
    {"#e69f00", "#000000", "M0,6 L6,0"},
    {"#009e73", "#ffffff", "M1,1 h1 v1 h-1 z M4,4 h1 v1 h-1 z"},
    {"#f0e442", "#000000", "M0,3 H6"},
    {"#d55e00", "#ffffff", "M0,0 L6,6 M0,6 L6,0"},
    {"#56b4e9", "#000000", "M3,0 V6"},
    {"#cc79a7", "#000000", "M0,0 L6,6"},
    {"#555555", "#ffffff", "M0,3 H6 M3,0 V6"},
};
constexpr size_t fill_count = sizeof fills / sizeof fills[0];
// A plain colour with no pattern behind it, so the part of a bar that no class accounts for stands
// apart from the classes' fills.
const char* const rest_colour = "#e4e4e4";

// Writes the patterns once for the whole page, in an svg of no size; the pictures refer to them as
// url(#fill-K). page() is the place that adds them, and a second copy would repeat the ids.
std::string fill_defs() {
    std::string out =
        "<svg class=\"defs\" width=\"0\" height=\"0\" aria-hidden=\"true\" focusable=\"false\"><defs>";
    for (size_t k = 0; k < fill_count; ++k) {
        const fill& f = fills[k];
        out += "<pattern id=\"fill-" + std::to_string(k) +
               "\" patternUnits=\"userSpaceOnUse\" width=\"6\" height=\"6\"><rect width=\"6\" "
               "height=\"6\" fill=\"" + f.colour + "\"/>";
        // An empty path means a solid fill, so the ground rectangle stays alone. The ink is used
        // as fill as well as stroke because one pattern is made of small closed squares; for the
        // straight lines the fill has no area to cover.
        if (*f.path != '\0') {
            out += std::string("<path d=\"") + f.path + "\" stroke=\"" + f.ink +
                   "\" stroke-width=\"1.2\" fill=\"" + f.ink + "\"/>";
        }
        out += "</pattern>";
    }
    return out + "</defs></svg>\n";
}

// Any k from fill_count up gives the colour of the rest, which is how the legend asks for that
// entry without an index of its own.
std::string swatch(size_t k) {
    const std::string paint = k < fill_count ? "url(#fill-" + std::to_string(k) + ")" : rest_colour;
    return "<svg class=\"swatch\" viewBox=\"0 0 12 12\" aria-hidden=\"true\"><rect width=\"12\" "
           "height=\"12\" fill=\"" + paint + "\" stroke=\"#333\" stroke-width=\"1\"/></svg>";
}

// ---- Where each row's time goes ----

// The classes a row's time is told apart into: the counter's timeline's (its span's shares,
// not the span itself), where any row on the page has them, else the workers' ledger's; one kind
// for the whole page, so that a fill means one thing on it.
bool is_class(const std::string& name, const char* lead) {
    // rfind with position 0 can match only at the start, which makes it a prefix test. The span's
    // own share is left out by name because it has the same form as the classes but is not a part
    // of the bar.
    return name.rfind(lead, 0) == 0 && ends_with(name, "_share") && name != "timeline_span_share";
}

// A single numeric timeline share in any row settles the choice for the page. Rows that hold only
// the workers' shares then get no bar, since classes_of finds nothing in them under that lead.
const char* class_lead(const json& rows) {
    for (const json& r : rows.items()) {
        for (const auto& m : r.members()) {
            if (is_class(m.first, "timeline_") && m.second.kind() == json::number) {
                return "timeline_";
            }
        }
    }
    return "worker_";
}

// Returns the full field names, in the order the row's members come in, because bars_section needs
// them to look the figures up again.
std::vector<std::string> classes_of(const json& row, const char* lead) {
    std::vector<std::string> names;
    for (const auto& m : row.members()) {
        if (is_class(m.first, lead) && m.second.kind() == json::number) {
            names.push_back(m.first);
        }
    }
    return names;
}

// Expects a field that is_class accepted: it drops everything up to the first '_' and then the 6
// characters of "_share", so "timeline_again_share" becomes "again".
std::string class_name(const std::string& field) {
    std::string n = field.substr(field.find('_') + 1);
    return words(n.substr(0, n.size() - 6));
}

// Builds the pictures in `out` and the table in `table` during the same pass over the rows, then
// appends the table, so both are drawn from the same members. Returns an empty string if no row
// has a class.
std::string bars_section(const json& rows) {
    // Every class any row has, in order, each with its own fill for the whole page.
    const char* lead = class_lead(rows);
    std::vector<std::string> all;
    for (const json& r : rows.items()) {
        for (const std::string& c : classes_of(r, lead)) {
            // The first appearance over all rows fixes a class's place, and with it its fill, its
            // legend entry and its table column. Rows that lack a class do not shift the others.
            if (std::find(all.begin(), all.end(), c) == all.end()) {
                all.push_back(c);
            }
        }
    }
    if (all.empty()) {
        return "";
    }
    // Meant for names that are in `all`; for any other it would return the list's size.
    auto index = [&](const std::string& c) {
        return static_cast<size_t>(std::find(all.begin(), all.end(), c) - all.begin());
    };
    // The lead is wrapped in a std::string for the test below, since == on two char pointers would
    // compare addresses and not text.
    std::string out =
        "<section id=\"where\"><h2>Where the time goes</h2>\n<p>" +
        std::string(std::string(lead) == "timeline_"
                        ? "The counter's span in each traced row, from its first take to its last, "
                          "by what ended each interval: the same worker taking it again, a handoff "
                          "to a waiter on a CPU, a handoff to a sleeper; held, the holder inside, "
                          "opening every interval. From the row's median traced run"
                        : "Each traced row's workers' time, told apart into its parts, as shares "
                          "of it (medians of the traced runs)") +
        "; the table beneath holds the same figures.</p>\n<ul class=\"legend\">";
    for (size_t k = 0; k < all.size(); ++k) {
        // With eight fills, a ninth class (k = 8) is drawn with fill 7, as the eighth is. The
        // words in the legend, the label and the table still tell them apart.
        out += "<li>" + swatch(std::min(k, fill_count - 1)) + html_escape(class_name(all[k])) + "</li>";
    }
    out += "<li>" + swatch(fill_count) + "the rest</li></ul>\n<div class=\"bars\">";
    std::string table = "<div class=\"scroll\"><table class=\"shares\"><thead><tr><th>row</th>";
    for (const std::string& c : all) {
        table += "<th>" + html_escape(class_name(c)) + "</th>";
    }
    table += "<th>the rest</th></tr></thead><tbody>";
    for (const json& r : rows.items()) {
        const std::vector<std::string> classes = classes_of(r, lead);
        // A row with none of the classes gets neither a bar nor a table line, rather than a bar
        // that is all rest.
        if (classes.empty()) {
            continue;
        }
        const std::string row = r.text_of("row");
        std::string rects, label = row + ": ";
        // How much of the bar is filled so far, from 0 to 1; it is the next piece's left edge.
        double at = 0;
        table += "<tr data-row=\"" + html_escape(row) + "\">" + html_text_cell(row);
        for (const std::string& c : all) {
            const bool here = std::find(classes.begin(), classes.end(), c) != classes.end();
            // A negative share is drawn as nothing, while the table cell in the next line still
            // prints the row's own value.
            const double share = here ? std::max(0.0, r.number_or(c, 0)) : 0;
            table += here ? ranged_cell(r, c) : "<td>-</td>";
            if (share <= 0) {
                continue;
            }
            // Keeps the bar within its frame when the shares add up to more than 1: 0.7 followed
            // by 0.5 is drawn as 0.7 and 0.3. The label and the table keep the 0.5.
            const double width = std::min(share, std::max(0.0, 1 - at));
            // The picture's viewBox is 1000 units wide, so a share of 0.25 that starts at 0.5
            // becomes x 500.00 and width 250.00.
            rects += "<rect x=\"" + format("%.2f", 1000 * at) + "\" width=\"" +
                     format("%.2f", 1000 * width) + "\" height=\"20\" fill=\"url(#fill-" +
                     std::to_string(std::min(index(c), fill_count - 1)) + ")\"/>";
            label += class_name(c) + " " + shown(c, share) + ", ";
            at += width;
        }
        // What the drawn pieces leave open: after 0.5 and 0.25 it is 0.25, shown as "25%". Since
        // each width was capped above, the max only has rounding to catch.
        const double rest = std::max(0.0, 1 - at);
        // "rest_share" is no member of the row; the name is passed so that shown() formats the
        // number as a share.
        table += "<td>" + html_escape(shown("rest_share", rest)) + "</td></tr>";
        if (rest > 0) {
            rects += "<rect x=\"" + format("%.2f", 1000 * at) + "\" width=\"" +
                     format("%.2f", 1000 * rest) + "\" height=\"20\" fill=\"" + rest_colour + "\"/>";
        }
        // Added even when the rest is 0, because each class before it ended with ", " and the
        // label would otherwise stop at a comma.
        label += "the rest " + shown("rest_share", rest);
        // The svg is stretched to the column's width, and its wording is given twice, as
        // aria-label for screen readers and as title for the pointer. The label and the svg must
        // stay neighbours, since the style lays them out as two grid columns.
        out += "<div class=\"bar-label\">" + html_escape(row) +
               "</div><svg class=\"bar picture\" data-row=\"" + html_escape(row) +
               "\" viewBox=\"0 0 1000 20\" preserveAspectRatio=\"none\" role=\"img\" aria-label=\"" +
               html_escape(label) + "\"><title>" + html_escape(label) + "</title>" + rects +
               "</svg>\n";
    }
    return out + "</div>\n" + table + "</tbody></table></div></section>\n";
}

// ---- The workers over time ----

// One scale for the page: white at 0, dark blue at the highest rate, by the square root so that
// a row a tenth as fast as the fastest still shows; the lightness alone carries the figure.
std::string heat(double share) {
    // The caller divides by the highest rate it wants to be darkest. The clamp keeps each channel
    // between its two ends, so it always prints as two hex digits and the text fits the 8 bytes
    // with its end mark. A share of 0.25 gives t = 0.5 and the colour #8096b5.
    const double t = std::sqrt(std::clamp(share, 0.0, 1.0));
    auto mix = [t](int from, int to) {
        return static_cast<int>(std::lround(from + (to - from) * t));
    };
    char colour[8];
    std::snprintf(colour, sizeof colour, "#%02x%02x%02x", mix(0xf7, 0x08), mix(0xfb, 0x30),
                  mix(0xff, 0x6b));
    return colour;
}

// The highest rate of one picture.
double highest_rate(const worker_timeline& t) {
    // Starts at 0, so a timeline with no workers or no rates gives 0, which the callers test
    // before dividing.
    double highest = 0;
    for (const auto& w : t.rates) {
        for (const double v : w) {
            highest = std::max(highest, v);
        }
    }
    return highest;
}

std::string timelines_section(const std::vector<worker_timeline>& timelines) {
    // Taken over all pictures only to decide whether there is anything to draw; the colours use
    // each picture's own highest rate.
    double page_highest = 0;
    for (const worker_timeline& t : timelines) {
        page_highest = std::max(page_highest, highest_rate(t));
    }
    if (timelines.empty() || page_highest <= 0) {
        return "";
    }
    // Each picture at a scale of its own: at one scale for the page, a row a hundred times
    // slower than the fastest (a queue lock past its cliff) would be all but white.
    std::string out =
        "<section id=\"timelines\"><h2>The workers over time</h2>\n<p>Each traced row's first "
        "traced run: one line per worker, its hits per millisecond in each hundredth of the run, "
        "darker for more (by the square root), each picture at a scale of its own: white at 0, "
        "darkest at that row's highest rate, which its caption gives. Each picture's figures are "
        "in the table under it.</p>\n<p class=\"scale\">0 <svg class=\"scale-bar\" "
        "viewBox=\"0 0 100 10\" preserveAspectRatio=\"none\" aria-hidden=\"true\">";
    for (int k = 0; k < 100; ++k) {
        // The squaring undoes the square root in heat(), so the colour runs evenly along the bar
        // and its middle stands for about a quarter of the highest rate. The width of 1.05 lets
        // neighbours overlap, so that no thin gaps show between them.
        out += "<rect x=\"" + std::to_string(k) + "\" width=\"1.05\" height=\"10\" fill=\"" +
               heat((k / 99.0) * (k / 99.0)) + "\"/>";
    }
    out += "</svg> the row's highest</p>\n";
    for (const worker_timeline& t : timelines) {
        // The longest series sets the picture's width and the table's length; workers with fewer
        // slices leave their line open at the end.
        size_t slices = 0;
        for (const auto& w : t.rates) {
            slices = std::max(slices, w.size());
        }
        const double highest = highest_rate(t);
        if (slices == 0) {
            continue;
        }
        const std::string label = t.row + ": " + std::to_string(t.rates.size()) +
                                  " workers over " + shown("run_s", t.run_s) + " s, darkest " +
                                  short_number(highest) + " hits per ms";
        // One viewBox unit is one slice across and one worker down, so indices serve as
        // coordinates below. The height is 16 px a worker up to 320 px, so past 20 workers the
        // lines get thinner instead of the picture taller.
        out += "<figure><figcaption>" + html_escape(label) + "</figcaption><svg class=\"timeline picture\" data-row=\"" +
               html_escape(t.row) + "\" viewBox=\"0 0 " + std::to_string(slices) + " " +
               std::to_string(t.rates.size()) +
               "\" preserveAspectRatio=\"none\" style=\"height:" +
               std::to_string(std::min<size_t>(16 * t.rates.size(), 320)) +
               "px\" role=\"img\" aria-label=\"" + html_escape(label) + "\"><title>" +
               html_escape(label) + "</title>";
        // A line per hundredth and a column per worker: a hundred columns fit no screen.
        std::string table = "<details><summary>the figures, hits per ms</summary><div class=\"scroll\"><table class=\"timeline-figures\" data-row=\"" +
                            html_escape(t.row) + "\"><thead><tr><th>hundredth</th>";
        for (size_t w = 0; w < t.rates.size(); ++w) {
            table += "<th>worker " + std::to_string(w) + "</th>";
        }
        table += "</tr></thead><tbody>";
        // Adds only the rectangles, while the svg is still open in `out`; the table grows in its
        // own string and is appended after the svg is closed.
        for (size_t w = 0; w < t.rates.size(); ++w) {
            for (size_t b = 0; b < t.rates[w].size(); ++b) {
                const double v = t.rates[w][b];
                // The width overlaps the next slice as in the scale bar, while the height of 0.92
                // leaves a thin gap between two workers' lines. The test on highest covers a row
                // whose rates are all 0 on a page where another row has some: it would divide 0 by
                // 0.
                out += "<rect x=\"" + std::to_string(b) + "\" y=\"" + std::to_string(w) +
                       "\" width=\"1.05\" height=\"0.92\" fill=\"" +
                       heat(highest > 0 ? v / highest : 0) + "\"/>";
            }
        }
        // The table is turned against the picture, with slices down and workers across, so the
        // loops are the other way round. Slices are counted from 1 for the reader, and a worker
        // whose series is shorter gets "-".
        for (size_t b = 0; b < slices; ++b) {
            table += "<tr><td>" + std::to_string(b + 1) + "</td>";
            for (const auto& w : t.rates) {
                table += "<td>" + (b < w.size() ? html_escape(short_number(w[b])) : "-") + "</td>";
            }
            table += "</tr>";
        }
        out += "</svg>" + table + "</tbody></table></div></details></figure>\n";
    }
    return out + "</section>\n";
}

// ---- The tables ----

struct column {
    // Goes into the page without escaping, so it must be text that is already valid in HTML.
    const char* heading;
    // The row's member to show. Its ending also decides the unit, and its range is looked up under
    // the same name with "_min" and "_max" added.
    const char* field;
};

// Puts the column for the row's name in front, so a table has one column more than the list, which
// the callers add to their group rows' span. timeline_table also relies on the result ending in
// "</tr></thead>".
std::string header_row(const std::vector<column>& columns) {
    std::string out = "<thead><tr><th class=\"text\">row</th>";
    for (const column& c : columns) {
        out += std::string("<th>") + c.heading + "</th>";
    }
    return out + "</tr></thead>";
}

// Gives a heading line when a row's group differs from the one before, else nothing. The caller
// keeps `group` for the length of one table, so the rows of a group must be adjacent: a group that
// comes back later gets its heading again.
std::string group_row(const json& r, std::string* group, size_t span) {
    const std::string g = r.text_of("group");
    if (g == *group) {
        return "";
    }
    *group = g;
    // Any group other than the two named here is headed "alternatives".
    const char* name = g == "floor" ? "floors" : g == "program" ? "the suite's programs" : "alternatives";
    return "<tr class=\"group\"><th colspan=\"" + std::to_string(span) + "\">" + name + "</th></tr>";
}

std::string cost_table(const json& rows) {
    std::string out =
        "<section id=\"cost\"><h2>What each guard costs</h2>\n<p>Timed runs of the shipped "
        "programs: medians, with the lowest and highest run under each.</p>\n<div class=\"scroll\"><table class=\"cost\">"
        "<thead><tr><th class=\"text\">row</th><th class=\"text\">guard</th><th>wall s</th><th>x floor</th><th>cpu s</th>"
        "<th>sys</th><th>sleeps /1k hits</th><th>preempts /1k hits</th><th class=\"text\">status</th>"
        "</tr></thead><tbody>";
    std::string group;
    for (const json& r : rows.items()) {
        const std::string row = r.text_of("row");
        // The span is the number of columns in the fixed header above, from row to status; a
        // column added there must be counted here.
        out += group_row(r, &group, 9);
        out += "<tr data-row=\"" + html_escape(row) + "\">" + row_cell(row) + html_text_cell(r.text_of("guard"));
        std::string wall = cell(r, "wall_s", "wall_min_s", "wall_max_s");
        // A row over its cap has no finished time to show, so the cell gives the cap as a lower
        // bound: a cap_s of 30 reads ">30". This replaces the cell built just above.
        if (r.text_of("status") == "over_cap" && has(r, "cap_s")) {
            wall = "<td>&gt;" + html_escape(shown("cap_s", r.number_or("cap_s", 0))) + "</td>";
        }
        out += wall + cell(r, "x_floor", "", "");
        // The CPU time needs both parts, since a sum with one missing would look like a complete
        // figure.
        const bool cpu = has(r, "user_s") && has(r, "sys_s");
        const double user = r.number_or("user_s", 0), sys = r.number_or("sys_s", 0);
        // The second cell is the system's part of the sum: 3 s user and 1 s sys read "4" and
        // "25%". When both are 0 there is no share to take, and "-" avoids the division.
        out += cpu ? "<td>" + html_escape(shown("cpu_s", user + sys)) + "</td><td>" +
                         html_escape(user + sys > 0 ? percent(sys / (user + sys)) : "-") + "</td>"
                   : "<td>-</td><td>-</td>";
        for (const char* f : {"vcsw_per_hit", "ivcsw_per_hit"}) {
            // The members are per hit and the headings per 1000 hits, so 0.002 reads "2.00". The
            // figure is escaped because a very small one comes back as "<0.01".
            out += has(r, f) ? "<td>" + html_escape(short_number(1000 * r.number_or(f, 0))) + "</td>"
                             : "<td>-</td>";
        }
        std::string status = r.text_of("status");
        if (!r.text_of("error").empty()) {
            status += ": " + r.text_of("error");
        }
        out += html_text_cell(status) + "</tr>\n";
    }
    return out + "</tbody></table></div></section>\n";
}

// The order here is the order of the table's columns; header_row and the cells both walk this
// list, so they cannot drift apart.
const std::vector<column> why_columns = {
    {"owner changes per hit", "owner_changes_per_hit"},
    {"stint", "hits_per_stint"},
    {"wait p50", "wait_p50_ns"},
    {"wait p99", "wait_p99_ns"},
    {"waited", "waited_share"},
    {"first done", "first_done"},
    {"cpu wait", "cpu_wait_share"},
    {"futile wake-ups per hit", "futile_wakeups_per_hit"},
    {"all busy", "full_concurrency_share"},
    {"traced s", "traced_wall_s"},
};

std::string why_table(const json& rows) {
    std::string out =
        "<section id=\"why\"><h2>Why</h2>\n<p>The traced runs, the same source with a tracer "
        "compiled in: medians, with the lowest and highest run under each.</p>\n<div class=\"scroll\"><table class=\"why\">" +
        header_row(why_columns) + "<tbody>";
    std::string group;
    for (const json& r : rows.items()) {
        const std::string row = r.text_of("row");
        // One more than the list, for the column with the row's name.
        out += group_row(r, &group, why_columns.size() + 1);
        out += "<tr data-row=\"" + html_escape(row) + "\">" + row_cell(row);
        for (const column& c : why_columns) {
            // A row that was not traced still gets its line, with "-" in each column whose member
            // it lacks.
            out += ranged_cell(r, c.field);
        }
        out += "</tr>\n";
    }
    return out + "</tbody></table></div></section>\n";
}

// The texts of a list of lines.
std::vector<std::string> lines_of(const json* list) {
    std::vector<std::string> out;
    // A null list gives no lines, so the result of find() can be passed in unchecked.
    if (list != nullptr) {
        for (const json& item : list->items()) {
            out.push_back(item.text());
        }
    }
    return out;
}

// A list of lines, as text.
std::string text_list(const std::vector<std::string>& lines, const char* cls) {
    // The class name goes in unescaped and is meant to be a literal of this code; the lines are
    // data and are escaped.
    std::string out = std::string("<ul class=\"") + cls + "\">";
    for (const std::string& line : lines) {
        out += "<li>" + html_escape(line) + "</li>";
    }
    return out + "</ul>\n";
}

// The third table, the counter's timeline: its span's shares, and each kind of take's mean
// interval beside its prediction from the unit costs; the columns no row has are left out.
const std::vector<column> timeline_columns = {
    {"again", "timeline_again_share"},
    {"handoff", "timeline_handoff_share"},
    {"woken", "timeline_woken_share"},
    {"held", "timeline_held_share"},
    {"hidden", "account_hidden_share"},
    {"span estimated over measured", "timeline_span_estimate"},
    {"traced over timed", "traced_over_timed"},
    {"again: mean interval", "timeline_again_mean_ns"},
    {"x predicted", "account_again_ratio"},
    {"handoff: mean interval", "timeline_handoff_mean_ns"},
    {"x predicted", "account_handoff_ratio"},
    {"woken: mean interval", "timeline_woken_mean_ns"},
    {"x predicted", "account_woken_ratio"},
};

// Takes two passes over the rows: the first finds which columns hold a number anywhere, the second
// writes the cells for those. With no such column the table still shows each row's name and note.
std::string timeline_table(const json& rows, const json* handoff_states) {
    std::vector<column> columns;
    for (const column& c : timeline_columns) {
        bool any = false;
        for (const json& r : rows.items()) {
            any = any || has(r, c.field);
        }
        if (any) {
            columns.push_back(c);
        }
    }
    std::string out =
        "<section id=\"timeline\"><h2>The counter's timeline</h2>\n<p>Shares of the counter's span, "
        "from its first take to its last in the traced runs, by what ended each interval: the same "
        "worker taking it again, a handoff to a waiter on a CPU, a handoff to a sleeper; held: the "
        "holder inside, opening every interval; hidden: sleepers' wakes overlapped by other takes, "
        "not in the sum. Then each kind's mean interval from the take before, and its multiple of "
        "the prediction from the unit costs.</p>\n<div class=\"scroll\"><table class=\"timeline\">" +
        header_row(columns);
    // Slips the note's heading in before the header's closing tags, counting back from the end of
    // the string. It must run while `out` still ends with the header, so before the tbody tag is
    // appended.
    out.insert(out.size() - std::string("</tr></thead>").size(), "<th class=\"text\">note</th>");
    out += "<tbody>";
    std::string group;
    for (const json& r : rows.items()) {
        const std::string row = r.text_of("row");
        // Two more than the list: the row's name in front and the note at the end.
        out += group_row(r, &group, columns.size() + 2);
        out += "<tr data-row=\"" + html_escape(row) + "\">" + row_cell(row);
        for (const column& c : columns) {
            out += ranged_cell(r, c.field);
        }
        out += html_text_cell(r.text_of("account_note")) + "</tr>\n";
    }
    out += "</tbody></table></div>\n";
    if (handoff_states != nullptr && !handoff_states->items().empty()) {
        out += text_list(lines_of(handoff_states), "notes");
    }
    return out + "</section>\n";
}


// Each setting is escaped and set as code. A list that is missing and one that is empty both read
// "none".
std::string setting_list(const json* list) {
    std::string out;
    if (list != nullptr) {
        for (const json& item : list->items()) {
            out += (out.empty() ? "" : ", ") + std::string("<code>") + html_escape(item.text()) +
                   "</code>";
        }
    }
    return out.empty() ? "none" : out;
}

std::string header_section(const json& run) {
    // A share that was not recorded reads "unknown", which a default of 0 would turn into a claim
    // that the machine was idle.
    auto share = [&](const char* name) {
        return has(run, name) ? percent(run.number_or(name, 0)) : std::string("unknown");
    };
    std::string out =
        "<section id=\"run\"><h2>The run</h2>\n<dl class=\"facts\">"
        "<dt>machine</dt><dd>" + html_escape(run.text_of("cpu")) + "</dd>"
        "<dt>CPUs</dt><dd>" + html_escape(whole(run, "cpus")) + "</dd>"
        "<dt>points</dt><dd>" + html_escape(grouped(static_cast<long long>(run.number_or("points", 0)))) + "</dd>"
        "<dt>threads</dt><dd>" + html_escape(whole(run, "threads")) + "</dd>"
        "<dt>timed runs</dt><dd>" + html_escape(whole(run, "runs")) + "</dd>"
        "<dt>other work</dt><dd>" + html_escape(share("other_busy_before")) + " just before, " +
        html_escape(share("other_busy_during")) + " during</dd>"
        "<dt>settings inherited</dt><dd>" + setting_list(run.find("inherited")) + "</dd>"
        "<dt>settings taken out</dt><dd>" + setting_list(run.find("removed")) + "</dd></dl>\n";
    // The unit costs: each figure with its quartiles beside it, then what they were compared
    // with.
    const json* costs = run.find("unit_costs");
    // A run without unit costs gets no heading or table for them.
    if (costs != nullptr) {
        out += "<h3>The machine's unit costs</h3>\n<div class=\"scroll\"><table class=\"unit-costs\">"
               "<thead><tr><th class=\"text\">figure</th><th>median</th><th>quartiles</th></tr></thead><tbody>";
        // What is not a figure (the status, the file compared with, a note) under the table.
        std::string facts;
        // One walk over the members fills two places: numbers become table rows in `out`, and
        // strings are collected in `facts` for the list below the table.
        for (const auto& m : costs->members()) {
            const std::string& n = m.first;
            // Quartiles are members of their own but are printed beside their figure, so they are
            // passed over here. Members that are neither numbers nor strings are passed over too.
            if (ends_with(n, "_q1") || ends_with(n, "_q3") ||
                (m.second.kind() != json::number && m.second.kind() != json::string)) {
                continue;
            }
            const bool number = m.second.kind() == json::number;
            const std::string unit = number && ends_with(n, "_ns") ? n : "";
            std::string quartiles = "";
            if (has(*costs, n + "_q1") && has(*costs, n + "_q3")) {
                // The quartiles are formatted under the figure's name, since "handoff_ns_q1" no
                // longer ends in "_ns" and would lose its unit.
                quartiles = shown(unit, costs->number_or(n + "_q1", 0)) + " to " +
                            shown(unit, costs->number_or(n + "_q3", 0));
            }
            if (!number) {
                // The moved figures are bare keys separated by spaces, while the errors and the
                // absent ones are sentences led by keys, so each needs its own translation. Other
                // strings are shown as they are.
                const std::string text =
                    n == "unit_costs_moved" ? keys_in_words(m.second.text())
                    : n == "unit_costs_errors" || n == "unit_costs_absent"
                        ? lines_in_words(m.second.text())
                        : m.second.text();
                facts += "<dt>" + html_escape(unit_cost_label(n)) + "</dt><dd>" +
                         html_escape(text) + "</dd>";
                continue;
            }
            out += "<tr>" + html_text_cell(unit_cost_label(n)) + "<td>" +
                   html_escape(shown(unit.empty() ? n : unit, m.second.value())) + "</td><td>" +
                   html_escape(quartiles) + "</td></tr>";
        }
        out += "</tbody></table></div>\n";
        if (!facts.empty()) {
            out += "<dl class=\"facts\">" + facts + "</dl>\n";
        }
    }
    return out + "</section>\n";
}

// The selectors are the class and element names the functions here write, so a class renamed in
// one place must be renamed in the other. The light colour scheme is fixed because the page's own
// colours are. The .bars grid has two columns and counts on each row giving a label and then its
// svg.
const char* const style =
    "<style>\n"
    ":root{color-scheme:light}\n"
    "body{font:15px/1.45 system-ui,-apple-system,'Segoe UI',sans-serif;margin:0;color:#1b1b1b;background:#fff}\n"
    "main{max-width:1440px;margin:0 auto;padding:12px 16px 40px}\n"
    "h1{font-size:1.5em;margin:.4em 0}h2{font-size:1.2em;margin:1.4em 0 .4em;border-bottom:2px solid #1b1b1b}\n"
    ".scroll{overflow-x:auto;max-width:100%;margin:.4em 0}\n"
    "table{border-collapse:collapse;font-variant-numeric:tabular-nums}\n"
    "th,td{padding:3px 6px;border-bottom:1px solid #d0d0d0;text-align:right;white-space:nowrap;vertical-align:top}\n"
    "thead th{background:#f0f0f0;position:sticky;top:0;white-space:normal;min-width:3.5em;vertical-align:bottom}\n"
    "td.text,th.text,th:first-child{text-align:left}td.text{white-space:normal;min-width:6em;max-width:24em}\n"
    "td.row{min-width:0;max-width:14em}\n"
    "ul.answer{font-size:1.1em;font-weight:600;padding-left:1.2em}\n"
    "tr.group th{text-align:left;background:#fafafa;font-style:italic}\n"
    ".range{display:block;font-size:11px;color:#4a4a4a;white-space:normal}\n"
    "dl.facts{display:grid;grid-template-columns:max-content 1fr;gap:2px 12px}dl.facts dd{margin:0;overflow-wrap:anywhere}\n"
    "code{overflow-wrap:anywhere}\n"
    ".legend{list-style:none;padding:0;display:flex;flex-wrap:wrap;gap:4px 16px}\n"
    ".legend li{display:flex;align-items:center;gap:6px}\n"
    "svg.swatch{width:16px;height:16px;flex:none}\n"
    "svg.defs{position:absolute}\n"
    ".bars{display:grid;grid-template-columns:minmax(9em,18em) 1fr;gap:6px 12px;align-items:center}\n"
    ".bar-label{overflow-wrap:anywhere}\n"
    "svg.bar{width:100%;height:20px;display:block;border:1px solid #333;box-sizing:border-box}\n"
    "svg.timeline{width:100%;display:block;border:1px solid #333;box-sizing:border-box}\n"
    "svg.change{width:100%;height:18px;display:block}\n"
    "svg.scale-bar{width:200px;height:12px;vertical-align:middle;border:1px solid #333}\n"
    "figure{margin:1em 0}figcaption{font-weight:600;overflow-wrap:anywhere}\n"
    "ul.warnings li{color:#6b2a00}\n"
    "tr.detail td{font-size:12px;color:#4a4a4a;max-width:none;border-bottom-style:dotted}\n"
    ".verdict-slower{font-weight:700}.verdict-faster{font-weight:700}\n"
    "@media (max-width:640px){body{font-size:14px}main{padding:8px}.bars{grid-template-columns:1fr;gap:2px}"
    ".bar-label{margin-top:6px}table{font-size:12px}th,td{padding:2px 4px}td.row{max-width:7em}"
    "td.text{min-width:4em}thead th{min-width:0}}\n"
    "</style>\n";

// Escapes the title itself but inserts `body` as it is, so the caller must hand over finished
// HTML. The patterns come before the body, once for each page.
std::string page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>" + html_escape(title) + "</title>\n" + style + "</head>\n<body>\n<main>\n" +
           fill_defs() + body + "</main>\n</body>\n</html>\n";
}

}  // namespace

std::string run_page(const json& run, const std::vector<worker_timeline>& timelines,
                     const std::string& more) {
    // A named local and not a temporary, because `list` below may refer to it until the page is
    // built.
    const json empty;
    const json* rows = run.find("rows");
    const json& list = rows != nullptr ? *rows : empty;
    const std::string title = "vornek: " + grouped(static_cast<long long>(run.number_or("points", 0))) +
                              " points on " + whole(run, "threads") +
                              " threads, " + run.text_of("cpu");
    // Which to choose, the summary's last line, comes first; the summary keeps the rest.
    std::vector<std::string> summary = lines_of(run.find("summary")), answer;
    // The line is taken out only if it really is the choice; a summary that ends otherwise stays
    // whole and the page has no answer section.
    if (!summary.empty() && summary.back().rfind("to choose", 0) == 0) {
        answer.push_back(summary.back());
        // Removed after it was copied, so the choice is not repeated in the summary further down.
        summary.pop_back();
    }
    std::string body = "<h1>" + html_escape(title) + "</h1>\n";
    if (!answer.empty()) {
        body += "<section id=\"answer\"><h2>Which to choose</h2>\n" + text_list(answer, "answer") +
                "</section>\n";
    }
    // `more` is placed unescaped between the run's header and the tables, so it must be finished
    // HTML or empty. Sections that return an empty string leave no trace here.
    body += header_section(run) + more +
                       cost_table(list) + why_table(list) + timeline_table(list, run.find("handoff_states")) + bars_section(list) +
                       timelines_section(timelines);
    body += "<section id=\"summary\"><h2>Summary</h2>\n" + text_list(summary, "summary") +
            "<h2>Warnings</h2>\n" + text_list(lines_of(run.find("warnings")), "warnings") +
            "</section>\n";
    return page(title, body);
}

namespace {

// An infinite change has no percentage to print and reads "from 0". Others carry their sign:
// 0.0312 gives "+3.1%".
std::string change_text(double change) {
    return std::isinf(change) ? "from 0" : format("%+.1f%%", 100 * change);
}

// A bar from the middle, right for a rise, left for a fall, to at most 100 %; the verdict in
// its fill and pattern as well as in words.
std::string change_bar(const compared_figure& f) {
    // The drawing is limited to 100 % each way and an infinite change fills the right half; the
    // label below still gives the real change.
    const double c = std::isinf(f.change) ? 1 : std::clamp(f.change, -1.0, 1.0);
    // These are indices into fills: 4 for a rise that has a verdict, 0 for a fall that has one, 7
    // for everything else, such as no change or too few runs.
    const size_t k = f.verdict == "slower" || f.verdict == "higher"   ? 4
                     : f.verdict == "faster" || f.verdict == "lower" ? 0
                                                                      : 7;
    // The middle is at 500 and the rectangle is always given by its left edge. A fall of 0.2
    // starts at 400 and is 100 wide, ending in the middle; a rise of 0.2 starts at 500. The width
    // is at least 1, so even no change leaves a mark.
    const double x = c < 0 ? 500 + 500 * c : 500;
    const std::string label = f.label + ": " + change_text(f.change) + ", " + f.verdict;
    return "<svg class=\"change picture\" data-row=\"" + html_escape(f.row) +
           "\" viewBox=\"0 0 1000 18\" preserveAspectRatio=\"none\" role=\"img\" aria-label=\"" +
           html_escape(label) + "\"><title>" + html_escape(label) + "</title><rect x=\"" +
           format("%.1f", x) + "\" y=\"2\" width=\"" + format("%.1f", std::max(1.0, 500 * std::fabs(c))) +
           "\" height=\"14\" fill=\"url(#fill-" + std::to_string(k) +
           ")\" stroke=\"#333\" stroke-width=\"0.5\"/><line x1=\"500\" x2=\"500\" y1=\"0\" y2=\"18\" "
           "stroke=\"#000\" stroke-width=\"2\"/></svg>";
}

// Used for both tables of a comparison: `figures` adds the column that names the figure, `bars`
// the one with the change bar. The header and the cells test the same two flags, so a column must
// be changed in both.
std::string changes_table(const std::vector<compared_figure>& list, bool figures, bool bars) {
    std::string out = "<div class=\"scroll\"><table class=\"" + std::string(figures ? "figures" : "rows") +
                      "\"><thead><tr><th>guard</th>" + (figures ? "<th>figure</th>" : "") +
                      "<th>old</th><th>new</th><th>change</th><th>runs old/new</th><th>U</th>"
                      "<th>p</th><th>q</th><th>verdict</th>" + (bars ? "<th>change, -100% to +100%</th>" : "") +
                      "</tr></thead><tbody>";
    for (const compared_figure& f : list) {
        // A negative median, U, p or q means that there is none and is shown as "-". The verdict's
        // first word becomes the cell's class, which the style uses to set "slower" and "faster"
        // in bold; a verdict of one word is used whole.
        out += "<tr data-row=\"" + html_escape(f.row) + "\">" + html_text_cell(f.label) +
               (figures ? html_text_cell(words(f.figure)) : "") + "<td>" +
               (f.old_median < 0 ? "-" : html_escape(format("%.4g", f.old_median))) + "</td><td>" +
               (f.new_median < 0 ? "-" : html_escape(format("%.4g", f.new_median))) + "</td><td>" +
               html_escape(change_text(f.change)) + "</td><td>" + std::to_string(f.old_runs) +
               "/" + std::to_string(f.new_runs) + "</td><td>" +
               (f.u < 0 ? "-" : html_escape(format("%.1f", f.u))) + "</td><td>" +
               (f.p < 0 ? "-" : html_escape(format("%.4f", f.p))) + "</td><td>" +
               (f.q < 0 ? "-" : html_escape(format("%.4f", f.q))) + "</td><td class=\"verdict-" +
               html_escape(f.verdict.substr(0, f.verdict.find(' '))) + "\">" +
               html_escape(f.verdict) + "</td>" +
               (bars ? "<td class=\"bar-cell\">" + change_bar(f) + "</td>" : "") + "</tr>\n";
    }
    return out + "</tbody></table></div>\n";
}

}  // namespace

std::string comparison_page(const comparison& c) {
    const std::string title = "vornek: " + c.old_name + " against " + c.new_name;
    std::string body = "<h1>" + html_escape(title) + "</h1>\n<p>Verdicts from the Mann-Whitney U "
                       "test on the runs, two-sided, its p adjusted (q) by " +
                       std::string(compare_correction) + " among the wall times and apart among "
                       "the other figures, so that at most " + format("%.0f", 100 * compare_level) +
                       "% of the changes named are expected to be false; a change within " +
                       html_escape(without_trailing_zeros(format("%.1f", 100 * c.threshold))) +
                       "% is no change. Too few runs to reach the level: no verdict.</p>\n";
    // What differs between the two runs is placed ahead of the tables, so it is read before the
    // changes are.
    if (!c.differences.empty()) {
        body += "<h2>The runs differ</h2>\n<ul class=\"warnings\">";
        for (const std::string& d : c.differences) {
            body += "<li>" + html_escape(d) + "</li>";
        }
        body += "</ul>\n";
    }
    // The wall times have one figure a row and need no figure column, but get the bars; the traced
    // figures below are the other way round.
    body += "<section id=\"rows\"><h2>Wall time, median of the timed runs (s)</h2>\n" +
            changes_table(c.rows, false, true) + "</section>\n";
    if (!c.figures.empty()) {
        body += "<section id=\"figures\"><h2>Why figures and shares, median of the traced runs</h2>\n" +
                changes_table(c.figures, true, false) + "</section>\n";
    }
    // Runs the same block for both sides. The pairs hold pointers, so neither list is copied, and
    // the first pair's type is spelled out because the loop takes the element type from it.
    for (const auto& [list, name] : {std::pair<const std::vector<one_run_row>*, const std::string*>{&c.only_old, &c.old_name},
                                     {&c.only_new, &c.new_name}}) {
        if (!list->empty()) {
            body += "<h2>Only in " + html_escape(*name) + "</h2>\n<ul class=\"only\">";
            for (const one_run_row& r : *list) {
                // An exact row needs no remark, and an empty status means it was not timed. Any
                // status not named here reads as over the cap.
                const std::string how = r.status == "exact" ? "" : r.status.empty() ? " (not timed)"
                                        : r.status == "failed" ? " (failed)" : " (over the cap)";
                body += "<li data-row=\"" + html_escape(r.row) + "\">" + html_escape(r.label + how) + "</li>";
            }
            body += "</ul>\n";
        }
    }
    return page(title, body);
}

// Returns an empty string on success, else the system's message. A file already at the path is
// emptied as soon as it is opened.
std::string write_page(const std::string& path, const std::string& text) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        return std::strerror(errno);
    }
    // Clears what an earlier call may have left, so that a failure here is not reported with an
    // unrelated reason.
    errno = 0;
    // The flush pushes the buffered bytes out now, so that a full disk shows up while its errno
    // can still be read. After a short write the flush is skipped.
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() &&
                         std::fflush(out) == 0;
    // Read before fclose, which may set errno itself. EIO is used when no reason was given, since
    // the message for 0 would speak of success.
    const int err = errno != 0 ? errno : EIO;
    // fclose stands first so that it runs in every case; with the operands swapped, a failed write
    // would leave the file open.
    if (std::fclose(out) != 0 || !written) {
        return std::strerror(err);
    }
    return "";
}
