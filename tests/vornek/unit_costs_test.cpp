// The machine's unit costs and each guard's uncontended path end to end: measured before the rows,
// carried in the CSV and JSON within their quartiles, left out with --no-calibrate, compared with
// the figures saved for the machine, and a path twin that goes wrong giving an error, not a figure.
#include "tests/vornek/e2e.hpp"

namespace {

// The unit costs by their records' names, with the key a saved file gives each, whether it needs
// two CPUs, and what a warning calls it.
struct cost_figure {
    std::string name;
    std::string key;
    bool across;
    std::string called;
};

const std::vector<cost_figure> cost_figures = {
    {"handoff", "handoff", true, "the cache-line handoff over the pairs"},
    {"handoff_min", "handoff.min", true, "the cache-line handoff of the fastest pair"},
    {"handoff_max", "handoff.max", true, "the cache-line handoff of the slowest pair"},
    {"wake_same", "wake.same", false, "the futex wake to run on one CPU"},
    {"wake_near", "wake.near", true, "the futex wake to run across the fastest pair"},
    {"wake_far", "wake.far", true, "the futex wake to run across the slowest pair"},
    {"futex_call", "futex_call", false, "the futex call"},
    {"wake_call", "wake_call", false, "the futex call that wakes a sleeper"},
};

// The quickest run there is: the private tally alone, timed only, on a thousand points.
std::vector<std::string> quick(const std::string& format) {
    return {"--no-explain", "--runs", "1", "--only", "baseline_tally", "--format", format, "1000",
            "2"};
}

std::string unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i] == '\\' && i + 1 < text.size() ? text[++i] : text[i];
    }
    return out;
}

// The strings of the JSON list that follows `"name": ` on a line of its own.
std::vector<std::string> json_list_of(const std::string& out, const std::string& name) {
    const size_t at = out.find("\n  \"" + name + "\": [");
    std::vector<std::string> items;
    if (at == std::string::npos) {
        return items;
    }
    const std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    const std::regex item("\"((?:[^\"\\\\]|\\\\.)*)\"");
    auto it = std::sregex_iterator(line.begin(), line.end(), item);
    for (++it; it != std::sregex_iterator(); ++it) {  // past the list's own name
        items.push_back(unescaped((*it)[1]));
    }
    return items;
}

// The JSON's "unit_costs": its fields by name ("" for null), first of each name, and its pairs.
struct json_costs {
    std::map<std::string, std::string> fields;
    struct pair {
        int a, b;
        double median, q1, q3;
        int samples;
    };
    std::vector<pair> pairs;
};

json_costs costs_of(const std::string& out) {
    json_costs c;
    const size_t at = out.find("\n  \"unit_costs\": {");
    if (at == std::string::npos) {
        return c;
    }
    const std::string object = out.substr(at + 17);
    const std::regex field("\"([a-z_0-9]+)\": (null|-?[0-9.]+|\"((?:[^\"\\\\]|\\\\.)*)\")");
    for (auto it = std::sregex_iterator(object.begin(), object.end(), field);
         it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        c.fields.emplace(m[1], m[2] == "null" ? "" : m[3].matched ? unescaped(m[3]) : m[2].str());
    }
    const std::regex pair(
        "\\{\"cpus\": \\[([0-9]+), ([0-9]+)\\], \"median_ns\": ([0-9.]+), \"q1_ns\": ([0-9.]+), "
        "\"q3_ns\": ([0-9.]+), \"samples\": ([0-9]+)\\}");
    for (auto it = std::sregex_iterator(object.begin(), object.end(), pair);
         it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        c.pairs.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stod(m[3]), std::stod(m[4]),
                           std::stod(m[5]), std::stoi(m[6])});
    }
    return c;
}

