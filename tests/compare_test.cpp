// vornek --compare end to end, on saved runs: the verdicts, the refusals, the rows in one run
// alone, --fail-on-slower, the comparison as CSV, JSON and a page; and --html of a run, with
// text from the environment that would be markup.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.hpp"

namespace fs = std::filesystem;

namespace {

// VORNEK_BUILD_BIN and VORNEK_COMPARE_FIXTURES are macros that the build has to define; without
// them the file does not compile. The first gives the directory of the program under test, the
// second that of the saved runs.
const std::string vornek = std::string(VORNEK_BUILD_BIN) + "/vornek";
const std::string saved = VORNEK_COMPARE_FIXTURES;

// Starts the program for each test here and hands back its status and both streams. The options
// are a copy, so setting the limit leaves the caller's own untouched; it also overrides a limit
// the caller had set, while an environment given in them stays.
run_result run(const std::vector<std::string>& args, run_options options = {}) {
    options.time_limit_s = 120;
    return run_program(vornek, args, options);
}

// Builds the very path that is passed to the program. Several expected messages quote it back, so
// its spelling here, with one slash and no normalising, has to stay what the program is given.
std::string fixture(const std::string& name) {
    return saved + "/" + name + ".json";
}

// The verdict of each row in the table's wall-time section, by its label: the label in the
// columns after the indent, the verdict after the figures.
std::map<std::string, std::string> row_verdicts(const std::string& out) {
    std::map<std::string, std::string> verdicts;
    const size_t from = out.find("\nwall time (s), median of the timed runs:\n");
    if (from == std::string::npos) {
        return verdicts;
    }
    std::istringstream in(out.substr(from + 1));
    std::string line;
    std::getline(in, line);  // what the section is
    std::getline(in, line);  // its headings
    while (std::getline(in, line) && !line.empty()) {
        if (line.size() > 68) {
            std::string label = line.substr(2, 24);
            label.erase(label.find_last_not_of(' ') + 1);
            verdicts[label] = line.substr(68);
        }
    }
    return verdicts;
}

// The text with its wrapped lines joined again: each continuation's newline and indent as a blank.
std::string unwrapped(std::string text) {
    for (size_t at = text.find("\n  "); at != std::string::npos; at = text.find("\n  ", at)) {
        text.replace(at, 3, " ");
    }
    return text;
}

// The rows of the base run, which the page test looks up one by one. A row added to the fixtures
// belongs here and in all_same.
const std::vector<std::string> rows = {"pthreads_vornek_locking", "pthreads_vornek_spin",
                                       "omp_vornek_atomic"};

struct verdict_case {
    std::string name;
    std::string old_run, new_run;
    std::vector<std::string> options;
    int status;
    std::map<std::string, std::string> verdicts;  // each row's, in the wall-time section
    std::vector<std::string> said;                // what the output holds, its lines joined
};

void PrintTo(const verdict_case& c, std::ostream* os) {
    *os << c.name;
}

class Verdicts : public testing::TestWithParam<verdict_case> {};

// Besides each case's verdicts: no line over 80 columns, and no figure listed as untested
// among the changes.
TEST_P(Verdicts, OfSavedRuns) {
    const verdict_case& c = GetParam();
    std::vector<std::string> args = {"--compare", fixture(c.old_run), fixture(c.new_run)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const run_result r = run(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(row_verdicts(r.out), c.verdicts) << r.out;
    for (const std::string& said : c.said) {
        const bool found = (r.out + r.err).find(said) != std::string::npos ||
                           unwrapped(r.out + r.err).find(said) != std::string::npos;
        EXPECT_TRUE(found) << said << "\n" << r.out << r.err;
    }
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 80u) << line;
    }
    EXPECT_EQ(r.out.find("runs not saved"), std::string::npos) << r.out;
}

const std::map<std::string, std::string> all_same = {
    {"one mutex", "no change"}, {"spinlock", "no change"}, {"OpenMP atomic", "no change"}};
const std::map<std::string, std::string> spin_slower = {
    {"one mutex", "no change"}, {"spinlock", "slower"}, {"OpenMP atomic", "no change"}};

INSTANTIATE_TEST_SUITE_P(
    Compare, Verdicts,
    testing::Values(
        // Every run tied with itself: U at its mean, p = 1, and no figure moved either.
        verdict_case{"itself", "base", "base", {"--fail-on-slower", "10"}, 0, all_same,
                     {"why figures and shares, traced runs' medians: 33 of 33 no change\n"}},
        // Five runs all above five: U = 25, p = 2/252; the other two rows tie, p = 1, so that
        // Benjamini-Hochberg gives the least p three times itself: q = 6/252.
        verdict_case{"twice_as_slow", "base", "slower", {}, 0, spin_slower,
                     {"\n  spinlock                  0.00421  0.00842  +100%    5/5  0.0238  slower\n",
                      "adjusted by Benjamini-Hochberg among the wall times"}},
        verdict_case{"twice_as_slow_fails", "base", "slower", {"--fail-on-slower", "10"}, 1,
                     spin_slower,
                     {"vornek: spinlock is 100.0% slower (q = 0.0238), past --fail-on-slower\n"}},
        // Slower by more than the limit asks, or within the threshold: no failure.
        verdict_case{"slower_within_the_limit", "base", "slower", {"--fail-on-slower", "150"}, 0,
                     spin_slower, {"slower"}},
        verdict_case{"within_the_threshold", "base", "slower",
                     {"--threshold", "120", "--fail-on-slower", "10"}, 0, all_same,
                     {"a change within 120% is no change"}},
        // The old run back: faster.
        verdict_case{"twice_as_fast", "slower", "base", {}, 0,
                     {{"one mutex", "no change"}, {"spinlock", "faster"}, {"OpenMP atomic", "no change"}},
                     {"-50%"}},
        verdict_case{"row_present_once", "base", "row_gone", {}, 0,
                     {{"one mutex", "no change"}, {"spinlock", "no change"}},
                     {"\nonly in " + saved + "/base.json: OpenMP atomic\n"}},
        verdict_case{"row_present_once_in_the_new", "row_gone", "base", {}, 0,
                     {{"one mutex", "no change"}, {"spinlock", "no change"}},
                     {"\nonly in " + saved + "/base.json: OpenMP atomic\n"}},
        // A row over the cap or failed in the new run is slower whatever the limit, and named;
        // so are the rows of one run alone that went over the cap or failed.
        verdict_case{"over_the_cap_or_failed_now", "base", "over_cap", {"--fail-on-slower", "10"}, 1,
                     {{"one mutex", "failed"}, {"spinlock", "over the cap"}, {"OpenMP atomic", "no change"}},
                     {"vornek: one mutex failed in the new run, past --fail-on-slower\n",
                      "vornek: spinlock went over the cap (0.50 s) in the new run, past --fail-on-slower\n",
                      "\n  spinlock                  0.00421     >0.5      -    5/0       -  over the cap\n",
                      "only in " + saved + "/over_cap.json: ticket lock (over the cap), MCS queue lock (failed)\n"}},
        verdict_case{"over_the_cap_or_failed_before", "over_cap", "base", {"--fail-on-slower", "10"}, 0,
                     {{"one mutex", "finished now"}, {"spinlock", "finished now"}, {"OpenMP atomic", "no change"}},
                     {"only in " + saved + "/over_cap.json: ticket lock (over the cap), MCS queue lock (failed)\n"}},
        // Two runs of one distribution: one mutex "faster" and two figures changed when each of
        // the 144 was tested at 5% alone; none with the false discoveries held at 5%. The
        // figures saved as a median alone are counted apart, not listed among the changes.
        verdict_case{"drawn_from_one_distribution", "noise_a", "noise_b", {"--fail-on-slower", "0"}, 0,
                     {{"private tally", "no change"}, {"one atomic add", "no change"},
                      {"one mutex", "no change"}, {"mutex + condvar + flag", "no change"},
                      {"OpenMP critical", "no change"}, {"OpenMP critical, passive", "no change"},
                      {"spinlock", "no change"}, {"adaptive mutex", "no change"},
                      {"ticket lock", "no change"}, {"MCS queue lock", "no change"},
                      {"OpenMP atomic", "no change"}, {"OpenMP reduction", "no change"}},
                     {"why figures and shares, traced runs' medians: 132 of 132 no change\n",
                      "not tested, saved as a median alone: 12 figures (worker_tracer_share)\n"}},
        // One run a side: 1 in 2 at best, no verdict.
        verdict_case{"one_run_per_row", "one_run", "one_run", {"--fail-on-slower", "0"}, 0,
                     {{"one mutex", "too few runs"}, {"spinlock", "too few runs"}, {"OpenMP atomic", "too few runs"}},
                     {"too few runs"}},
        verdict_case{"other_threads_forced", "base", "threads", {"--force"}, 0, all_same,
                     {"the runs differ in threads: 2 and 4\n"}}),
    [](const testing::TestParamInfo<verdict_case>& i) { return i.param.name; });

// Runs that should not be compared: refused, saying in what they differ, before any run.
struct refusal_case {
    // Serves twice: as the test's name and as the fixture compared with base, so it must be both a
    // file name and a legal gtest name.
    std::string name;
    std::string difference;
};

void PrintTo(const refusal_case& c, std::ostream* os) {
    *os << c.name;
}

class Refused : public testing::TestWithParam<refusal_case> {};

// The whole error text is matched, and standard output must be empty: a refusal prints no part of
// a table.
TEST_P(Refused, WithoutForce) {
    const run_result r = run({"--compare", fixture("base"), fixture(GetParam().name)});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vornek: --compare: the runs differ in " + GetParam().difference +
                         ": --force compares them anyway\n");
}

