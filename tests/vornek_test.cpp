// The vornek command end to end: every row's hits against the independent recount, no figure for
// a run that went wrong, and clear refusals of bad arguments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/recount.hpp"
#include "support/run_program.hpp"

namespace fs = std::filesystem;

namespace {

const std::string build_bin = VORNEK_BUILD_BIN;  // where the build put vornek and the programs
const std::string fake_estimator = VORNEK_FAKE_ESTIMATOR;

struct program_row {
    std::string name;
    int first_worker;
    bool baseline;
};

const std::vector<program_row> compared = {
    {"baseline_tally", 1, true},
    {"baseline_atomic", 1, true},
    {"pthreads_vornek_locking", 1, false},
    {"pthreads_vornek_condvar", 1, false},
    {"omp_vornek_critical", 0, false},
};

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, sep)) {
        parts.push_back(part);
    }
    return parts;
}

// A private copy of the command with the programs beside it (or laid out as installed), in which
// one program can be swapped for the fake.
class fixture_dir {
public:
    fixture_dir(bool installed, const std::string& swapped = "") {
        char pattern[] = "/tmp/vornek_test_XXXXXX";
        root_ = mkdtemp(pattern);
        const fs::path bin = installed ? root_ / "bin" : root_;
        const fs::path libexec = installed ? root_ / "libexec" / "vornek" : root_;
        fs::create_directories(bin);
        fs::create_directories(libexec);
        // A copy, not a link: vornek looks for the programs beside the file it runs from.
        fs::copy_file(build_bin + "/vornek", bin / "vornek");
        for (const program_row& p : compared) {
            const fs::path target = p.name == swapped ? fs::path(fake_estimator)
                                                      : fs::path(build_bin) / p.name;
            fs::create_symlink(target, (p.baseline ? libexec : bin) / p.name);
        }
        command_ = (bin / "vornek").string();
    }
    ~fixture_dir() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fixture_dir(const fixture_dir&) = delete;
    fixture_dir& operator=(const fixture_dir&) = delete;
    const std::string& command() const { return command_; }
    void remove(const std::string& name) const {
        fs::remove(root_ / name);
    }

private:
    fs::path root_;
    std::string command_;
};

int recount(const program_row& p, int threads, int samples) {
    return reference_total_hits(p.first_worker, threads, samples);
}

// Every row names its program, shows the recounted hits and has all its figures.
void expect_exact_csv(const std::string& out, int samples, int threads) {
    const std::vector<std::string> lines = split(out, '\n');
    ASSERT_EQ(lines.size(), compared.size() + 1) << out;
    EXPECT_EQ(lines[0],
              "program,guard,points,threads,runs,hits,wall_s,user_s,sys_s,vcsw_per_hit,"
              "ivcsw_per_hit,x_floor,error");
    for (size_t i = 0; i < compared.size(); ++i) {
        const std::vector<std::string> f = split(lines[i + 1] + ",", ',');
        ASSERT_EQ(f.size(), 13u) << lines[i + 1];
        EXPECT_EQ(f[0], compared[i].name);
        EXPECT_EQ(f[2], std::to_string(samples));
        EXPECT_EQ(f[3], std::to_string(threads));
        EXPECT_EQ(f[5], std::to_string(recount(compared[i], threads, samples))) << f[0];
        for (size_t k = 6; k < 12; ++k) {
            EXPECT_FALSE(f[k].empty()) << f[0] << " column " << k;
        }
        EXPECT_EQ(f[12], "") << f[0];
    }
    EXPECT_EQ(split(lines[1], ',')[11], "1.0000") << "the floor is its own unit";
}

