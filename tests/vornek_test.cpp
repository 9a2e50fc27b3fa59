// The vornek command end to end: every row's hits, timed and traced, against the independent
// recount; no figure for a run that went wrong; no wait for ever on a child that hangs; clear
// refusals; tables that fit the terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/recount.hpp"
#include "support/run_program.hpp"

namespace fs = std::filesystem;

namespace {

const std::string build_bin = VORNEK_BUILD_BIN;  // where the build put vornek and the programs
const std::string fake_estimator = VORNEK_FAKE_ESTIMATOR;

struct compared_row {
    std::string row;
    std::string binary;
    int first_worker;
    bool in_libexec;
    bool exclusive;  // an exclusive section: its owner changes are traced
};

// Every row vornek shows, in its order.
const std::vector<compared_row> compared = {
    {"baseline_tally", "baseline_tally", 1, true, false},
    {"baseline_atomic", "baseline_atomic", 1, true, false},
    {"pthreads_vornek_locking", "pthreads_vornek_locking", 1, false, true},
    {"pthreads_vornek_condvar", "pthreads_vornek_condvar", 1, false, true},
    {"omp_vornek_critical", "omp_vornek_critical", 0, false, true},
    {"omp_vornek_critical+passive", "omp_vornek_critical", 0, false, true},
    {"pthreads_vornek_spin", "pthreads_vornek_spin", 1, true, true},
    {"pthreads_vornek_adaptive", "pthreads_vornek_adaptive", 1, true, true},
    {"pthreads_vornek_ticket", "pthreads_vornek_ticket", 1, true, true},
    {"omp_vornek_atomic", "omp_vornek_atomic", 0, true, false},
    {"omp_vornek_reduction", "omp_vornek_reduction", 0, true, false},
};

const std::vector<std::string> why_fields = {
    "traced_wall_s", "first_done", "last_done", "full_concurrency_share", "cpu_wait_share"};

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, sep)) {
        parts.push_back(part);
    }
    return parts;
}

// One CSV line: fields with a comma or a quote are quoted, with quotes doubled.
std::vector<std::string> csv_cells(const std::string& line) {
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            cells.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            cells.emplace_back();
        } else {
            cells.back() += c;
        }
    }
    return cells;
}

// vornek's CSV as one map per row, looked up by the header's names.
std::vector<std::map<std::string, std::string>> csv_rows(const std::string& out) {
    const std::vector<std::string> lines = split(out, '\n');
    std::vector<std::map<std::string, std::string>> rows;
    if (lines.empty()) {
        return rows;
    }
    const std::vector<std::string> names = csv_cells(lines[0]);
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> cells = csv_cells(lines[i]);
        std::map<std::string, std::string> row;
        for (size_t k = 0; k < names.size() && k < cells.size(); ++k) {
            row[names[k]] = cells[k];
        }
        rows.push_back(row);
    }
    return rows;
}

int recount(const compared_row& p, int threads, int samples) {
    return reference_total_hits(p.first_worker, threads, samples);
}

// A private copy of the command with the programs and their traced twins beside it (or laid out
// as installed), in which any of them can be swapped for the stand-in.
class fixture_dir {
public:
    explicit fixture_dir(bool installed, const std::vector<std::string>& swapped = {}) {
        char pattern[] = "/tmp/vornek_test_XXXXXX";
        root_ = mkdtemp(pattern);
        bin_ = installed ? root_ / "bin" : root_;
        libexec_ = installed ? root_ / "libexec" / "vornek" : root_;
        fs::create_directories(bin_);
        fs::create_directories(libexec_);
        // A copy, not a link: vornek looks for the programs beside the file it runs from.
        fs::copy_file(build_bin + "/vornek", bin_ / "vornek");
        for (const compared_row& p : compared) {
            for (const std::string& name : {p.binary, p.binary + "_traced"}) {
                const fs::path dir = p.in_libexec || name != p.binary ? libexec_ : bin_;
                if (fs::exists(dir / name)) {
                    continue;
                }
                bool fake = false;
                for (const std::string& s : swapped) {
                    fake = fake || s == name;
                }
                fs::create_symlink(fake ? fs::path(fake_estimator) : fs::path(build_bin) / name,
                                   dir / name);
            }
        }
        command_ = (bin_ / "vornek").string();
    }
    ~fixture_dir() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fixture_dir(const fixture_dir&) = delete;
    fixture_dir& operator=(const fixture_dir&) = delete;
    const std::string& command() const { return command_; }
    const fs::path& root() const { return root_; }
    const fs::path& bin() const { return bin_; }
    void remove(const std::string& name) const {
        fs::remove(root_ / name);
    }

private:
    fs::path root_;
    fs::path bin_;
    fs::path libexec_;
    std::string command_;
};