// Each figure measured, above 0 and between its quartiles; or not measured for a reason the
// records give: a failure named in the errors (a machine too busy to measure in time; every
// figure across CPUs depends on the pairs' handoffs), or, on one CPU, absent.
void expect_costs(std::map<std::string, std::string> v, bool one_cpu) {
    EXPECT_EQ(v["unit_costs_status"], "measured");
    const std::string errors = v["unit_costs_errors"];
    for (const cost_figure& f : cost_figures) {
        const std::string median = v[f.name + "_ns"];
        if (median.empty()) {
            // The waking call is timed in the wakes' rounds: it fails with them.
            const bool failed = errors.find(f.key) != std::string::npos ||
                                (f.across && errors.find("handoff") != std::string::npos) ||
                                (f.key == "wake_call" && errors.find("wake.") != std::string::npos);
            EXPECT_TRUE(failed || (f.across && one_cpu)) << f.name << ": " << errors;
            EXPECT_EQ(v[f.name + "_ns_q1"] + v[f.name + "_ns_q3"], "") << f.name;
            continue;
        }
        EXPECT_FALSE(f.across && one_cpu) << f.name << " on one CPU";
        const double q1 = std::stod(v[f.name + "_ns_q1"]);
        const double q3 = std::stod(v[f.name + "_ns_q3"]);
        EXPECT_GT(q1, 0) << f.name;
        EXPECT_LE(q1, std::stod(median)) << f.name;
        EXPECT_LE(std::stod(median), q3) << f.name;
    }
    EXPECT_NE(v["futex_call_ns"], "") << "a bare futex call needs no other thread: " << errors;
    if (!v["handoff_ns"].empty() && !v["handoff_min_ns"].empty() && !v["handoff_max_ns"].empty()) {
        EXPECT_LE(std::stod(v["handoff_min_ns"]), std::stod(v["handoff_ns"]));
        EXPECT_LE(std::stod(v["handoff_ns"]), std::stod(v["handoff_max_ns"]));
    }
    if (one_cpu) {
        EXPECT_NE(v["unit_costs_absent"].find("two CPUs"), std::string::npos)
            << v["unit_costs_absent"];
        for (const char* across : {"handoff", "wake.near", "wake.far"}) {
            EXPECT_EQ(errors.find(across), std::string::npos) << errors;
        }
    }
}

// Before the rows the machine's unit costs are measured: in the CSV in every row, in the JSON with
// every pair, whose fastest and slowest are the figures of those names.
TEST(VornekUnitCosts, CsvAndJsonCarryEveryFigureWithinItsQuartiles) {
    run_options options;
    options.env = {"VORNEK_CALIBRATION_FILE="};
    const bool one_cpu = usable_cpus() < 2;
    const run_result csv = vornek(build_bin + "/vornek", quick("csv"), options);
    ASSERT_EQ(csv.status, 0) << csv.err;
    const auto rows = csv_rows(csv.out);
    ASSERT_EQ(rows.size(), 1u) << csv.out;
    expect_costs(rows[0], one_cpu);

    const run_result json = vornek(build_bin + "/vornek", quick("json"), options);
    ASSERT_EQ(json.status, 0) << json.err;
    json_costs costs = costs_of(json.out);
    expect_costs(costs.fields, one_cpu);
    const std::string pairs = costs.fields["handoff_pairs"];
    EXPECT_EQ(costs.pairs.size(), pairs.empty() ? 0u : std::stoul(pairs)) << json.out;
    std::vector<std::pair<int, int>> seen;
    double fastest = 1e300, slowest = 0;
    for (const json_costs::pair& p : costs.pairs) {
        EXPECT_LT(p.a, p.b);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), std::make_pair(p.a, p.b)), 0);
        seen.emplace_back(p.a, p.b);
        EXPECT_GT(p.q1, 0);
        EXPECT_LE(p.q1, p.median);
        EXPECT_LE(p.median, p.q3);
        EXPECT_GE(p.samples, 1);
        fastest = std::min(fastest, p.median);
        slowest = std::max(slowest, p.median);
    }
    if (!costs.pairs.empty()) {
        EXPECT_DOUBLE_EQ(std::stod(costs.fields["handoff_min_ns"]), fastest);
        EXPECT_DOUBLE_EQ(std::stod(costs.fields["handoff_max_ns"]), slowest);
    }
}

// --no-calibrate measures nothing: every figure empty in CSV and null in JSON, and each says so.
struct no_calibrate_case {
    std::string label;
    std::string format;
    std::function<void(const std::string& out)> check;
};

void PrintTo(const no_calibrate_case& c, std::ostream* os) {
    *os << c.label;
}

class VornekNoCalibrate : public testing::TestWithParam<no_calibrate_case> {};

