// vornek --compare end to end, on saved runs: the verdicts, the refusals, the rows in one run
// alone, --fail-on-slower, the comparison as CSV, JSON and a page; and --html of a run, with
// text from the environment that would be markup.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.hpp"

namespace fs = std::filesystem;

namespace {

const std::string vornek = std::string(VORNEK_BUILD_BIN) + "/vornek";
const std::string saved = VORNEK_COMPARE_FIXTURES;

run_result run(const std::vector<std::string>& args, run_options options = {}) {
    options.time_limit_s = 120;
    return run_program(vornek, args, options);
}

std::string fixture(const std::string& name) {
    return saved + "/" + name + ".json";
}

// The verdict of each row in the table's wall-time section: the words after its figures.
std::map<std::string, std::string> row_verdicts(const std::string& out) {
    std::map<std::string, std::string> verdicts;
    const size_t from = out.find("\nwall time");
    if (from == std::string::npos) {
        return verdicts;
    }
    std::istringstream in(out.substr(from + 1, out.find("\nwhy figures") - from));
    std::string line;
    std::getline(in, line);  // what the section is
    std::getline(in, line);  // its headings
    const std::regex row(R"(^(\S+)\s+\S+\s+\S+\s+\S+\s+\S+\s+\S+\s+(.+)$)");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, row)) {
            verdicts[m[1]] = m[2];
        }
    }
    return verdicts;
}

const std::vector<std::string> rows = {"pthreads_vornek_locking", "pthreads_vornek_spin",
                                       "omp_vornek_atomic"};

struct verdict_case {
    std::string name;
    std::string old_run, new_run;
    std::vector<std::string> options;
    int status;
    std::map<std::string, std::string> verdicts;  // each row's, in the wall-time section
    std::string said;                            // a line the output holds
};

void PrintTo(const verdict_case& c, std::ostream* os) {
    *os << c.name;
}

class Verdicts : public testing::TestWithParam<verdict_case> {};