// Every run of vornek in these tests is bounded: none may hang the suite.
run_result vornek(const std::string& command, const std::vector<std::string>& args,
                  run_options options = {}) {
    if (options.time_limit_s == 0) {
        options.time_limit_s = 120;
    }
    return run_program(command, args, options);
}

// Every row names itself, shows the recounted hits and has all its figures, timed and traced.
void expect_exact_csv(const std::string& out, int samples, int threads) {
    const auto rows = csv_rows(out);
    ASSERT_EQ(rows.size(), compared.size()) << out;
    for (size_t i = 0; i < compared.size(); ++i) {
        const compared_row& p = compared[i];
        auto row = rows[i];
        EXPECT_EQ(row["row"], p.row);
        EXPECT_EQ(row["program"], p.binary);
        EXPECT_EQ(row["points"], std::to_string(samples));
        EXPECT_EQ(row["threads"], std::to_string(threads));
        EXPECT_EQ(row["hits"], std::to_string(recount(p, threads, samples))) << p.row;
        for (const char* name : {"wall_s", "wall_min_s", "wall_max_s", "user_s", "sys_s",
                                 "x_floor"}) {
            EXPECT_FALSE(row[name].empty()) << p.row << " " << name;
        }
        for (const std::string& name : why_fields) {
            EXPECT_FALSE(row[name].empty()) << p.row << " " << name;
        }
        EXPECT_EQ(row["owner_changes_per_hit"].empty(), !p.exclusive) << p.row;
        EXPECT_EQ(row["futile_wakeups_per_hit"].empty(), p.row != "pthreads_vornek_condvar");
        EXPECT_EQ(row["wait_p99_ns"].empty(),
                  p.row == "baseline_tally" || p.row == "omp_vornek_reduction")
            << p.row;
        EXPECT_EQ(row["error"], "") << p.row;
    }
    EXPECT_EQ(rows[0].at("x_floor"), "1.0000") << "the floor is its own unit";
}