TEST_P(VornekNoCalibrate, LeavesTheFiguresOutAndSaysSo) {
    std::vector<std::string> args = quick(GetParam().format);
    args.insert(args.begin(), "--no-calibrate");
    const run_result r = vornek(build_bin + "/vornek", args);
    ASSERT_EQ(r.status, 0) << r.err;
    GetParam().check(r.out);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, VornekNoCalibrate,
    testing::Values(
        no_calibrate_case{"csv", "csv",
                          [](const std::string& out) {
                              const auto rows = csv_rows(out);
                              ASSERT_EQ(rows.size(), 1u) << out;
                              auto row = rows[0];
                              EXPECT_EQ(row["unit_costs_status"], "skipped") << out;
                              EXPECT_EQ(row.count("unit_costs_s"), 1u) << out;
                              EXPECT_EQ(row["unit_costs_s"], "");
                              for (const cost_figure& f : cost_figures) {
                                  for (const char* part : {"_ns", "_ns_q1", "_ns_q3"}) {
                                      EXPECT_EQ(row.count(f.name + part), 1u) << f.name + part;
                                      EXPECT_EQ(row[f.name + part], "") << f.name + part;
                                  }
                              }
                          }},
        no_calibrate_case{"json", "json",
                          [](const std::string& out) {
                              json_costs costs = costs_of(out);
                              EXPECT_EQ(costs.fields["unit_costs_status"], "skipped") << out;
                              EXPECT_EQ(costs.fields["note"], "not measured: --no-calibrate");
                              EXPECT_NE(out.find("\"unit_costs_s\": null"), std::string::npos);
                              for (const cost_figure& f : cost_figures) {
                                  EXPECT_NE(out.find("\"" + f.name + "_ns\": null, \"" + f.name +
                                                     "_ns_q1\": null, \"" + f.name +
                                                     "_ns_q3\": null"),
                                            std::string::npos)
                                      << f.name;
                              }
                              EXPECT_TRUE(costs.pairs.empty());
                          }},
        no_calibrate_case{"table", "table",
                          [](const std::string& out) {
                              EXPECT_EQ(split(out, '\n').at(1),
                                        "unit costs: not measured (--no-calibrate)")
                                  << out;
                          }}),
    [](const testing::TestParamInfo<no_calibrate_case>& row) { return row.param.label; });

// The name a saved file of this machine's figures has: the CPU model's letters and digits, a
// dash for every run of anything else, then the number of CPUs.
std::string machine_file(const std::string& cpu, int cpus) {
    std::string name;
    for (const char c : cpu) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            name += c;
        } else if (!name.empty() && name.back() != '-') {
            name += '-';
        }
    }
    while (!name.empty() && name.back() == '-') {
        name.pop_back();
    }
    return name + "-" + std::to_string(cpus) + (cpus == 1 ? "-cpu" : "-cpus") + ".txt";
}

// A power of ten of ns as the warnings show a time, to two significant digits.
std::string power_of_ten_text(int exponent) {
    const char* const units[] = {"ns", "us", "ms", "s"};
    const int unit = std::min(exponent / 3, 3);
    const size_t digits = static_cast<size_t>(exponent - 3 * unit);
    return (unit > 0 && digits == 0 ? std::string("1.0") : "1" + std::string(digits, '0')) + " " +
           units[unit];
}

std::string regex_quoted(const std::string& text) {
    std::string out;
    for (const char c : text) {
        out += std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos ? std::string("\\") + c
                                                                           : std::string(1, c);
    }
    return out;
}

// A saved file of figures, named by VORNEK_CALIBRATION_FILE, or found by the machine's name where
// the user saves them (XDG_DATA_HOME/vornek/unit-costs), or left beside an installed vornek,
// which is no place of the user's. Made from the figures measured just before: those raised or
// lowered to a power of ten at least ten times off, futex_call as it was unless it is one of
// them (it holds still from run to run). Or a given text, a FIFO that no one writes to, or none.
struct saved_case {
    std::string label;
    enum { named, users, installed } where;
    enum { made, given, fifo, none } kind;
    std::string text;                  // a given file's
    std::vector<std::string> raised;   // figures saved over ten times higher than measured
    std::vector<std::string> lowered;  // and lower
    std::string warning;               // a given file's one warning; FILE stands for its path
};

void PrintTo(const saved_case& c, std::ostream* os) {
    *os << c.label;
}

class VornekSavedCosts : public testing::TestWithParam<saved_case> {};