TEST_P(Verdicts, OfSavedRuns) {
    const verdict_case& c = GetParam();
    std::vector<std::string> args = {"--compare", fixture(c.old_run), fixture(c.new_run)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const run_result r = run(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(row_verdicts(r.out), c.verdicts) << r.out;
    EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
}

const std::map<std::string, std::string> all_same = {{"pthreads_vornek_locking", "no change"},
                                                     {"pthreads_vornek_spin", "no change"},
                                                     {"omp_vornek_atomic", "no change"}};

INSTANTIATE_TEST_SUITE_P(
    Compare, Verdicts,
    testing::Values(
        // Every run tied with itself: U at its mean, p = 1, and no figure moved either.
        verdict_case{"itself", "base", "base", {"--fail-on-slower", "10"}, 0, all_same,
                     "why figures and shares, median of the traced runs: 33 of 33 no change\n"},
        // Five runs all above five: U = 25, p = 2/252.
        verdict_case{"twice_as_slow", "base", "slower", {}, 0,
                     {{"pthreads_vornek_locking", "no change"},
                      {"pthreads_vornek_spin", "slower"},
                      {"omp_vornek_atomic", "no change"}},
                     "pthreads_vornek_spin        0.00421    0.00842  +100.0%     5/5   0.0079  slower"},
        verdict_case{"twice_as_slow_fails", "base", "slower", {"--fail-on-slower", "10"}, 1,
                     {{"pthreads_vornek_locking", "no change"},
                      {"pthreads_vornek_spin", "slower"},
                      {"omp_vornek_atomic", "no change"}},
                     "vornek: pthreads_vornek_spin is 100.0% slower (p = 0.0079), past "
                     "--fail-on-slower\n"},
        // Slower by more than the limit asks, or within the threshold: no failure.
        verdict_case{"slower_within_the_limit", "base", "slower", {"--fail-on-slower", "150"}, 0,
                     {{"pthreads_vornek_locking", "no change"},
                      {"pthreads_vornek_spin", "slower"},
                      {"omp_vornek_atomic", "no change"}},
                     "slower"},
        verdict_case{"within_the_threshold", "base", "slower",
                     {"--threshold", "120", "--fail-on-slower", "10"}, 0, all_same,
                     "a change within 120% is no change"},
        // The old run back: faster.
        verdict_case{"twice_as_fast", "slower", "base", {}, 0,
                     {{"pthreads_vornek_locking", "no change"},
                      {"pthreads_vornek_spin", "faster"},
                      {"omp_vornek_atomic", "no change"}},
                     "-50.0%"},
        verdict_case{"row_present_once", "base", "row_gone", {}, 0,
                     {{"pthreads_vornek_locking", "no change"},
                      {"pthreads_vornek_spin", "no change"}},
                     "\nonly in " + saved + "/base.json: omp_vornek_atomic\n"},
        verdict_case{"row_present_once_in_the_new", "row_gone", "base", {}, 0,
                     {{"pthreads_vornek_locking", "no change"},
                      {"pthreads_vornek_spin", "no change"}},
                     "\nonly in " + saved + "/base.json: omp_vornek_atomic\n"},
        // One run a side: 1 in 2 at best, no verdict.
        verdict_case{"one_run_per_row", "one_run", "one_run", {"--fail-on-slower", "0"}, 0,
                     {{"pthreads_vornek_locking", "too few runs"},
                      {"pthreads_vornek_spin", "too few runs"},
                      {"omp_vornek_atomic", "too few runs"}},
                     "too few runs"},
        verdict_case{"other_threads_forced", "base", "threads", {"--force"}, 0, all_same,
                     "the runs differ in threads: 2 and 4\n"}),
    [](const testing::TestParamInfo<verdict_case>& i) { return i.param.name; });

// Runs that should not be compared: refused, saying in what they differ, before any run.
struct refusal_case {
    std::string name;
    std::string difference;
};

void PrintTo(const refusal_case& c, std::ostream* os) {
    *os << c.name;
}

class Refused : public testing::TestWithParam<refusal_case> {};

TEST_P(Refused, WithoutForce) {
    const run_result r = run({"--compare", fixture("base"), fixture(GetParam().name)});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vornek: --compare: the runs differ in " + GetParam().difference +
                         ": --force compares them anyway\n");
}

INSTANTIATE_TEST_SUITE_P(
    Compare, Refused,
    testing::Values(refusal_case{"threads", "threads: 2 and 4"},
                    refusal_case{"cpus", "CPUs: 9 and 2"},
                    refusal_case{"cpu_model", "the CPU model: 'AMD EPYC' and 'Another CPU'"},
                    refusal_case{"inherited",
                                 "the inherited settings: none and "
                                 "'GLIBC_TUNABLES=glibc.mutex.spin_count=0'"}),
    [](const testing::TestParamInfo<refusal_case>& i) { return i.param.name; });

TEST(Compare, RefusesFilesItCannotRead) {
    const fs::path dir = fs::path(testing::TempDir()) / "compare-bad";
    fs::create_directories(dir);
    std::ofstream(dir / "cut.json") << "{\"points\": 100000, \"rows\": [";
    std::ofstream(dir / "other.json") << "{\"points\": 1}";
    const std::string missing = (dir / "missing.json").string();
    const run_result gone = run({"--compare", missing, fixture("base")});
    EXPECT_EQ(gone.status, 2);
    EXPECT_EQ(gone.err, "vornek: --compare: cannot read '" + missing + "': No such file or directory\n");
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
    EXPECT_NE(forced.out.find(fixture("base") + " (old) against the new run (new)\n"), std::string::npos) << forced.out;
    EXPECT_NE(forced.out.find("the runs differ in threads: 2 and 3\n"), std::string::npos);
    EXPECT_EQ(row_verdicts(forced.out).count("pthreads_vornek_locking"), 1u) << forced.out;
    EXPECT_NE(forced.out.find("only in " + fixture("base") + ": pthreads_vornek_spin, omp_vornek_atomic\n"),
              std::string::npos) << forced.out;
    // The private tally, the unit of the floor, runs unasked beside the rows named.
    EXPECT_TRUE(std::regex_search(forced.out, std::regex("\nonly in the new run: (baseline_tally, )?omp_vornek_reduction\n")))
        << forced.out;
}

// The records hold every row and figure with its verdict; the page every row, as text.
TEST(Compare, AsCsvJsonAndPage) {
    const fs::path page = fs::path(testing::TempDir()) / "comparison.html";
    const run_result csv = run({"--compare", fixture("base"), fixture("slower"), "--format", "csv",
                                "--html", page.string()});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out.substr(0, csv.out.find('\n')),
              "row,figure,old_median,new_median,change,old_runs,new_runs,u,p,verdict");
    EXPECT_NE(csv.out.find("\npthreads_vornek_spin,wall_s,0.00421,0.00842,1.0000,5,5,25.0,0.00793651,slower\n"),
              std::string::npos) << csv.out;
    const run_result once = run({"--compare", fixture("base"), fixture("row_gone"), "--format", "csv"});
    EXPECT_NE(once.out.find("\nomp_vornek_atomic,,,,,,,,,only in old\n"), std::string::npos) << once.out;
    const run_result json = run({"--compare", fixture("base"), fixture("slower"), "--format", "json"});
    ASSERT_EQ(json.status, 0);
    EXPECT_NE(json.out.find("{\"row\": \"pthreads_vornek_spin\", \"figure\": \"wall_s\", \"old_median\": "
                            "0.00421, \"new_median\": 0.00842, \"change\": 1.0000, \"old_runs\": 5, "
                            "\"new_runs\": 5, \"u\": 25.0, \"p\": 0.00793651, \"verdict\": \"slower\"}"),
              std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"level\": 0.05"), std::string::npos);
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
    o.env = {"MALLOC_ARENA_TEST=<script>alert(\"x\")</script>'&"};
    const run_result r = run({"--html", page.string(), "--runs", "1", "--no-calibrate", "--only",
                              "pthreads_vornek_locking", "--format", "csv", "1000", "2"},
                             o);
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(page);
    std::stringstream text;
    text << in.rdbuf();
    const std::string html = text.str();
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("alert(\"x\")"), std::string::npos);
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
    for (const char* line : {"\n  --compare OLD     compare a run saved", "\n  --fail-on-slower PCT\n",
                             "\n  --threshold PCT   ", "\n  --html FILE       ", "\n  --force           "}) {
        EXPECT_NE(help.out.find(line), std::string::npos) << line;
    }
}

}  // namespace