// Base is the old run, so its value comes first in each difference: 2 threads, 9 CPUs, no
// inherited settings.
INSTANTIATE_TEST_SUITE_P(
    Compare, Refused,
    testing::Values(refusal_case{"threads", "threads: 2 and 4"},
                    refusal_case{"cpus", "CPUs: 9 and 2"},
                    refusal_case{"cpu_model", "the CPU model: 'AMD EPYC' and 'Another CPU'"},
                    refusal_case{"inherited",
                                 "the inherited settings: none and "
                                 "'GLIBC_TUNABLES=glibc.mutex.spin_count=0'"}),
    [](const testing::TestParamInfo<refusal_case>& i) { return i.param.name; });

// The bad file is given now as the old run and now as the new one, so a fault is reported on
// either side. The option errors at the end share the same status, 2.
TEST(Compare, RefusesFilesItCannotRead) {
    const fs::path dir = fs::path(testing::TempDir()) / "compare-bad";
    fs::create_directories(dir);
    // Each stream is a temporary, closed at the end of its statement, so the text is on disk
    // before the program reads it.
    std::ofstream(dir / "cut.json") << "{\"points\": 100000, \"rows\": [";
    // Well-formed JSON without rows: it gets past the parser and has to be turned down for its
    // content.
    std::ofstream(dir / "other.json") << "{\"points\": 1}";
    const std::string missing = (dir / "missing.json").string();
    const run_result gone = run({"--compare", missing, fixture("base")});
    EXPECT_EQ(gone.status, 2);
    EXPECT_EQ(gone.err, "vornek: --compare: cannot read '" + missing + "': No such file or directory\n");
    // The cut text is 28 bytes long and ends with the bracket that opens the rows, so the byte
    // reported is the one just past the end.
    const run_result cut = run({"--compare", fixture("base"), (dir / "cut.json").string()});
    EXPECT_EQ(cut.status, 2);
    EXPECT_EQ(cut.err, "vornek: --compare: '" + (dir / "cut.json").string() +
                           "' is not vornek's JSON: the text ends where a value was expected at byte 28\n");
    const run_result other = run({"--compare", (dir / "other.json").string(), fixture("base")});
    EXPECT_EQ(other.status, 2);
    EXPECT_EQ(other.err, "vornek: --compare: '" + (dir / "other.json").string() +
                             "' holds no rows: save a run with vornek --format json\n");
    const run_result percent = run({"--compare", fixture("base"), "--threshold", "five"});
    EXPECT_EQ(percent.status, 2);
    EXPECT_EQ(percent.err, "vornek: --threshold must be a per cent from 0 to 1000, got 'five' (see vornek --help)\n");
    const run_result alone = run({"--fail-on-slower", "10", "--runs", "1", "1000", "1"});
    EXPECT_EQ(alone.status, 2);
    EXPECT_EQ(alone.err, "vornek: --fail-on-slower goes with --compare (see vornek --help)\n");
}