// A figure saved off, and the power of ten it was saved as.
struct saved_off {
    const cost_figure* figure;
    int exponent;
    bool raised;
};

// The file made from the figures measured just before, and the figures in it saved off.
std::string made_text(const saved_case& c, const json_costs& measured,
                      std::vector<saved_off>* off) {
    std::string text = "# made by the test\n";
    for (const cost_figure& f : cost_figures) {
        const auto m = measured.fields.find(f.name + "_ns");
        const bool up = std::count(c.raised.begin(), c.raised.end(), f.name) != 0;
        const bool down = std::count(c.lowered.begin(), c.lowered.end(), f.name) != 0;
        if (m == measured.fields.end() || m->second.empty() ||
            (!up && !down && f.name != "futex_call")) {
            continue;
        }
        const double ns = std::stod(m->second);
        if (!up && !down) {
            text += f.key + "=" + m->second + "\n";
            continue;
        }
        const int exponent = static_cast<int>(up ? std::ceil(std::log10(ns * 10))
                                                 : std::floor(std::log10(ns / 10)));
        text += f.key + "=1e" + std::to_string(exponent) + "\n";
        off->push_back({&f, exponent, up});
    }
    return text;
}

// The warnings that name the file, from the JSON's and, one a line, the table's.
std::vector<std::string> warnings_naming(const std::vector<std::string>& lines,
                                         const std::string& file) {
    std::vector<std::string> naming;
    for (const std::string& line : lines) {
        if (line.rfind("warning: ", 0) == 0 && line.find(file) != std::string::npos) {
            naming.push_back(line);
        }
    }
    return naming;
}

TEST_P(VornekSavedCosts, WarnsOfEveryFigureMovedPastTwiceAndNeverFails) {
    const saved_case& c = GetParam();
    const fixture_dir dir(true);
    run_options options;
    options.env = {"VORNEK_CALIBRATION_FILE="};
    const run_result before = vornek(dir.command(), quick("json"), options);
    ASSERT_EQ(before.status, 0) << before.err;
    const json_costs measured = costs_of(before.out);
    ASSERT_EQ(measured.fields.count("cpu"), 1u) << before.out;
    const std::string machine = machine_file(measured.fields.at("cpu"), usable_cpus());
    const fs::path users = dir.root() / "data" / "vornek" / "unit-costs" / machine;
    const fs::path saved = c.where == saved_case::named ? dir.root() / "saved figures.txt"
                           : c.where == saved_case::users
                               ? users
                               : dir.root() / "share" / "vornek" / "calibration" / machine;
    const std::string file = saved.string();
    std::vector<saved_off> off;
    if (c.kind == saved_case::fifo) {
        ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    } else if (c.kind != saved_case::none) {
        fs::create_directories(saved.parent_path());
        std::ofstream(saved) << (c.kind == saved_case::given ? c.text
                                                             : made_text(c, measured, &off));
    }
    options.env = {c.where == saved_case::named ? "VORNEK_CALIBRATION_FILE=" + file
                                                : "-VORNEK_CALIBRATION_FILE",
                   "XDG_DATA_HOME=" + (dir.root() / "data").string(), "COLUMNS=1000"};
    // A file beside an installed vornek is no user's: never compared with, however off.
    if (c.where == saved_case::installed) {
        off.clear();
    }
    const run_result json = vornek(dir.command(), quick("json"), options);
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.err, "");
    json_costs now = costs_of(json.out);
    // A figure off in the file is named if this run measured it; nothing else is.
    std::vector<std::string> expected;
    std::string moved;
    for (const saved_off& o : off) {
        if (!now.fields[o.figure->name + "_ns"].empty()) {
            expected.push_back("warning: " + o.figure->called + " took [0-9.]+ (ns|us|ms|s), " +
                               (o.raised ? "under half" : "over twice") + " the " +
                               power_of_ten_text(o.exponent) + " of " + regex_quoted(file) +
                               "; run again on a quiet machine, and if it holds, the machine has "
                               "changed: save this run's with vornek --save-unit-costs");
            moved += (moved.empty() ? "" : " ") + o.figure->key;
        }
    }
    EXPECT_TRUE(c.kind != saved_case::made || c.where == saved_case::installed ||
                !expected.empty())
        << "nothing measured twice";
    if (!c.warning.empty()) {
        const size_t at = c.warning.find("FILE");
        expected.push_back(regex_quoted(c.warning.substr(0, at)) + regex_quoted(file) +
                           regex_quoted(c.warning.substr(at + 4)));
    }
    const std::vector<std::string> said = warnings_naming(json_list_of(json.out, "warnings"), file);
    ASSERT_EQ(said.size(), expected.size()) << json.out;
    for (size_t i = 0; i < said.size(); ++i) {
        EXPECT_TRUE(std::regex_match(said[i], std::regex(expected[i]))) << said[i];
    }
    EXPECT_EQ(now.fields["unit_costs_moved"], moved);
    // A file named is the one compared with, there or not; none found is only a note, which
    // says where the user's would be and how to save them.
    const bool found_none = c.where == saved_case::installed ||
                            (c.where == saved_case::users && c.kind == saved_case::none);
    EXPECT_EQ(now.fields["unit_costs_file"], found_none ? "" : file);
    EXPECT_EQ(now.fields["note"],
              found_none ? "no unit costs saved for this machine (" + users.string() +
                               "): to compare later runs with this one's, save this run's with "
                               "vornek --save-unit-costs"
                         : "");
    // The table's summary says the same, one line each.
    const run_result table = vornek(dir.command(), quick("table"), options);
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(warnings_naming(split(table.out, '\n'), file).size(), expected.size()) << table.out;
}

