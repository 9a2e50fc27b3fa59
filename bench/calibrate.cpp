// calibrate [--format table|json] [--each] [--save FILE] [--compare FILE]: the machine's unit
// costs, each measured on its own on the CPUs this process may use (support/calibrate.hpp): the
// one-way cache-line handoff between every pair of CPUs, a futex wake to run on one CPU and
// across two, and a bare futex call. Prints them as a table (every pair too with --each) or as
// JSON; --save writes them in the form --compare reads, and --compare names every figure that
// moved by more than a factor of two from those of a saved file.
//
// Exit status: 0; 1 when a figure could not be measured (a figure that cannot be on these CPUs,
// such as a pair's on one CPU, is no failure) or the output or --save's file cannot be written;
// 2 for bad arguments, a --compare file that cannot be read or is not one; 3 when --compare found
// a figure moved by more than a factor of two (and nothing failed).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/args.hpp"
#include "support/calibrate.hpp"

namespace {

struct tool_settings {
    bool json = false;
    bool each = false;
    std::string save;
    std::string compare;
};

const char* const usage =
    "usage: calibrate [--format table|json] [--each] [--save FILE] [--compare FILE]\n";

// 0 to go on, else the exit status.
int parse(int argc, char** argv, tool_settings* s) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool valued = arg == "--format" || arg == "--save" || arg == "--compare";
        if (valued && i + 1 >= argc) {
            std::fprintf(stderr, "calibrate: %s needs a value\n", argv[i]);
            return 2;
        }
        if (arg == "--each") {
            s->each = true;
        } else if (arg == "--format") {
            const std::string_view value = argv[++i];
            if (value != "table" && value != "json") {
                std::fprintf(stderr, "calibrate: --format needs table or json, got %s\n",
                             quote_arg(argv[i]).text);
                return 2;
            }
            s->json = value == "json";
        } else if (valued && argv[i + 1][0] == '\0') {
            std::fprintf(stderr, "calibrate: %s needs a file name, got ''\n", argv[i]);
            return 2;
        } else if (arg == "--save") {
            s->save = argv[++i];
        } else if (arg == "--compare") {
            s->compare = argv[++i];
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    return 0;
}

struct labelled {
    const char* key;
    const char* label;
};

// The summaries in the table's order, under their sections' titles (a null key).
const labelled summary_rows[] = {
    {nullptr, "cache-line handoff, one way"},
    {"handoff", "median over the pairs"},
    {"handoff.min", "fastest pair"},
    {"handoff.max", "slowest pair"},
    {nullptr, "futex"},
    {"wake.same", "wake to run, both on one CPU"},
    {"wake.near", "wake to run, the fastest pair"},
    {"wake.far", "wake to run, the slowest pair"},
    {"futex_call", "one call, no waiter"},
    {"wake_call", "the waker's call, a sleeper"},
};

void print_figure(const figure& f, const std::string& label) {
    std::printf("  %-31s %8.1f %8.1f %8.1f %7d  %s\n", label.c_str(), f.ns.median, f.ns.q1, f.ns.q3,
                f.ns.samples, cpu_list(f.cpus).c_str());
}

void print_table(const calibration& c, bool each) {
    std::printf("%zu %s (%s), %s; measured in %.2f s\n", c.cpus.size(),
                c.cpus.size() == 1 ? "CPU" : "CPUs", cpu_list(c.cpus).c_str(), c.cpu_model.c_str(),
                c.seconds);
    std::printf(
        "ns: the median, and q1 and q3 the quartiles of its samples (for the median over\n"
        "the pairs, of the pairs' medians; %d %s possible)\n\n",
        c.pairs_possible, c.pairs_possible == 1 ? "pair" : "pairs");
    std::printf("%-33s %8s %8s %8s %7s  %s\n", "figure", "median", "q1", "q3", "samples", "CPUs");
    for (const labelled& row : summary_rows) {
        const figure* f = row.key == nullptr ? nullptr : find_figure(c, row.key);
        if (row.key == nullptr) {
            std::printf("%s\n", row.label);
        } else if (f != nullptr) {
            print_figure(*f, row.label);
        }
    }
    if (each) {
        std::printf("each pair\n");
        for (const figure& f : c.figures) {
            if (f.key.compare(0, 8, "handoff.") == 0 && f.key != "handoff.min" &&
                f.key != "handoff.max") {
                print_figure(
                    f, "CPUs " + std::to_string(f.cpus[0]) + " and " + std::to_string(f.cpus[1]));
            }
        }
    }
    for (const std::string& line : c.absent) {
        std::printf("not measured here: %s\n", line.c_str());
    }
}

std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const unsigned char u = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (u < 0x20 || u >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string json_list(const std::vector<std::string>& lines) {
    std::string out = "[";
    for (size_t i = 0; i < lines.size(); ++i) {
        out += (i == 0 ? "" : ", ") + json_text(lines[i]);
    }
    return out + "]";
}

void print_json(const calibration& c, const calibration_comparison* compared) {
    std::printf(
        "{\n  \"cpu\": %s,\n  \"cpus\": %s,\n  \"pairs_possible\": %d,\n  \"seconds\": %.3f,\n",
        json_text(c.cpu_model).c_str(), json_text(cpu_list(c.cpus)).c_str(), c.pairs_possible,
        c.seconds);
    std::printf(
        "  \"spread\": \"q1_ns and q3_ns: the quartiles of the samples\",\n  \"figures\": [");
    for (size_t i = 0; i < c.figures.size(); ++i) {
        const figure& f = c.figures[i];
        std::printf(
            "%s\n    {\"key\": %s, \"cpus\": %s, \"median_ns\": %.1f, \"q1_ns\": %.1f, "
            "\"q3_ns\": %.1f, \"samples\": %d}",
            i == 0 ? "" : ",", json_text(f.key).c_str(), json_text(cpu_list(f.cpus)).c_str(),
            f.ns.median, f.ns.q1, f.ns.q3, f.ns.samples);
    }
    std::printf("\n  ],\n  \"absent\": %s,\n  \"errors\": %s", json_list(c.absent).c_str(),
                json_list(c.errors).c_str());
    if (compared != nullptr) {
        std::printf(
            ",\n  \"compared\": {\"figures\": %d, \"machine\": %s, \"missing\": %s, \"changed\": [",
            compared->compared, json_text(compared->machine_note).c_str(),
            json_list(compared->missing).c_str());
        for (size_t i = 0; i < compared->changed.size(); ++i) {
            const figure_change& m = compared->changed[i];
            std::printf("%s{\"key\": %s, \"before_ns\": %.1f, \"now_ns\": %.1f}",
                        i == 0 ? "" : ", ", json_text(m.key).c_str(), m.before_ns, m.now_ns);
        }
        std::printf("]}");
    }
    std::printf("\n}\n");
}

void print_comparison(const calibration_comparison& m, const std::string& path) {
    std::printf("\nagainst %s: %zu of %d figures moved by more than a factor of two\n",
                path.c_str(), m.changed.size(), m.compared);
    if (!m.machine_note.empty()) {
        std::printf("  another machine or CPU set: %s\n", m.machine_note.c_str());
    }
    for (const figure_change& c : m.changed) {
        std::printf("  %-31s %8.1f -> %.1f ns (x%.2f)\n", c.key.c_str(), c.before_ns, c.now_ns,
                    c.now_ns / c.before_ns);
    }
    for (const std::string& key : m.missing) {
        std::printf("  %-31s not measured now\n", key.c_str());
    }
}

bool save(const calibration& c, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    const std::string text = calibration_text(c);
    const bool written = f != nullptr && std::fputs(text.c_str(), f) >= 0;
    const bool closed = f != nullptr && std::fclose(f) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "calibrate: cannot write %s: %s\n", quote_arg(path.c_str()).text,
                     std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    tool_settings s;
    const int refused = parse(argc, argv, &s);
    if (refused != 0) {
        return refused;
    }
    saved_calibration before;
    std::string error;
    if (!s.compare.empty() && !read_calibration(s.compare, &before, &error)) {
        std::fprintf(stderr, "calibrate: %s\n", error.c_str());
        return 2;
    }
    const calibration c = calibrate();
    calibration_comparison compared;
    if (!s.compare.empty()) {
        compared = compare_calibrations(before, saved_form(c));
    }
    errno = 0;
    if (s.json) {
        print_json(c, s.compare.empty() ? nullptr : &compared);
    } else {
        print_table(c, s.each);
        if (!s.compare.empty()) {
            print_comparison(compared, s.compare);
        }
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "calibrate: cannot write standard output: %s\n",
                     std::strerror(errno != 0 ? errno : EIO));
        return 1;
    }
    for (const std::string& line : c.errors) {
        std::fprintf(stderr, "calibrate: %s\n", line.c_str());
    }
    const bool saved = s.save.empty() || save(c, s.save);
    if (!c.errors.empty() || !saved) {
        return 1;
    }
    return compared.changed.empty() ? 0 : 3;
}