std::string text_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// base.json with `from` replaced by `to`, once, where it is.
std::string base_with(const std::string& from, const std::string& to) {
    std::string text = text_of(fixture("base"));
    const size_t at = text.find(from);
    return at == std::string::npos ? "" : text.replace(at, from.size(), to);
}

// What is not a regular file, a file too large, and libraries whose tables' offsets wrap
// around the 64-bit range: each refused in one line with status 2, none read, none a crash.
const fs::path& inputs_dir() {
    static const fs::path dir = [] {
        const fs::path d = fs::path(testing::TempDir()) / ("cmp-" + std::to_string(getpid()));
        fs::remove_all(d);
        fs::create_directories(d / "adir");
        mkfifo((d / "fifo").c_str(), 0600);
        std::ofstream(d / "big.json") << "{";
        fs::resize_file(d / "big.json", 65u << 20);  // sparse: no disk taken
        // Small, but more values than a run holds: a tree of them would take gigabytes.
        std::string many = R"({"rows": [], "values": [0)";
        for (int i = 0; i < 4000000; ++i) {
            many += ",0";
        }
        std::ofstream(d / "many.json") << many << "]}";
        for (const char* lib : {"dynsym_wraps.so", "strings_wrap.so"}) {
            fs::copy_file(std::string(VORNEK_ELF_CORPUS) + "/" + lib, d / lib);
        }
        const std::string row = R"({"row": "pthreads_vornek_spin", )";
        const std::string text = text_of(fixture("base"));
        const size_t line = text.find("    " + row);
        const std::string twice = text.substr(0, line) +
                                  text.substr(line, text.find('\n', line) + 1 - line) + text.substr(line);
        const std::vector<std::pair<const char*, std::string>> files = {
            {"no_name", base_with(R"({"row": "omp_vornek_atomic", )", "{")},
            {"text_time", base_with(R"("wall_s": 0.004210,)", R"("wall_s": "0.004210",)")},
            {"negative_time", base_with(R"("wall_s": 0.004210,)", R"("wall_s": -0.004210,)")},
            {"negative_run", base_with(R"("wall_s": [0.00354118)", R"("wall_s": [-0.00354118)")},
            {"text_run", base_with(R"("wall_s": [0.00354118)", R"("wall_s": ["0.00354118")")},
            {"huge_time", base_with(R"("wall_s": 0.004210,)", R"("wall_s": 1e999,)")},
            {"twice", twice}};
        for (const auto& [name, content] : files) {
            std::ofstream(d / (std::string(name) + ".json"), std::ios::binary) << content;
        }
        return d;
    }();
    // The folder goes with the test's process.
    static const struct removed {
        ~removed() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } at_exit;
    return dir;
}