INSTANTIATE_TEST_SUITE_P(
    Files, VornekSavedCosts,
    testing::Values(
        saved_case{"figures_ten_times_off", saved_case::named, saved_case::made, "", {"wake_same"},
                   {"handoff"}, ""},
        saved_case{"found_where_the_user_saves", saved_case::users, saved_case::made, "",
                   {"futex_call"}, {}, ""},
        saved_case{"none_for_this_machine", saved_case::users, saved_case::none, "", {}, {}, ""},
        // Figures of another machine of the same name, as a package or a source tree ships them.
        saved_case{"shipped_beside_the_installed_vornek", saved_case::installed, saved_case::made,
                   "", {"futex_call"}, {"wake_same"}, ""},
        saved_case{"malformed", saved_case::named, saved_case::given, "# figures\nhandoff=fast\n",
                   {}, {},
                   "warning: the unit costs were not compared with the saved ones: FILE:2: "
                   "handoff needs a time in ns above 0, got 'fast'; mend or remove it, or save this run's with vornek "
                   "--save-unit-costs"},
        saved_case{"named_but_missing", saved_case::named, saved_case::none, "", {}, {},
                   "warning: the unit costs were not compared with the saved ones: cannot read "
                   "FILE: No such file or directory; mend or remove it, or save this run's with vornek "
                   "--save-unit-costs"},
        // Waited on, a FIFO would hold vornek before its first row.
        saved_case{"a_fifo", saved_case::named, saved_case::fifo, "", {}, {},
                   "warning: the unit costs were not compared with the saved ones: cannot read "
                   "FILE: not a regular file but a FIFO; mend or remove it, or save this run's with vornek "
                   "--save-unit-costs"},
        saved_case{"a_figure_past_a_second", saved_case::named, saved_case::given,
                   "futex_call=1e308\n", {}, {},
                   "warning: the unit costs were not compared with the saved ones: FILE:1: "
                   "futex_call needs a time in ns of at most 1e9 (a second), got '1e308'; mend or remove it, or save this run's with vornek "
                   "--save-unit-costs"},
        // A saved path of no row chosen is not compared: nothing else is left.
        saved_case{"nothing_to_compare", saved_case::named, saved_case::given,
                   "path.no_such_row=5\n", {}, {},
                   "warning: nothing was compared with the saved unit costs: FILE holds none of "
                   "the figures this run measured; save this run's with vornek --save-unit-costs"}),
    [](const testing::TestParamInfo<saved_case>& row) { return row.param.label; });