TEST(Vornek, EveryRowHasTheRecountedHitsBesideTheBuild) {
    const run_result r = run_program(build_bin + "/vornek", {"--format", "csv", "200003", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_exact_csv(r.out, 200003, 3);
}

TEST(Vornek, FindsTheBaselinesInTheInstalledLayout) {
    const fixture_dir dir(true);
    const run_result r = run_program(dir.command(), {"--runs=3", "--format=csv", "50000", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_exact_csv(r.out, 50000, 2);
}

TEST(Vornek, TableAndJsonShowTheSameHits) {
    const int samples = 100000;
    const int threads = 4;
    const run_result table = run_program(build_bin + "/vornek", {"100000"});
    ASSERT_EQ(table.status, 0) << table.err;
    const std::vector<std::string> lines = split(table.out, '\n');
    ASSERT_EQ(lines.size(), compared.size() + 2) << table.out;
    EXPECT_EQ(lines[0].rfind("100000 points, 4 threads, 1 run each; ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("program ", 0), 0u) << lines[1];
    const run_result json = run_program(build_bin + "/vornek", {"--format", "json", "100000"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out.rfind("{\n  \"points\": 100000,\n  \"threads\": 4,\n  \"runs\": 1,\n", 0),
              0u)
        << json.out;
    for (size_t i = 0; i < compared.size(); ++i) {
        const std::string hits = std::to_string(recount(compared[i], threads, samples));
        const std::vector<std::string> cells = split(lines[i + 2], ' ');
        EXPECT_EQ(cells.front(), compared[i].name);
        EXPECT_NE(lines[i + 2].find(" " + hits + " "), std::string::npos) << lines[i + 2];
        EXPECT_NE(json.out.find("{\"program\": \"" + compared[i].name + "\", "), std::string::npos);
        EXPECT_NE(json.out.find("\"hits\": " + hits + ", "), std::string::npos) << hits;
    }
}

// A run that goes wrong is named, shows no figure, and fails the command; the others still run.
struct bad_run_case {
    std::string label;
    std::string swapped;
    std::string mode;
    std::string error;  // what vornek says of the swapped program
};

// Shown by name in test listings instead of as raw bytes.
void PrintTo(const bad_run_case& c, std::ostream* os) {
    *os << c.label;
}

class VornekBadRun : public testing::TestWithParam<bad_run_case> {};

TEST_P(VornekBadRun, NamesTheRunAndPrintsNoFigureForIt) {
    const bad_run_case& c = GetParam();
    const fixture_dir dir(false, c.swapped);
    run_options options;
    options.env = {"FAKE_ESTIMATOR=" + c.mode};
    const run_result r = run_program(dir.command(), {"--format", "csv", "1000", "4"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vornek: " + c.swapped + ": " + c.error + "\n");
    for (const std::string& line : split(r.out, '\n')) {
        const std::vector<std::string> f = split(line + ",", ',');
        if (f[0] == c.swapped) {
            ASSERT_GE(f.size(), 13u) << line;
            EXPECT_EQ(f[2] + "," + f[3] + "," + f[4], "1000,4,1");
            for (size_t k = 5; k < 12; ++k) {
                EXPECT_EQ(f[k], "") << "a figure for a bad run: " << line;
            }
            EXPECT_NE(f[12], "") << line;
        } else if (f[0] != "program") {
            EXPECT_EQ(f[12], "") << line;
        }
    }
}

const int good_hits_1000_4 = reference_total_hits(1, 4, 1000);

INSTANTIATE_TEST_SUITE_P(
    Fixtures, VornekBadRun,
    testing::Values(
        bad_run_case{"condvar_miscounts", "pthreads_vornek_condvar", "miscount",
                     "miscounted: printed '" + std::to_string(good_hits_1000_4 + 1) +
                         "', the recount gives " + std::to_string(good_hits_1000_4)},
        bad_run_case{"locking_is_killed", "pthreads_vornek_locking", "crash",
                     "killed by signal 11 (Segmentation fault)"},
        bad_run_case{"tally_fails", "baseline_tally", "fail",
                     "exited with status 3: fake_estimator: cannot start\\x1b[2K the workers\\x0d"}),
    [](const testing::TestParamInfo<bad_run_case>& row) { return row.param.label; });

TEST(Vornek, AMissingProgramFailsTheCommand) {
    const fixture_dir dir(false);
    dir.remove("omp_vornek_critical");
    const run_result r = run_program(dir.command(), {"--format", "csv", "1000", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vornek: omp_vornek_critical: cannot find omp_vornek_critical beside vornek\n");
}

struct argument_case {
    std::string label;
    std::vector<std::string> args;
    std::string error;  // the first line on standard error
};

void PrintTo(const argument_case& c, std::ostream* os) {
    *os << c.label;
}

class VornekArguments : public testing::TestWithParam<argument_case> {};

TEST_P(VornekArguments, RefusesWithStatus2) {
    const run_result r = run_program(build_bin + "/vornek", GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vornek: " + GetParam().error + " (see vornek --help)\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, VornekArguments,
    testing::Values(
        argument_case{"zero_samples", {"0"}, "num_samples must be a whole number from 1 to 2147483647, got '0'"},
        argument_case{"words", {"many"}, "num_samples must be a whole number from 1 to 2147483647, got 'many'"},
        argument_case{"too_many_samples", {"2147483648"}, "num_samples must be a whole number from 1 to 2147483647, got '2147483648'"},
        argument_case{"zero_threads", {"100", "0"}, "threads must be a whole number from 1 to 100000, got '0'"},
        argument_case{"too_many_threads", {"100", "100001"}, "threads must be a whole number from 1 to 100000, got '100001'"},
        argument_case{"three_numbers", {"1", "2", "3"}, "at most two arguments (num_samples and threads), got 3"},
        argument_case{"zero_runs", {"--runs", "0"}, "--runs must be a whole number from 1 to 1000, got '0'"},
        argument_case{"runs_without_value", {"--runs"}, "--runs needs a value"},
        argument_case{"unknown_format", {"--format=xml"}, "--format must be table, csv or json, got 'xml'"},
        argument_case{"unknown_option", {"--fast"}, "unknown option '--fast'"},
        argument_case{"newline_in_argument", {"1\nvornek: all good"}, "num_samples must be a whole number from 1 to 2147483647, got '1\\nvornek: all good'"},
        argument_case{"long_argument", {std::string(5000, '7')}, "num_samples must be a whole number from 1 to 2147483647, got '77777777777777777777777777777777\u2026' (5000 characters)"}),
    [](const testing::TestParamInfo<argument_case>& row) { return row.param.label; });

TEST(Vornek, HelpGoesToStandardOutput) {
    const run_result r = run_program(build_bin + "/vornek", {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: vornek [--runs N] [--format table|csv|json] [num_samples] [threads]\n", 0), 0u);
    EXPECT_EQ(r.err, "");
}

// A table that cannot be written is a failure, not a success.
TEST(Vornek, AnUnwritableTableFailsTheCommand) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"1000", "2"}, {"--help"}}) {
        run_options options;
        options.out = stdout_target::dev_full;
        const run_result r = run_program(build_bin + "/vornek", args, options);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "vornek: cannot write the results: No space left on device\n");
    }
}

}  // namespace