struct input_case {
    std::string name;
    std::string option;  // --compare or --preload
    std::string file;    // in the inputs' folder, or a path from /
    std::string why;     // after "vornek: --compare: " or "vornek: --preload 'FILE': "
};

void PrintTo(const input_case& c, std::ostream* os) {
    *os << c.name;
}

class Inputs : public testing::TestWithParam<input_case> {};

TEST_P(Inputs, RefusedInOneLine) {
    const input_case& c = GetParam();
    const std::string file = c.file[0] == '/' ? c.file : (inputs_dir() / c.file).string();
    std::string why = std::regex_replace(c.why, std::regex("FILE"), "'" + file + "'");
    if (why.find("HUGE") != std::string::npos) {
        why = std::regex_replace(why, std::regex("HUGE"), std::to_string(text_of(file).find("1e999")));
    }
    const run_result r = c.option == "--compare"
                             ? run({"--compare", file, fixture("base")})
                             : run({"--preload", file, "--list"}, {});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.option == "--compare" ? "vornek: --compare: " + why + "\n"
                                             : "vornek: --preload '" + file + "': " + why + "\n");
}

const std::string read_as_run = "cannot read FILE: ";
const std::string no_mutex =
    "defines no pthread_mutex_lock and pthread_mutex_unlock: it cannot replace the rows' mutex";