// --save-unit-costs keeps a run's figures where the user's are found, whole, for the next run to
// compare with; where it cannot, the run fails before its rows, saying why.
TEST(VornekSavedCostsText, SavesWhereTheNextRunLooks) {
    const fixture_dir dir(false);
    const fs::path data = dir.root() / "data";
    run_options options;
    options.env = {"-VORNEK_CALIBRATION_FILE", "XDG_DATA_HOME=" + data.string()};
    std::vector<std::string> args = quick("json");
    args.insert(args.begin(), "--save-unit-costs");
    const run_result saved = vornek(dir.command(), args, options);
    ASSERT_EQ(saved.status, 0) << saved.err;
    const json_costs first = costs_of(saved.out);
    const fs::path file = data / "vornek" / "unit-costs" /
                          machine_file(first.fields.at("cpu"), usable_cpus());
    EXPECT_EQ(saved.err, "vornek: unit costs saved in " + file.string() +
                             "; later runs on these CPUs compare theirs with them\n");
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\nfutex_call="), std::string::npos) << text;
    const run_result next = vornek(dir.command(), quick("json"), options);
    ASSERT_EQ(next.status, 0) << next.err;
    json_costs now = costs_of(next.out);
    EXPECT_EQ(now.fields.at("unit_costs_file"), file.string());
    EXPECT_EQ(now.fields["unit_costs_file_error"], "");
    // No directory can be made under a regular file.
    std::ofstream(dir.root() / "plain") << "a file\n";
    options.env = {"-VORNEK_CALIBRATION_FILE", "XDG_DATA_HOME=" + (dir.root() / "plain").string()};
    const run_result refused = vornek(dir.command(), args, options);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "vornek: --save-unit-costs: cannot make " +
                               (dir.root() / "plain" / "vornek").string() + ": Not a directory\n");
}

// The file's name and the CPU it names reach the warnings and the JSON as the manual says text
// from outside does: an escape byte as \x1b, never as itself nor as JSON's \u001b.
TEST(VornekSavedCostsText, ShowsEveryByteFromOutsideAsPrintable) {
    const fixture_dir dir(false);
    const fs::path saved = dir.root() / "saved\x1b[2K.txt";
    // A futex call of a thousandth of a ns is under half of any measured.
    std::ofstream(saved) << "cpu=AMD\x1b[2K EPYC\ncpus=0\nfutex_call=0.001\n";
    run_options options;
    options.env = {"VORNEK_CALIBRATION_FILE=" + saved.string(), "COLUMNS=1000"};
    const std::string shown = (dir.root() / "saved\\x1b[2K.txt").string();
    for (const std::string format : {"json", "table"}) {
        const run_result r = vornek(dir.command(), quick(format), options);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("\\u001b"), std::string::npos) << r.out;
        const std::vector<std::string> said =
            warnings_naming(format == "json" ? json_list_of(r.out, "warnings") : split(r.out, '\n'),
                            shown);
        ASSERT_EQ(said.size(), 1u) << r.out;
        EXPECT_NE(said[0].find("the futex call took "), std::string::npos) << said[0];
        if (format == "json") {
            const json_costs costs = costs_of(r.out);
            EXPECT_EQ(costs.fields.at("unit_costs_file"), shown);
            EXPECT_NE(r.out.find("\"machine\": \"saved on AMD\\\\x1b[2K EPYC, CPUs 0; now on "),
                      std::string::npos)
                << r.out;
        }
    }
}

// Pinned to one CPU, vornek has no pair to measure: the figures across CPUs are absent, said so,
// and none failed.
TEST(VornekUnitCosts, OnOneCpuTheFiguresAcrossCpusAreAbsentNotFailed) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(static_cast<unsigned>(cpu), &mine)) {
            CPU_SET(static_cast<unsigned>(cpu), &one);
            break;
        }
    }
    // This thread only, which starts vornek; back to all of them before anything is checked.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    run_options options;
    options.env = {"VORNEK_CALIBRATION_FILE=", "COLUMNS=80"};
    const run_result csv = vornek(build_bin + "/vornek", quick("csv"), options);
    const run_result table = vornek(build_bin + "/vornek", quick("table"), options);
    ASSERT_EQ(sched_setaffinity(0, sizeof mine, &mine), 0);
    ASSERT_EQ(csv.status, 0) << csv.err;
    const auto rows = csv_rows(csv.out);
    ASSERT_EQ(rows.size(), 1u) << csv.out;
    EXPECT_EQ(rows[0].at("cpus"), "1");
    expect_costs(rows[0], true);
    ASSERT_EQ(table.status, 0) << table.err;
    const std::vector<std::string> lines = split(table.out, '\n');
    ASSERT_GE(lines.size(), 3u) << table.out;
    EXPECT_EQ(lines[1].rfind("unit costs: futex wake to run ", 0), 0u) << table.out;
    EXPECT_NE((lines[1] + " " + lines[2]).find("on one CPU no handoff and no wake across CPUs"),
              std::string::npos)
        << table.out;
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 80u) << line;
    }
}