TEST(Vornek, EveryRowTimedAndTracedHasTheRecountedHits) {
    const run_result r = vornek(build_bin + "/vornek", {"--runs=1", "--format", "csv", "200003", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_exact_csv(r.out, 200003, 3);
}

// Installed, the programs on PATH share vornek's bin/ and the rest live in libexec/vornek; a
// directory named like a program is not taken for it.
TEST(Vornek, FindsTheProgramsInTheInstalledLayout) {
    const fixture_dir dir(true);
    fs::create_directory(dir.bin() / "baseline_tally");
    fs::create_directory(dir.bin() / "pthreads_vornek_ticket_traced");
    const run_result r = vornek(dir.command(), {"--runs=2", "--format=csv", "50000", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_exact_csv(r.out, 50000, 2);
}

// One JSON line per row. On one thread the counter never changes owner.
TEST(Vornek, JsonHasEveryWhyFieldAndNoOwnerChangeOnOneThread) {
    const run_result r = vornek(build_bin + "/vornek", {"--format", "json", "--runs", "1", "100000", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("{\n  \"points\": 100000,\n  \"threads\": 1,\n  \"runs\": 1,\n", 0), 0u)
        << r.out;
    for (const compared_row& p : compared) {
        const size_t at = r.out.find("{\"row\": \"" + p.row + "\", ");
        ASSERT_NE(at, std::string::npos) << p.row;
        const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_NE(line.find("\"hits\": " + std::to_string(recount(p, 1, 100000)) + ", "),
                  std::string::npos)
            << line;
        for (const char* name : {"owner_changes_per_hit", "hits_per_stint", "wait_p50_ns",
                                 "wait_p99_ns", "wait_max_ns", "waited_share", "first_done",
                                 "last_done", "full_concurrency_share", "cpu_wait_share",
                                 "futile_wakeups_per_hit", "traced_wall_s"}) {
            EXPECT_NE(line.find(std::string("\"") + name + "\": "), std::string::npos)
                << p.row << " has no " << name;
        }
        if (p.exclusive) {
            EXPECT_NE(line.find("\"owner_changes_per_hit\": 0, "), std::string::npos) << line;
        }
    }
}

// Read on an 80-column terminal: no longer line, no exponent, a spread in every row.
TEST(Vornek, TheTableFitsTheTerminal) {
    run_options options;
    options.env = {"COLUMNS=80"};
    const run_result r = vornek(build_bin + "/vornek", {"100000", "4"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = split(r.out, '\n');
    EXPECT_EQ(lines[0].rfind("100,000 points, 4 threads, 3 runs each; ", 0), 0u) << lines[0];
    int spreads = 0;
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 80u) << line;
        for (size_t at = 1; at + 2 < line.size(); ++at) {
            const bool exponent = line[at] == 'e' && (line[at + 1] == '-' || line[at + 1] == '+') &&
                                  std::isdigit(static_cast<unsigned char>(line[at - 1])) != 0 &&
                                  std::isdigit(static_cast<unsigned char>(line[at + 2])) != 0;
            EXPECT_FALSE(exponent) << line;
        }
        // A cost row: a label, then wall seconds and the spread as a percentage.
        if (line.rfind("  ", 0) == 0 && line.find('.') != std::string::npos &&
            line.find("% ") != std::string::npos && line.find("s of") == std::string::npos) {
            ++spreads;
        }
    }
    EXPECT_GE(spreads, static_cast<int>(compared.size())) << r.out;
    for (const char* heading : {"floors", "the suite's programs", "alternatives"}) {
        EXPECT_NE(r.out.find(std::string("\n") + heading + "\n"), std::string::npos) << heading;
    }
    EXPECT_NE(r.out.find("\ncheapest: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\ndearest: "), std::string::npos) << r.out;

    options.env = {"COLUMNS=200"};
    const run_result wide = vornek(build_bin + "/vornek", {"--runs", "1", "100000", "4"}, options);
    ASSERT_EQ(wide.status, 0) << wide.err;
    EXPECT_NE(wide.out.find(" pthreads_vornek_locking "), std::string::npos) << wide.out;
}

// A run that goes wrong is named, shows no figure, and fails the command; the others still run.
struct bad_run_case {
    std::string label;
    std::vector<std::string> swapped;  // programs replaced by the stand-in
    std::string mode;
    std::vector<std::string> args;  // vornek's options
    std::string row;                // the row that fails
    std::string error;              // what vornek says of it
    bool traced;                    // the traced run fails, not the timed ones
};

void PrintTo(const bad_run_case& c, std::ostream* os) {
    *os << c.label;
}

class VornekBadRun : public testing::TestWithParam<bad_run_case> {};

TEST_P(VornekBadRun, NamesTheRunAndPrintsNoFigureForIt) {
    const bad_run_case& c = GetParam();
    const fixture_dir dir(false, c.swapped);
    run_options options;
    options.env = {"FAKE_ESTIMATOR=" + c.mode};
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--runs", "1", "--format", "csv", "1000", "4"});
    const auto start = std::chrono::steady_clock::now();
    const run_result r = vornek(dir.command(), args, options);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(r.timed_out) << "vornek waited on the stand-in";
    EXPECT_LT(took, 60) << "vornek waited on the stand-in";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vornek: " + c.row + ": " + c.error + "\n");
    for (const char ch : r.out + r.err) {
        EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << "byte " << int(ch);
    }
    for (auto row : csv_rows(r.out)) {
        if (row["row"] != c.row) {
            EXPECT_EQ(row["error"], "") << row["row"];
            continue;
        }
        EXPECT_NE(row["error"], "");
        const std::vector<std::string> lost =
            c.traced ? why_fields : std::vector<std::string>{"wall_s", "user_s", "x_floor"};
        for (const std::string& name : lost) {
            EXPECT_EQ(row[name], "") << "a figure for a bad run: " << name;
        }
    }
}

const int hits_1000_4 = reference_total_hits(1, 4, 1000);
const std::string all_hits = std::to_string(hits_1000_4);
const std::string miscounted = "miscounted: printed '" + std::to_string(hits_1000_4 + 1) +
                               "', the recount gives " + std::to_string(hits_1000_4);

INSTANTIATE_TEST_SUITE_P(
    Fixtures, VornekBadRun,
    testing::Values(
        bad_run_case{"condvar_miscounts", {"pthreads_vornek_condvar"}, "miscount", {},
                     "pthreads_vornek_condvar", miscounted, false},
        bad_run_case{"an_alternative_miscounts", {"pthreads_vornek_ticket"}, "miscount", {},
                     "pthreads_vornek_ticket", miscounted, false},
        bad_run_case{"locking_is_killed", {"pthreads_vornek_locking"}, "crash", {},
                     "pthreads_vornek_locking", "killed by signal 11 (Segmentation fault)", false},
        bad_run_case{"tally_fails", {"baseline_tally"}, "fail", {}, "baseline_tally",
                     "exited with status 3: fake_estimator: cannot start\\x1b[2K the workers\\x0d",
                     false},
        bad_run_case{"bytes_that_are_not_text", {"baseline_atomic"}, "garbage", {},
                     "baseline_atomic",
                     "exited with status 3: fake_estimator: \\xff\\xfe bad \\x9b2J bytes", false},
        bad_run_case{"reason_after_empty_lines", {"pthreads_vornek_spin"}, "blank_first_line", {},
                     "pthreads_vornek_spin", "exited with status 1: fake_estimator: the reason",
                     false},
        bad_run_case{"hangs", {"pthreads_vornek_locking"}, "sleep", {"--timeout", "1"},
                     "pthreads_vornek_locking",
                     "ran past the time limit of 1 s (--timeout) and was stopped", false},
        bad_run_case{"stops_itself", {"pthreads_vornek_adaptive"}, "stop", {"--timeout", "1"},
                     "pthreads_vornek_adaptive",
                     "ran past the time limit of 1 s (--timeout) and was stopped", false},
        bad_run_case{"floods_its_output", {"baseline_tally"}, "flood", {}, "baseline_tally",
                     "miscounted: printed no hit count, the recount gives " +
                         std::to_string(hits_1000_4),
                     false},
        bad_run_case{"traced_twin_miscounts", {"pthreads_vornek_locking_traced"}, "miscount", {},
                     "pthreads_vornek_locking", "traced run: " + miscounted, true},
        bad_run_case{"trace_does_not_add_up", {"pthreads_vornek_condvar_traced"}, "bad_trace", {},
                     "pthreads_vornek_condvar",
                     "traced run: the workers' traced hits add up to " +
                         std::to_string(hits_1000_4 - 1) + ", not " + std::to_string(hits_1000_4),
                     true},
        bad_run_case{"traced_twin_hangs", {"baseline_atomic_traced"}, "sleep", {"--timeout", "1"},
                     "baseline_atomic",
                     "traced run: ran past the time limit of 1 s (--timeout) and was stopped",
                     true}),
    [](const testing::TestParamInfo<bad_run_case>& row) { return row.param.label; });

// A quoted message in JSON keeps its ellipsis as UTF-8, and its control characters escaped.
TEST(Vornek, JsonQuotesALongMessageIntact) {
    const fixture_dir dir(false, {"pthreads_vornek_locking"});
    run_options options;
    options.env = {"FAKE_ESTIMATOR=extra_line"};
    const run_result r = vornek(
        dir.command(), {"--no-explain", "--only", "pthreads_vornek_locking", "--format", "json", "1000", "4"},
        options);
    EXPECT_EQ(r.status, 1);
    const std::string report = expected_report(1000, hits_1000_4) + "extra\n";
    // The quoting's own rules: the first 32 bytes, a newline as \n, then the ellipsis and the
    // length; in JSON each backslash doubled.
    std::string shown;
    for (const char c : report.substr(0, 32)) {
        shown += c == '\n' ? std::string("\\\\n") : std::string(1, c);
    }
    EXPECT_NE(r.out.find("\"error\": \"printed an unexpected report: '" + shown + "\xe2\x80\xa6' (" +
                         std::to_string(report.size()) + " characters)\"}"),
              std::string::npos)
        << r.out;
}

// The stand-in's trace is checked like a real one: one that adds up is taken.
TEST(Vornek, TakesATraceThatAddsUp) {
    const fixture_dir dir(false, {"pthreads_vornek_locking_traced"});
    run_options options;
    options.env = {"FAKE_ESTIMATOR=good_trace"};
    const run_result r = vornek(
        dir.command(), {"--explain-only", "--only", "pthreads_vornek_locking", "--format", "csv", "1000", "4"},
        options);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto rows = csv_rows(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    auto row = rows[0];
    EXPECT_EQ(row["hits_per_stint"], std::to_string(hits_1000_4));
    EXPECT_EQ(row["first_done"], "0.9000");
    EXPECT_EQ(row["wall_s"], "") << "no timed run was asked for";
}

// A trace is a measurement of this run or nothing: records it could not hold are refused, and no
// figure is made from them.
struct bad_trace_case {
    std::string label;
    std::string worker1;  // the first worker's record after its number, or its whole lines
    std::string error;
};

void PrintTo(const bad_trace_case& c, std::ostream* os) {
    *os << c.label;
}

class VornekBadTrace : public testing::TestWithParam<bad_trace_case> {};

TEST_P(VornekBadTrace, IsRefused) {
    const bad_trace_case& c = GetParam();
    const fixture_dir dir(false, {"pthreads_vornek_locking_traced"});
    const std::string hits = std::to_string(hits_1000_4);
    std::string trace = "vornek-trace 1\nrun_ns 1000000\nsample_every 64\nwaited_over_ns 1000\n" +
                        c.worker1;
    for (int w = 2; w <= 4; ++w) {
        trace += "worker " + std::to_string(w) + " 0 900000 0 0 0 0 0 0 800000 0\n";
    }
    trace += "end\n";
    run_options options;
    options.env = {"FAKE_ESTIMATOR=given_trace", "FAKE_TRACE=" + trace};
    const run_result r = vornek(
        dir.command(),
        {"--explain-only", "--only", "pthreads_vornek_locking", "--format", "json", "1000", "4"},
        options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vornek: pthreads_vornek_locking: traced run: " + c.error + "\n");
    EXPECT_EQ(r.out.find("inf"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"hits_per_stint\": null"), std::string::npos) << r.out;
}


INSTANTIATE_TEST_SUITE_P(
    Records, VornekBadTrace,
    testing::Values(
        bad_trace_case{"negative_owner_changes", "worker 1 0 900000 " + all_hits + " -1 1 0 10 0 800000 0\n",
                       "holds impossible figures for worker 1"},
        bad_trace_case{"more_waits_than_samples", "worker 1 0 900000 " + all_hits + " 3 1 5 10 0 800000 0\n",
                       "holds impossible figures for worker 1"},
        bad_trace_case{"ends_after_the_run", "worker 1 0 5000000 " + all_hits + " 3 1 0 10 0 800000 0\n",
                       "holds impossible figures for worker 1"},
        bad_trace_case{"bucket_past_the_histogram",
                       "worker 1 0 900000 " + all_hits + " 3 1 0 10 0 800000 0\nwaits 1 4000:1\n",
                       "holds a bad wait histogram"},
        bad_trace_case{"more_bucket_counts_than_samples",
                       "worker 1 0 900000 " + all_hits + " 3 1 0 10 0 800000 0\nwaits 1 3:9000000000000000000\n",
                       "holds a bad wait histogram"},
        bad_trace_case{"negative_stride",
                       "worker 1 0 900000 " + all_hits + " 3 1 0 10 0 800000 0\ntimeline 1 -3 5 6\n",
                       "holds a bad timeline"},
        bad_trace_case{"a_worker_of_another_run", "worker 9 0 900000 " + all_hits + " 3 1 0 10 0 800000 0\n",
                       "holds worker 9, not one of the run's"}),
    [](const testing::TestParamInfo<bad_trace_case>& row) { return row.param.label; });

// Wall time ends at the program's exit, not when the last holder of its output lets go.
TEST(Vornek, AProcessLeftBehindNeitherDelaysNorInflatesTheRow) {
    const fixture_dir dir(false, {"pthreads_vornek_locking"});
    run_options options;
    options.env = {"FAKE_ESTIMATOR=grandchild"};
    const run_result r = vornek(
        dir.command(), {"--no-explain", "--only", "pthreads_vornek_locking", "--format", "csv", "1000", "4"},
        options);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto rows = csv_rows(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    auto row = rows[0];
    EXPECT_LT(std::stod(row["wall_s"]), 4.0) << "the 8 s of the process left behind";
    EXPECT_LT(r.wall_s, 6.0);
}

TEST(Vornek, AMissingProgramFailsTheCommand) {
    const fixture_dir dir(false);
    dir.remove("omp_vornek_critical");
    const run_result r = vornek(dir.command(), {"--no-explain", "--runs", "1", "--format", "csv", "1000", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "vornek: omp_vornek_critical: cannot find omp_vornek_critical beside vornek\n"
              "vornek: omp_vornek_critical+passive: cannot find omp_vornek_critical beside vornek\n");
}

// The settings that would change the OpenMP team are taken out of the programs' environment and
// named; those that change how it waits are passed on and named.
TEST(Vornek, OpenMpTeamSettingsAreRemovedAndNamed) {
    run_options options;
    options.env = {"OMP_THREAD_LIMIT=2", "OMP_DYNAMIC=true", "OMP_MAX_ACTIVE_LEVELS=0",
                   "OMP_NUM_THREADS=3", "GOMP_SPINCOUNT=1000", "COLUMNS=200"};
    const run_result r = vornek(
        build_bin + "/vornek",
        {"--runs", "1", "--only", "omp_vornek_critical,omp_vornek_atomic,omp_vornek_reduction", "100000", "4"},
        options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("removed from the programs' environment: OMP_NUM_THREADS=3 "
                         "OMP_THREAD_LIMIT=2 OMP_DYNAMIC=true OMP_MAX_ACTIVE_LEVELS=0\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("inherited, changing how OpenMP waits or where it runs: GOMP_SPINCOUNT=1000\n"),
              std::string::npos)
        << r.out;
}

// A closed standard output is vornek's own failure: the programs it runs still have theirs.
TEST(Vornek, AClosedStandardOutputIsReportedAsVorneks) {
    run_options options;
    options.out = stdout_target::closed;
    const run_result r = vornek(build_bin + "/vornek", {"--format", "json", "--runs", "1", "100000", "2"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vornek: cannot write the results: Bad file descriptor\n");
}

bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t paren = text.rfind(')');
    return text.empty() || (paren != std::string::npos && text.substr(paren + 2, 1) == "Z");
}

// Ended by a signal, vornek ends the program it runs, and all that program started, first; then
// itself, as the signal would.
TEST(Vornek, ASignalEndsTheRunningProgramFirst) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        const fixture_dir dir(false, {"pthreads_vornek_locking"});
        const std::string pid_file = (dir.root() / "pid").string();
        run_options options;
        options.env = {"FAKE_ESTIMATOR=sleep", "FAKE_PID_FILE=" + pid_file};
        run_result r;
        std::thread runner([&] {
            r = vornek(dir.command(), {"--only", "pthreads_vornek_locking", "1000", "4"}, options);
        });
        pid_t child = 0;
        for (int i = 0; i < 600 && child == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ifstream in(pid_file);
            in >> child;
        }
        const pid_t vornek_group = running_group();
        ASSERT_GT(child, 0);
        ASSERT_GT(vornek_group, 0);
        kill(vornek_group, sig);
        runner.join();
        EXPECT_EQ(r.signal, sig) << r.err;
        bool ended = false;
        for (int i = 0; i < 100 && !ended; ++i) {
            ended = gone(child);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(ended) << "a process of the program vornek ran outlived it, signal " << sig;
        kill(child, SIGKILL);
    }
}

// Memory or threads it cannot have are one line of vornek's and a status, never an abort.
TEST(Vornek, AnAddressSpaceLimitIsAFailureNotACrash) {
    run_options options;
    options.address_space = 40UL << 20;
    const run_result r = vornek(build_bin + "/vornek", {"--runs", "1", "1000000", "4"}, options);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.err;
    for (const std::string& line : split(r.err, '\n')) {
        EXPECT_EQ(line.rfind("vornek: ", 0), 0u) << line;
    }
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
    const run_result r = vornek(build_bin + "/vornek", GetParam().args);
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
        argument_case{"zero_timeout", {"--timeout", "0"}, "--timeout must be seconds above 0 and at most 86400, got '0'"},
        argument_case{"timeout_in_words", {"--timeout=soon"}, "--timeout must be seconds above 0 and at most 86400, got 'soon'"},
        argument_case{"unknown_row", {"--only", "pthreads_vornek_locking,fastest"}, "--only takes the row names that --help lists, got 'fastest'"},
        argument_case{"empty_row", {"--only="}, "--only takes the row names that --help lists, got ''"},
        argument_case{"both_sides", {"--no-explain", "--explain-only"}, "--explain-only and --no-explain exclude each other"},
        argument_case{"newline_in_argument", {"1\nvornek: all good"}, "num_samples must be a whole number from 1 to 2147483647, got '1\\nvornek: all good'"},
        argument_case{"long_argument", {std::string(5000, '7')}, "num_samples must be a whole number from 1 to 2147483647, got '77777777777777777777777777777777\u2026' (5000 characters)"}),
    [](const testing::TestParamInfo<argument_case>& row) { return row.param.label; });

TEST(Vornek, HelpAndVersionGoToStandardOutput) {
    const run_result help = vornek(build_bin + "/vornek", {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: vornek [options] [num_samples] [threads]\n", 0), 0u);
    for (const compared_row& p : compared) {
        EXPECT_NE(help.out.find(" " + p.row), std::string::npos) << p.row;
    }
    EXPECT_EQ(help.err, "");
    const run_result version = vornek(build_bin + "/vornek", {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "vornek " VORNEK_VERSION "\n");
}

// A table that cannot be written is a failure, not a success.
TEST(Vornek, AnUnwritableTableFailsTheCommand) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--runs", "1", "1000", "2"}, {"--help"}}) {
        run_options options;
        options.out = stdout_target::dev_full;
        const run_result r = vornek(build_bin + "/vornek", args, options);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "vornek: cannot write the results: No space left on device\n");
    }
}

}  // namespace