INSTANTIATE_TEST_SUITE_P(
    Compare, Inputs,
    testing::Values(
        input_case{"compare_a_directory", "--compare", "adir", read_as_run + "a directory, not a saved run"},
        input_case{"compare_a_fifo", "--compare", "fifo", read_as_run + "a FIFO, not a saved run"},
        input_case{"compare_a_device", "--compare", "/dev/zero",
                   read_as_run + "not a regular file, so not a saved run"},
        input_case{"compare_too_large", "--compare", "big.json",
                   read_as_run + "it holds 65 MB, over the 64 MB a saved run may hold"},
        input_case{"compare_too_many_values", "--compare", "many.json",
                   "FILE holds more than 4000000 values, more than vornek saves"},
        input_case{"compare_a_row_without_name", "--compare", "no_name.json",
                   "FILE: row 3 of \"rows\" is not a row: it has no name"},
        input_case{"compare_a_time_as_text", "--compare", "text_time.json",
                   "FILE: the row pthreads_vornek_spin is not whole: its wall_s is not a number"},
        input_case{"compare_a_time_below_0", "--compare", "negative_time.json",
                   "FILE: the row pthreads_vornek_spin has a time below 0: wall_s -0.00421"},
        input_case{"compare_a_run_below_0", "--compare", "negative_run.json",
                   "FILE: the runs of pthreads_vornek_spin have a time below 0: wall_s -0.00354118"},
        input_case{"compare_a_run_as_text", "--compare", "text_run.json",
                   "FILE: the runs of pthreads_vornek_spin are not whole: wall_s holds what is not a number"},
        input_case{"compare_a_time_past_a_double", "--compare", "huge_time.json",
                   "FILE is not vornek's JSON: a number too large for a double at byte HUGE"},
        input_case{"compare_a_row_twice", "--compare", "twice.json",
                   "FILE: the row pthreads_vornek_spin is saved twice"},
        input_case{"preload_a_directory", "--preload", "adir", "a directory, not a library"},
        input_case{"preload_a_fifo", "--preload", "fifo", "a FIFO, not a library"},
        input_case{"preload_a_device", "--preload", "/dev/zero", "not a regular file, so not a library"},
        input_case{"preload_symbols_past_the_end", "--preload", "dynsym_wraps.so", no_mutex},
        input_case{"preload_names_past_the_end", "--preload", "strings_wrap.so", no_mutex}),
    [](const testing::TestParamInfo<input_case>& i) { return i.param.name; });

// A row's name and label from a saved run reach the terminal and the CSV escaped, as one line:
// no control sequence, no forged line.
TEST(Compare, EscapesSavedNames) {
    const fs::path dir = fs::path(testing::TempDir()) / "compare-names";
    fs::create_directories(dir);
    const std::string hostile = R"(spin\u001b[31m\nvornek: forged)";
    std::string text = text_of(fixture("base"));
    for (const std::string& from : {std::string(R"("pthreads_vornek_spin")"), std::string(R"("spinlock")")}) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
            text.replace(at, from.size(), "\"" + hostile + "\"");
        }
    }
    std::ofstream(dir / "hostile.json", std::ios::binary) << text;
    const std::string file = (dir / "hostile.json").string();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--compare", file, file},
          std::vector<std::string>{"--compare", file, fixture("base")},
          std::vector<std::string>{"--compare", file, file, "--format", "csv"},
          std::vector<std::string>{"--compare", fixture("base"), file, "--format", "csv"}}) {
        const run_result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("\nvornek: forged"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(R"(spin\x1b[31m\x0avornek: forged)"), std::string::npos) << r.out;
    }
}