// ---- Each guard's uncontended path, from its path twin before the rows -------------------------

// The JSON's unit_costs "path": each row's median and quartiles, by the row's name.
struct path_figure {
    double median, q1, q3;
};

std::map<std::string, path_figure> paths_of(const std::string& out) {
    std::map<std::string, path_figure> paths;
    const size_t at = out.find("\n    \"path\": {");
    if (at == std::string::npos) {
        return paths;
    }
    const std::string object = out.substr(at + 14, out.find('\n', at + 1) - at - 14);
    const std::regex entry(
        "\"([^\"]+)\": \\{\"median\": ([0-9.]+), \"q1\": ([0-9.]+), \"q3\": ([0-9.]+)\\}");
    for (auto it = std::sregex_iterator(object.begin(), object.end(), entry);
         it != std::sregex_iterator(); ++it) {
        paths[(*it)[1]] = {std::stod((*it)[2]), std::stod((*it)[3]), std::stod((*it)[4])};
    }
    return paths;
}

// A row's own path_ns in the JSON's rows, "" for null.
std::map<std::string, std::string> row_paths_of(const std::string& out) {
    std::map<std::string, std::string> paths;
    const std::regex row("\\{\"row\": \"([^\"]+)\".*\"path_ns\": (null|[0-9.]+), ");
    for (const std::string& line : split(out, '\n')) {
        std::smatch m;
        if (std::regex_search(line, m, row)) {
            paths[m[1]] = m[2] == "null" ? "" : m[2].str();
        }
    }
    return paths;
}

// Every row whose guard is entered at every hit has its path, within its quartiles and above 0,
// in the unit costs and in its own row; every other row has none.
TEST(VornekPathCosts, EveryRowWithATwinHasItsPathAndNoOtherRowDoes) {
    run_options options;
    options.env = {"VORNEK_CALIBRATION_FILE="};
    const run_result r = vornek(build_bin + "/vornek",
                                {"--no-explain", "--runs", "1", "--format", "json", "1000", "1"},
                                options);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto paths = paths_of(r.out);
    const auto in_rows = row_paths_of(r.out);
    // No path failed; on a busy machine a pair's handoff may pass its limit, which is no path's.
    EXPECT_EQ(costs_of(r.out).fields["unit_costs_errors"].find("path."), std::string::npos)
        << r.out;
    ASSERT_EQ(in_rows.size(), compared.size()) << r.out;
    for (const compared_row& p : compared) {
        const auto found = paths.find(p.row);
        ASSERT_EQ(found != paths.end(), p.timed_entry) << p.row << "\n" << r.out;
        if (!p.timed_entry) {
            EXPECT_EQ(in_rows.at(p.row), "") << p.row;
            continue;
        }
        const path_figure& f = found->second;
        EXPECT_GT(f.q1, 0) << p.row;
        EXPECT_LE(f.q1, f.median) << p.row;
        EXPECT_LE(f.median, f.q3) << p.row;
        ASSERT_NE(in_rows.at(p.row), "") << p.row;
        EXPECT_DOUBLE_EQ(std::stod(in_rows.at(p.row)), f.median) << p.row;
    }
}

// A path twin that goes wrong gives no figure for its row, only an error named after it.
struct bad_twin_case {
    std::string label;
    std::string mode;     // FAKE_ESTIMATOR, or "" for a twin taken away
    std::string error;    // what the error says after the twin's name, at its start
};

void PrintTo(const bad_twin_case& c, std::ostream* os) {
    *os << c.label;
}

class VornekBadPathTwin : public testing::TestWithParam<bad_twin_case> {};

TEST_P(VornekBadPathTwin, GivesAnErrorNotAFigure) {
    const bad_twin_case& c = GetParam();
    const std::string twin = "pthreads_vornek_locking_path";
    const fixture_dir dir(false, c.mode.empty() ? std::vector<std::string>{}
                                                : std::vector<std::string>{twin});
    if (c.mode.empty()) {
        dir.remove(twin);
    }
    run_options options;
    options.env = {"VORNEK_CALIBRATION_FILE=", "FAKE_ESTIMATOR=" + c.mode};
    const run_result r = vornek(dir.command(),
                                {"--only", "locking,condvar", "--no-explain", "--runs", "1",
                                 "--format", "json", "1000", "1"},
                                options);
    EXPECT_FALSE(r.timed_out) << "vornek waited on the twin";
    ASSERT_EQ(r.status, 0) << r.err;
    const auto paths = paths_of(r.out);
    EXPECT_EQ(paths.count("pthreads_vornek_locking"), 0u) << r.out;
    EXPECT_EQ(paths.count("pthreads_vornek_condvar"), 1u) << "the other twin still ran: " << r.out;
    EXPECT_EQ(row_paths_of(r.out).at("pthreads_vornek_locking"), "") << r.out;
    const std::string prefix = "path.pthreads_vornek_locking: the path twin " + c.error;
    // Among the errors: on a busy machine a pair's handoff may have passed its limit before it.
    const std::string errors = costs_of(r.out).fields["unit_costs_errors"];
    EXPECT_TRUE(errors.rfind(prefix, 0) == 0 || errors.find("; " + prefix) != std::string::npos)
        << errors;
    // One warning says so: of this error alone, or of all the errors, when a busy machine's pair
    // failed beside it.
    const std::vector<std::string> warnings = json_list_of(r.out, "warnings");
    const bool alone = errors.find("; ") == std::string::npos;
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [&](const std::string& w) {
                                return alone ? w.rfind("warning: a unit cost could not be "
                                                       "measured: " + prefix, 0) == 0
                                             : w.find(" unit costs could not be measured (all of "
                                                      "them in the CSV and JSON), the first: ") !=
                                                   std::string::npos;
                            }),
              1)
        << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Twins, VornekBadPathTwin,
    testing::Values(
        bad_twin_case{"miscounts", "path_miscount",
                      "counted 209999 of its 210000 rounds: a guard that lost or made up an "
                      "increment"},
        bad_twin_case{"prints_another_line", "extra_line", "printed an unexpected line: '"},
        bad_twin_case{"is_killed", "crash", "killed by signal 11 (Segmentation fault)"},
        bad_twin_case{"fails", "fail", "exited with status 3: fake_estimator: cannot start"},
        bad_twin_case{"hangs", "sleep", "ran past its time limit of 5 s and was stopped"},
        bad_twin_case{"is_absent", "", "cannot find pthreads_vornek_locking_path beside vornek"}),
    [](const testing::TestParamInfo<bad_twin_case>& row) { return row.param.label; });

// A saved path.ROW is compared like the other figures, a row's name with a '+' included; a
// saved path of a row not chosen is neither compared nor missing.
TEST(VornekPathCosts, SavedPathsMovedPastTwiceAreWarnedOf) {
    const fixture_dir dir(false);
    const fs::path saved = dir.root() / "saved.txt";
    std::ofstream(saved) << "path.pthreads_vornek_locking=1e4\n"
                            "path.omp_vornek_critical+passive=1\npath.pthreads_vornek_spin=1e4\n";
    run_options options;
    options.env = {"VORNEK_CALIBRATION_FILE=" + saved.string()};
    const run_result r = vornek(dir.command(),
                                {"--only", "locking,passive", "--no-explain", "--runs", "1",
                                 "--format", "json", "1000", "1"},
                                options);
    ASSERT_EQ(r.status, 0) << r.err;
    json_costs costs = costs_of(r.out);
    EXPECT_EQ(costs.fields["unit_costs_errors"].find("path."), std::string::npos) << r.out;
    EXPECT_EQ(costs.fields["unit_costs_moved"],
              "path.omp_vornek_critical+passive path.pthreads_vornek_locking");
    EXPECT_NE(r.out.find("\"missing\": []"), std::string::npos) << r.out;
    const std::vector<std::string> said =
        warnings_naming(json_list_of(r.out, "warnings"), saved.string());
    const std::vector<std::string> expected = {
        "warning: the uncontended path of omp_vornek_critical\\+passive took [0-9.]+ ns, over "
        "twice the 1\\.0 ns of .*",
        "warning: the uncontended path of pthreads_vornek_locking took [0-9.]+ ns, under half "
        "the 10 us of .*"};
    ASSERT_EQ(said.size(), expected.size()) << r.out;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(std::regex_match(said[i], std::regex(expected[i]))) << said[i];
    }
}

}  // namespace