// A new run of other threads is refused before it runs; with --force it runs and is compared.
TEST(Compare, NewRunOfOtherSettings) {
    const run_result refused = run({"--compare", fixture("base"), "--runs", "1", "100000", "3"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("the runs differ in threads: 2 and 3"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out, "");
    const run_result forced = run({"--compare", fixture("base"), "--force", "--no-calibrate",
                                   "--runs", "4", "--only", "pthreads_vornek_locking,omp_vornek_reduction",
                                   "100000", "3"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(unwrapped(forced.out).find(fixture("base") + " (old) against the new run (new)\n"), std::string::npos) << forced.out;
    EXPECT_NE(forced.out.find("the runs differ in threads: 2 and 3\n"), std::string::npos);
    EXPECT_EQ(row_verdicts(forced.out).count("one mutex"), 1u) << forced.out;
    EXPECT_NE(unwrapped(forced.out).find("only in " + fixture("base") + ": spinlock, OpenMP atomic\n"),
              std::string::npos) << forced.out;
    // The private tally, the unit of the floor, runs unasked beside the rows named.
    EXPECT_TRUE(std::regex_search(forced.out, std::regex("\nonly in the new run: (private tally, )?OpenMP reduction\n")))
        << forced.out;
}

// The records hold every row and figure with its verdict; the page every row, as text.
TEST(Compare, AsCsvJsonAndPage) {
    const fs::path page = fs::path(testing::TempDir()) / "comparison.html";
    const run_result csv = run({"--compare", fixture("base"), fixture("slower"), "--format", "csv",
                                "--html", page.string()});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out.substr(0, csv.out.find('\n')),
              "row,guard,figure,old_median,new_median,change,old_runs,new_runs,u,p,q,verdict");
    EXPECT_NE(csv.out.find("\npthreads_vornek_spin,spinlock,wall_s,0.00421,0.00842,1.0000,5,5,25.0,0.00793651,"
                           "0.0238095,slower\n"),
              std::string::npos) << csv.out;
    const run_result once = run({"--compare", fixture("base"), fixture("row_gone"), "--format", "csv"});
    EXPECT_NE(once.out.find("\nomp_vornek_atomic,OpenMP atomic,,,,,,,,,,only in old\n"), std::string::npos) << once.out;
    const run_result json = run({"--compare", fixture("base"), fixture("slower"), "--format", "json"});
    ASSERT_EQ(json.status, 0);
    EXPECT_NE(json.out.find("{\"row\": \"pthreads_vornek_spin\", \"guard\": \"spinlock\", \"figure\": "
                            "\"wall_s\", \"old_median\": 0.00421, \"new_median\": 0.00842, \"change\": "
                            "1.0000, \"old_runs\": 5, \"new_runs\": 5, \"u\": 25.0, \"p\": 0.00793651, "
                            "\"q\": 0.0238095, \"verdict\": \"slower\"}"),
              std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"correction\": \"Benjamini-Hochberg\",\n  \"level\": 0.05"), std::string::npos);
    std::ifstream in(page);
    std::stringstream text;
    text << in.rdbuf();
    for (const std::string& row : rows) {
        EXPECT_NE(text.str().find("<tr data-row=\"" + row + "\">"), std::string::npos) << row;
        EXPECT_NE(text.str().find("<svg class=\"change picture\" data-row=\"" + row + "\""), std::string::npos) << row;
    }
    EXPECT_EQ(text.str().find("<script"), std::string::npos);
}

// Text from the environment reaches the page as text: a setting that would be markup and
// quotes that would end an attribute.
TEST(Html, EscapesTextFromTheEnvironment) {
    const fs::path page = fs::path(testing::TempDir()) / "escaped.html";
    run_options o;
    // The value holds all five characters that matter in markup: both angle brackets, both quotes
    // and the ampersand.
    o.env = {"MALLOC_ARENA_TEST=<script>alert(\"x\")</script>'&"};
    const run_result r = run({"--html", page.string(), "--runs", "1", "--no-calibrate", "--only",
                              "pthreads_vornek_locking", "--format", "csv", "1000", "2"},
                             o);
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(page);
    std::stringstream text;
    text << in.rdbuf();
    const std::string html = text.str();
    // Rules out any script element in the page, not just the one from the setting.
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("alert(\"x\")"), std::string::npos);
    // Each character is escaped exactly once. Were the ampersand replaced after the others, &lt;
    // would come out as &amp;lt; and this would not be found.
    EXPECT_NE(html.find("<code>MALLOC_ARENA_TEST=&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&#39;&amp;</code>"),
              std::string::npos) << html.substr(0, 3000);
    EXPECT_NE(html.find("<tr data-row=\"pthreads_vornek_locking\">"), std::string::npos);
    // The records still go to standard output.
    EXPECT_EQ(r.out.rfind("row,program,", 0), 0u);
}

}  // namespace

namespace {

// The help names the comparison's options whole, however long the option's name.
TEST(Compare, HelpNamesItsOptionsWhole) {
    const run_result help = run({"--help"});
    ASSERT_EQ(help.status, 0);
    // The descriptions start after 20 characters: "  --threshold PCT" takes 17 and is padded with
    // three blanks. "  --fail-on-slower PCT" takes 22, so its line must end right after the name
    // instead of cutting it to fit.
    for (const char* line : {"\n  --compare OLD     compare a run saved", "\n  --fail-on-slower PCT\n",
                             "\n  --threshold PCT   ", "\n  --html FILE       ", "\n  --force           "}) {
        EXPECT_NE(help.out.find(line), std::string::npos) << line;
    }
}

}  // namespace
