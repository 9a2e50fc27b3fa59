// The vornek command end to end: every row's hits, timed and traced, against the independent
// recount; no figure for a run that went wrong; no wait for ever on a child that hangs; clear
// refusals; tables that fit the terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sched.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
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
    bool exclusive;    // an exclusive section: its owner changes are traced
    bool timed_entry;  // a guard entered at every hit: its waits are traced
    bool condvar;      // sleepers on a condition variable: its futile wake-ups are counted
    bool in_turn;      // the counter goes to the next in line, running or not
};

namespace listed {
constexpr bool flat = false;
constexpr bool wakes = false;
constexpr bool spins = false;
constexpr bool in_turn = true;
}  // namespace listed

// Every row vornek shows, in its order: the rows of the build (vornek_rows.inc).
const std::vector<compared_row> compared = {
#define VORNEK_ROW(row, program, family, guard, group, first_worker, installed, setting,      \
                   owner_changes, waits, futile_wakeups, reached_by, crowd)                   \
    {row, program, first_worker, std::string(installed) != "bin", owner_changes != 0,        \
     waits != 0, futile_wakeups != 0, listed::crowd},
#include "vornek_rows.inc"
#undef VORNEK_ROW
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

// The rows of a timed run whose --only did not name the private tally, without it: it runs
// first, as the unit of their multiples of the floor.
std::vector<std::map<std::string, std::string>> rows_named(const std::string& out) {
    std::vector<std::map<std::string, std::string>> rows = csv_rows(out);
    if (rows.empty() || rows[0]["row"] != "baseline_tally") {
        ADD_FAILURE() << "no private tally first:\n" << out;
        return rows;
    }
    rows.erase(rows.begin());
    return rows;
}

// Whether some line of `out` matches the regular expression `pattern` whole.
bool any_line(const std::string& out, const std::string& pattern) {
    const std::regex re(pattern);
    for (const std::string& line : split(out, '\n')) {
        if (std::regex_match(line, re)) {
            return true;
        }
    }
    return false;
}

int recount(const compared_row& p, int threads, int samples) {
    return reference_total_hits(p.first_worker, threads, samples);
}

// A private copy of the command with the programs and their traced twins beside it (or laid out
// as installed), in which any of them can be swapped for the stand-in.
class fixture_dir {
public:
    // Each program named in `swapped` is the fake estimator; each in `replaced`, the file given.
    explicit fixture_dir(bool installed, const std::vector<std::string>& swapped = {},
                         const std::map<std::string, std::string>& replaced = {}) {
        char pattern[] = "/tmp/vornek_test_XXXXXX";
        root_ = mkdtemp(pattern);
        bin_ = installed ? root_ / "bin" : root_;
        libexec_ = installed ? root_ / "libexec" / "vornek" : root_;
        fs::create_directories(bin_);
        fs::create_directories(libexec_);
        // A copy, not a link: vornek looks for the programs beside the file it runs from.
        fs::copy_file(build_bin + "/vornek", bin_ / "vornek");
        for (const compared_row& p : compared) {
            std::vector<std::string> names = {p.binary, p.binary + "_traced"};
            if (p.timed_entry) {
                names.push_back(p.binary + "_path");
                names.push_back(p.binary + "_path_traced");
            }
            for (const std::string& name : names) {
                const fs::path dir = p.in_libexec || name != p.binary ? libexec_ : bin_;
                if (fs::exists(dir / name)) {
                    continue;
                }
                bool fake = false;
                for (const std::string& s : swapped) {
                    fake = fake || s == name;
                }
                const auto other = replaced.find(name);
                fs::create_symlink(fake                      ? fs::path(fake_estimator)
                                   : other != replaced.end() ? fs::path(other->second)
                                                             : fs::path(build_bin) / name,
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

// The CPUs this process may use: its affinity mask, which taskset narrows.
int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// The cap of the runs of every row. A ticket lock with more workers than free CPUs falls off its
// cliff (on 2 CPUs, 3 workers on 200003 points ran past 5 s); the cap keeps that to a few seconds
// a run on a small machine.
const char* const cap = "2";

// A lock that hands the counter on in turn (a ticket lock's row) may be over the cap wherever a
// waiter in line can lose its CPU: where its workers outnumber the free CPUs, and within them
// beside other work. With the whole suite on the same 4 CPUs, the MCS or the ticket lock on 2
// workers passed a cap of 2 s in 4 of 40 runs of vornek at 200003 points, in 2 of 40 at 100003
// (a row over the cap is a result, never a failure).
bool may_pass_the_cap(const compared_row& p, int threads) {
    return p.in_turn && (threads > 1 || usable_cpus() < 2 * threads);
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
        EXPECT_EQ(row["error"], "") << p.row;
        const bool timed_capped = may_pass_the_cap(p, threads) && row["status"] == "over_cap";
        const bool traced_capped =
            may_pass_the_cap(p, threads) && row["traced_status"] == "over_cap";
        EXPECT_EQ(row["status"], timed_capped ? "over_cap" : "exact") << p.row;
        EXPECT_EQ(row["traced_status"], traced_capped ? "over_cap" : "exact") << p.row;
        if (!timed_capped) {
            for (const char* name : {"wall_s", "wall_min_s", "wall_max_s", "user_s", "sys_s",
                                     "x_floor"}) {
                EXPECT_FALSE(row[name].empty()) << p.row << " " << name;
            }
        }
        if (traced_capped) {
            continue;
        }
        for (const std::string& name : why_fields) {
            EXPECT_FALSE(row[name].empty() && (name != "traced_wall_s" || !timed_capped))
                << p.row << " " << name;
        }
        EXPECT_EQ(row["owner_changes_per_hit"].empty(), !p.timed_entry) << p.row;
        EXPECT_EQ(row["futile_wakeups_per_hit"].empty(), !p.condvar) << p.row;
        EXPECT_EQ(row["wait_p99_ns"].empty(), !p.timed_entry) << p.row;
    }
    EXPECT_EQ(rows[0].at("x_floor"), "1.0000") << "the floor is its own unit";
}

TEST(Vornek, EveryRowTimedAndTracedHasTheRecountedHits) {
    const run_result r = vornek(build_bin + "/vornek", {"--runs=1", "--cap", cap, "--format", "csv", "200003", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_exact_csv(r.out, 200003, 3);
}

// Installed, the programs on PATH share vornek's bin/ and the rest live in libexec/vornek; a
// directory named like a program is not taken for it. The locks that hand on in turn get the
// contention tests' count of points on a few workers (points_for in programs.hpp), which halves
// how often they pass the cap beside other work (may_pass_the_cap).
TEST(Vornek, FindsTheProgramsInTheInstalledLayout) {
    const fixture_dir dir(true);
    fs::create_directory(dir.bin() / "baseline_tally");
    fs::create_directory(dir.bin() / "pthreads_vornek_ticket_traced");
    const int points = VORNEK_CROWD_SAMPLES + 3;  // odd: the workers' quotas leave a remainder
    const run_result r = vornek(dir.command(), {"--runs=2", "--cap", cap, "--format=csv",
                                                std::to_string(points), "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    expect_exact_csv(r.out, points, 2);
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
    const run_result r = vornek(build_bin + "/vornek", {"--cap", cap, "100000", "4"}, options);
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
    // Which guard to choose is said once, in the last line; a row that heads two rankings is
    // named once under both titles.
    EXPECT_FALSE(any_line(r.out, "cheapest of all guards.*")) << r.out;
    EXPECT_TRUE(any_line(r.out, "to choose, .*")) << r.out;
    EXPECT_TRUE(any_line(r.out, "cheapest .*of the suite's programs.*")) << r.out;
    EXPECT_TRUE(any_line(r.out, "dearest .*of the suite's programs.*")) << r.out;

    options.env = {"COLUMNS=200"};
    const run_result wide = vornek(build_bin + "/vornek", {"--runs", "1", "--cap", cap, "100000", "4"}, options);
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
                     true},
        bad_run_case{"traced_twin_writes_no_trace", {"pthreads_vornek_locking_traced"},
                     "no_trace", {}, "pthreads_vornek_locking", "traced run: wrote no trace",
                     true}),
    [](const testing::TestParamInfo<bad_run_case>& row) { return row.param.label; });

// The first 32 bytes of a quoted report as JSON holds them: a newline as \n, its backslash
// doubled.
std::string quoted_start(const std::string& report) {
    std::string shown;
    for (const char c : report.substr(0, 32)) {
        shown += c == '\n' ? std::string("\\\\n") : std::string(1, c);
    }
    return shown;
}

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
    // length.
    EXPECT_NE(r.out.find("\"error\": \"printed an unexpected report: '" + quoted_start(report) + "\xe2\x80\xa6' (" +
                         std::to_string(report.size()) + " characters)\"}"),
              std::string::npos)
        << r.out;
}

// Output past what the runner keeps is said to be that long, not the length kept.
TEST(Vornek, AnOverlongReportIsCalledSo) {
    const fixture_dir dir(false, {"pthreads_vornek_locking"});
    run_options options;
    options.env = {"FAKE_ESTIMATOR=report_flood"};
    const run_result r = vornek(
        dir.command(), {"--no-explain", "--only", "pthreads_vornek_locking", "--format", "json", "1000", "4"},
        options);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\"error\": \"printed an unexpected report: '" +
                         quoted_start(expected_report(1000, hits_1000_4)) +
                         "\xe2\x80\xa6' (over 1 MiB)\"}"),
              std::string::npos)
        << r.out;
}

// The stand-in's trace is checked like a real one: one that adds up is taken. All its waits lie
// in one bucket (960 to 1023 ns) whose middle, 992 ns, is above the longest of them, 970 ns: no
// percentile is longer than the longest wait.
TEST(Vornek, TakesATraceThatAddsUp) {
    const fixture_dir dir(false, {"pthreads_vornek_locking_traced"});
    run_options options;
    options.env = {"FAKE_ESTIMATOR=good_trace"};
    const run_result r = vornek(
        dir.command(), {"--explain-only", "--only", "pthreads_vornek_locking", "--format", "csv", "100000", "4"},
        options);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto rows = csv_rows(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    auto row = rows[0];
    long long entries = 0;  // one timed entry in 64 hits, the first included
    for (int w = 1; w <= 4; ++w) {
        entries += (reference_worker_hits(w, 25000) + 63) / 64;
    }
    EXPECT_EQ(row["hits_per_stint"], std::to_string(reference_total_hits(1, 4, 100000)));
    EXPECT_EQ(row["wait_samples"], std::to_string(entries));
    EXPECT_EQ(row["wait_p50_ns"], "970");
    EXPECT_EQ(row["wait_p99_ns"], "970");
    EXPECT_EQ(row["first_done"], "0.9000");
    EXPECT_EQ(row["wall_s"], "") << "no timed run was asked for";
}

// A worker's records, as a twin that ran right writes them for 1000 points on 4 workers: its own
// recount of hits, one timed entry in 64 (the first included), each waiting 3 ns, and a mark at
// each hit. A case changes what it shows wrong.
struct traced_worker {
    int id = 1;
    long long begin = 0, end = 900000, hits = 0, takes = 0, samples = 0, sampled_takes = 0;
    long long waited = 0, wait_max = 3, futile = 0, wakeups = 0, on_cpu = 800000, queued = 0;
    std::string waits;     // after "waits ID", or "none" for no such record
    std::string timeline;  // after "timeline ID"
};

traced_worker ran_right(int id, long long hits) {
    traced_worker w;
    w.id = id;
    w.hits = hits;
    w.samples = (hits + 63) / 64;
    w.wait_max = w.samples > 0 ? 3 : 0;
    w.waits = w.samples > 0 ? " 3:" + std::to_string(w.samples) : "";
    w.timeline = " 1";
    for (long long k = 1; k <= hits; ++k) {
        w.timeline += " " + std::to_string(1000 * k);
    }
    return w;
}

long long recount_1000_4(int id) {
    return reference_worker_hits(id, 250);
}

traced_worker ran_right(int id) {
    return ran_right(id, recount_1000_4(id));
}

// Worker `id` as it ran right, then changed.
traced_worker changed(int id, void (*change)(traced_worker*)) {
    traced_worker w = ran_right(id);
    change(&w);
    return w;
}

std::string records(const traced_worker& w) {
    std::string text = "worker " + std::to_string(w.id);
    for (const long long f : {w.begin, w.end, w.hits, w.takes, w.samples, w.sampled_takes,
                              w.waited, w.wait_max, w.futile, w.wakeups, w.on_cpu, w.queued}) {
        text += " " + std::to_string(f);
    }
    text += "\n";
    if (w.waits != "none") {
        text += "waits " + std::to_string(w.id) + w.waits + "\n";
    }
    return text + "timeline " + std::to_string(w.id) + w.timeline + "\n";
}

const std::string trace_header = "vornek-trace 1\nrun_ns 1000000\nsample_every 64\nwaited_over_ns 1000\n";
const std::string stopped_header =
    "vornek-trace 1\nrun_ns 1000000\nstopped 1\nsample_every 64\nwaited_over_ns 1000\n";

// The workers given, then those of 1 to 4 not given as they ran right (none of them when
// `others` is false), then `extra` lines.
std::string trace_of(const std::vector<traced_worker>& given, const std::string& header = trace_header,
                     const std::string& extra = "", bool others = true) {
    std::string text = header;
    std::vector<bool> listed(5, !others);
    for (const traced_worker& w : given) {
        text += records(w);
        listed[static_cast<size_t>(std::clamp(w.id, 0, 4))] = true;
    }
    for (int id = 1; id <= 4; ++id) {
        text += listed[static_cast<size_t>(id)] ? "" : records(ran_right(id));
    }
    return text + extra + "end\n";
}

const std::string h1 = std::to_string(recount_1000_4(1));
const std::string s1 = std::to_string((recount_1000_4(1) + 63) / 64);  // worker 1's timed entries

// A trace is a measurement of this run or nothing: records it could not hold are refused, and no
// figure is made from them.
struct bad_trace_case {
    std::string label;
    std::string trace;
    std::string error;
};

void PrintTo(const bad_trace_case& c, std::ostream* os) {
    *os << c.label;
}

class VornekBadTrace : public testing::TestWithParam<bad_trace_case> {};

TEST_P(VornekBadTrace, IsRefused) {
    const bad_trace_case& c = GetParam();
    const fixture_dir dir(false, {"pthreads_vornek_locking_traced"});
    run_options options;
    options.env = {"FAKE_ESTIMATOR=given_trace", "FAKE_TRACE=" + c.trace};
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
        bad_trace_case{"negative_owner_changes",
                       trace_of({changed(1, [](traced_worker* w) { w->takes = -1; })}),
                       "holds impossible figures for worker 1: -1 owner changes in " + h1 + " hits"},
        bad_trace_case{"more_waits_than_timed_entries",
                       trace_of({changed(1, [](traced_worker* w) { w->waited = w->samples + 1; })}),
                       "holds impossible figures for worker 1: " + std::to_string(std::stoi(s1) + 1) +
                           " waits in " + s1 + " timed entries"},
        bad_trace_case{"more_timed_entries_than_one_in_64",
                       trace_of({changed(1, [](traced_worker* w) {
                           w->waits = " 3:" + std::to_string(++w->samples);
                       })}),
                       "holds impossible figures for worker 1: " + std::to_string(std::stoi(s1) + 1) +
                           " timed entries in " + h1 + " hits"},
        bad_trace_case{"ends_after_the_run",
                       trace_of({changed(1, [](traced_worker* w) { w->end = 5000000; })}),
                       "holds impossible figures for worker 1: its share begins or ends outside the run"},
        bad_trace_case{"a_wait_longer_than_the_run",
                       trace_of({changed(1, [](traced_worker* w) { w->wait_max = 2000000; })}),
                       "holds impossible figures for worker 1: a longest wait of 2000000 ns in " + s1 +
                           " timed entries of a run of 1000000 ns"},
        // Summed over the workers, such figures overflowed a signed sum.
        bad_trace_case{"years_on_a_cpu",
                       trace_of({changed(1, [](traced_worker* w) { w->on_cpu = 4500000000000000000; })}),
                       "holds impossible figures for worker 1: 4500000000000000000 ns on a CPU and 0 "
                       "ns waiting for one in a share of 900000 ns"},
        bad_trace_case{"queued_far_longer_than_it_ran",
                       trace_of({changed(1, [](traced_worker* w) { w->queued = 2000000; })}),
                       "holds impossible figures for worker 1: 800000 ns on a CPU and 2000000 ns "
                       "waiting for one in a share of 900000 ns"},
        bad_trace_case{"bucket_past_the_histogram",
                       trace_of({changed(1, [](traced_worker* w) { w->waits = " 4000:1"; })}),
                       "holds a bad wait histogram"},
        bad_trace_case{"more_bucket_counts_than_samples",
                       trace_of({changed(1, [](traced_worker* w) { w->waits = " 3:9000000000000000000"; })}),
                       "holds a bad wait histogram"},
        // Read as it was, p50 and p99 were 859 s of a 1 ms run.
        bad_trace_case{"bucket_above_the_longest_wait",
                       trace_of({changed(1, [](traced_worker* w) {
                           w->wait_max = 5;
                           w->waits = " 300:" + std::to_string(w->samples);
                       })}),
                       "holds a wait histogram for worker 1 with waits of 824633720832 ns and more, "
                       "above its longest wait of 5 ns"},
        bad_trace_case{"histogram_short_of_the_timed_entries",
                       trace_of({changed(1, [](traced_worker* w) {
                           w->waits = " 3:" + std::to_string(w->samples - 1);
                       })}),
                       "holds a wait histogram for worker 1 of " + std::to_string(std::stoi(s1) - 1) +
                           " timed entries, not its " + s1},
        bad_trace_case{"no_waits_record",
                       trace_of({changed(1, [](traced_worker* w) { w->waits = "none"; })}),
                       "holds no waits record for worker 1"},
        bad_trace_case{"negative_stride",
                       trace_of({changed(1, [](traced_worker* w) { w->timeline = " -3 5 6"; })}),
                       "holds a bad timeline"},
        bad_trace_case{"stride_not_a_power_of_two",
                       trace_of({changed(1, [](traced_worker* w) { w->timeline = " 3"; })}),
                       "holds a bad timeline"},
        bad_trace_case{"a_mark_after_its_share",
                       trace_of({changed(1, [](traced_worker* w) {
                           w->timeline = w->timeline.substr(0, w->timeline.rfind(' ')) + " 950000";
                       })}),
                       "holds a timeline for worker 1 with a mark at 950000 ns, out of order or "
                       "outside its share (0 to 900000 ns)"},
        bad_trace_case{"marks_lost",
                       trace_of({changed(1, [](traced_worker* w) { w->timeline = " 1 1000 2000"; })}),
                       "holds a timeline for worker 1 of 2 marks of every 1 hit, where its " + h1 +
                           " hits make " + h1},
        bad_trace_case{"a_worker_of_another_run",
                       trace_of({changed(1, [](traced_worker* w) { w->id = 9; })}),
                       "holds worker 9, not one of the run's"},
        bad_trace_case{"a_second_worker_record", trace_of({}, trace_header, records(ran_right(1))),
                       "holds a second worker record for worker 1"},
        bad_trace_case{"a_second_waits_record", trace_of({}, trace_header, "waits 1 3:1\n"),
                       "holds a second waits record for worker 1"},
        bad_trace_case{"a_second_timeline", trace_of({}, trace_header, "timeline 1 1\n"),
                       "holds a second timeline record for worker 1"},
        // The same total, on the wrong workers.
        bad_trace_case{"one_workers_hits_on_another",
                       trace_of({ran_right(1, recount_1000_4(1) + recount_1000_4(2)), ran_right(2, 0)}),
                       "worker 1 traced " + std::to_string(recount_1000_4(1) + recount_1000_4(2)) +
                           " hits, its recount gives " + h1},
        bad_trace_case{"other_timed_entries",
                       trace_of({}, "vornek-trace 1\nrun_ns 1000000\nsample_every 32\nwaited_over_ns 1000\n"),
                       "times one entry in 32, not one in 64"},
        bad_trace_case{"other_waits",
                       trace_of({}, "vornek-trace 1\nrun_ns 1000000\nsample_every 64\nwaited_over_ns 10\n"),
                       "counts waits over 10 ns, not over 1000 ns"},
        bad_trace_case{"a_second_run_time",
                       trace_of({}, "vornek-trace 1\nrun_ns 1000000\nrun_ns 5000000\nsample_every 64\n"
                                    "waited_over_ns 1000\n"),
                       "holds a bad or repeated run_ns record"},
        bad_trace_case{"more_after_its_end", trace_of({}) + "waits 1 3:1\n",
                       "holds more after its end"},
        bad_trace_case{"no_waited_over_ns",
                       trace_of({}, "vornek-trace 1\nrun_ns 1000000\nsample_every 64\n"),
                       "holds no waited_over_ns record before its workers'"},
        bad_trace_case{"more_timed_owner_changes_than_timed_entries",
                       trace_of({changed(1, [](traced_worker* w) {
                           w->takes = w->sampled_takes = w->samples + 1;
                       })}),
                       "holds impossible figures for worker 1: " + std::to_string(std::stoi(s1) + 1) +
                           " owner changes in " + s1 + " timed entries, of " +
                           std::to_string(std::stoi(s1) + 1) + " in " + h1 + " hits"},
        bad_trace_case{"more_timed_owner_changes_than_owner_changes",
                       trace_of({changed(1, [](traced_worker* w) { w->sampled_takes = 1; })}),
                       "holds impossible figures for worker 1: 1 owner changes in " + s1 +
                           " timed entries, of 0 in " + h1 + " hits"},
        // Every hit an owner change, none of them at a timed entry: the untimed hits cannot hold them.
        bad_trace_case{"untimed_owner_changes_beyond_the_untimed_hits",
                       trace_of({changed(1, [](traced_worker* w) { w->takes = w->hits; })}),
                       "holds impossible figures for worker 1: 0 owner changes in " + s1 +
                           " timed entries, of " + h1 + " in " + h1 + " hits"},
        bad_trace_case{"fewer_wake_ups_than_futile_ones",
                       trace_of({changed(1, [](traced_worker* w) {
                           w->futile = 5;
                           w->wakeups = 4;
                       })}),
                       "holds impossible figures for worker 1: 4 wake-ups, 5 of them futile, in " + h1 +
                           " hits"},
        bad_trace_case{"more_useful_wake_ups_than_hits",
                       trace_of({changed(1, [](traced_worker* w) { w->wakeups = w->hits + 1; })}),
                       "holds impossible figures for worker 1: " + std::to_string(std::stoi(h1) + 1) +
                           " wake-ups, 0 of them futile, in " + h1 + " hits"},
        bad_trace_case{"a_worker_record_of_the_old_shape",
                       trace_header + "worker 1 0 900000 " + h1 + " 0 " + s1 + " 0 3 0 800000 0\n" +
                           "end\n",
                       "holds a bad worker record"},
        bad_trace_case{"stopped_after_more_than_its_recount",
                       trace_of({ran_right(1, recount_1000_4(1) + 1)}, stopped_header),
                       "worker 1 traced " + std::to_string(recount_1000_4(1) + 1) +
                           " hits before the stop, its recount gives " + h1}),
    [](const testing::TestParamInfo<bad_trace_case>& row) { return row.param.label; });

// The timed steps' owner changes against all steps': within the spread of a sample of all steps'
// share the wait figures stand, beyond it they are bent. Each of the 4 workers makes about 190
// hits, 3 of them timed: 12 timed steps in all. At half the hits changing owner the timed steps
// should hold 6 owner changes, with a spread of 3 * sqrt(12 * 0.5 * 0.5) + 0.5 = 5.70. Runs are
// tested together: 2 off in each of 9 runs is 18 off, beyond 3 * sqrt(9 * 3) + 0.5 = 16.1.
struct sampled_share_case {
    std::string label;
    int sampled_takes;  // of each worker's 3 timed steps
    std::string share;
    std::string bent;
    const char* runs = "1";
};

void PrintTo(const sampled_share_case& c, std::ostream* os) {
    *os << c.label;
}

class VornekSampledOwnerShare : public testing::TestWithParam<sampled_share_case> {};

TEST_P(VornekSampledOwnerShare, MarksTheWaitsBentBeyondTheSpread) {
    const sampled_share_case& c = GetParam();
    std::vector<traced_worker> workers;
    for (int id = 1; id <= 4; ++id) {
        traced_worker w = ran_right(id);
        ASSERT_GT(w.hits, 128) << "worker " << id;
        w.samples = 3;
        w.waits = " 3:3";
        w.takes = w.hits / 2 + w.hits % 2;
        w.sampled_takes = c.sampled_takes;
        workers.push_back(w);
    }
    long long hits = 0, takes = 0;
    for (const traced_worker& w : workers) {
        hits += w.hits;
        takes += w.takes;
    }
    ASSERT_NEAR(static_cast<double>(takes) / static_cast<double>(hits), 0.5, 0.01);
    const fixture_dir dir(false, {"pthreads_vornek_locking_traced"});
    run_options options;
    options.env = {"FAKE_ESTIMATOR=given_trace", "FAKE_TRACE=" + trace_of(workers)};
    const run_result r = vornek(
        dir.command(),
        {"--explain-only", "--runs", c.runs, "--only", "pthreads_vornek_locking", "--format",
         "csv", "1000", "4"},
        options);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = csv_rows(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    auto row = rows[0];
    EXPECT_EQ(row["sampled_owner_share"], c.share);
    EXPECT_EQ(row["waits_bent"], c.bent);
}

INSTANTIATE_TEST_SUITE_P(
    Shares, VornekSampledOwnerShare,
    testing::Values(sampled_share_case{"above_within_the_spread", 2, "0.666667", "0"},  // 2 off
                    sampled_share_case{"below_within_the_spread", 1, "0.333333", "0"},  // 2 off
                    sampled_share_case{"none_beyond_the_spread", 0, "0", "1"},  // 6 off
                    sampled_share_case{"all_beyond_the_spread", 3, "1", "1"},
                    sampled_share_case{"within_in_each_run_beyond_in_all", 2, "0.666667", "1",
                                       "9"}),
    [](const testing::TestParamInfo<sampled_share_case>& row) { return row.param.label; });

// The CPU wait is of the workers' lifetimes: 90 us runnable without a CPU in each worker's 900 us
// is 10 %, where of the 890 us that it wanted a CPU it is 10.11 %. Of 40 wake-ups a worker, 10
// futile: a quarter of the wake-ups.
TEST(Vornek, CpuWaitIsOfTheLifetimeAndFutileWakeUpsOfTheWakeUps) {
    std::vector<traced_worker> workers;
    long long hits = 0;
    for (int id = 1; id <= 4; ++id) {
        traced_worker w = ran_right(id);
        w.on_cpu = 800000;
        w.queued = 90000;
        w.futile = 10;
        w.wakeups = 40;
        hits += w.hits;
        workers.push_back(w);
    }
    const fixture_dir dir(false, {"pthreads_vornek_condvar_traced"});
    run_options options;
    options.env = {"FAKE_ESTIMATOR=given_trace", "FAKE_TRACE=" + trace_of(workers)};
    const run_result r = vornek(
        dir.command(),
        {"--explain-only", "--only", "pthreads_vornek_condvar", "--format", "csv", "1000", "4"},
        options);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = csv_rows(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    auto row = rows[0];
    EXPECT_EQ(row["cpu_wait_share"], "0.1000");
    EXPECT_EQ(row["queue_share_of_cpu_demand"], "0.1011");
    EXPECT_EQ(row["futile_wakeups_per_wakeup"], "0.25");
    EXPECT_NEAR(std::stod(row["futile_wakeups_per_hit"]), 40.0 / static_cast<double>(hits), 1e-6);
}

// The real twins: every new figure where it applies, and within its bounds.
TEST(Vornek, RealTwinsGiveTheSampledShareAndTheWakeUps) {
    const run_result r = vornek(build_bin + "/vornek",
                                {"--explain-only", "--cap", cap, "--only",
                                 "pthreads_vornek_spin,omp_vornek_critical,pthreads_vornek_condvar,"
                                 "omp_vornek_atomic",
                                 "--format", "csv", "200000", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = csv_rows(r.out);
    ASSERT_EQ(rows.size(), 4u) << r.out;
    for (auto row : rows) {
        const std::string name = row["row"];
        if (row["traced_status"] != "exact") {
            continue;  // stopped at the cap on a busy machine
        }
        const bool atomic = name == "omp_vornek_atomic";
        ASSERT_EQ(row["sampled_owner_share"].empty(), atomic) << name;
        ASSERT_EQ(row["waits_bent"].empty(), atomic) << name;
        if (!atomic) {
            const double share = std::stod(row["sampled_owner_share"]);
            EXPECT_TRUE(share >= 0 && share <= 1) << name << " " << share;
            EXPECT_TRUE(row["waits_bent"] == "0" || row["waits_bent"] == "1") << name;
        }
        // On one CPU the condition variable's waiters may never sleep: no wake-up, no share.
        if (name != "pthreads_vornek_condvar") {
            EXPECT_EQ(row["futile_wakeups_per_wakeup"], "") << name;
        } else if (!row["futile_wakeups_per_wakeup"].empty()) {
            const double futile = std::stod(row["futile_wakeups_per_wakeup"]);
            EXPECT_TRUE(futile >= 0 && futile <= 1) << futile;
        }
        // Of a guard that never sleeps the two are nearly the same: the scheduler's clock and the
        // run's differ by a little.
        for (const char* share : {"cpu_wait_share", "queue_share_of_cpu_demand"}) {
            const double v = std::stod(row[share]);
            EXPECT_TRUE(v >= 0 && v <= 1) << name << " " << share << " " << v;
        }
    }
}

// A trace of a run stopped before its end is taken as what it is: the figures of the hits done,
// fewer than the recount's, by the workers that had begun (here 3 of 4, each at half its share).
TEST(Vornek, TakesAStoppedTraceAsTheHitsDone) {
    long long done = 0;
    std::vector<traced_worker> begun;
    for (int id = 1; id <= 3; ++id) {
        begun.push_back(ran_right(id, recount_1000_4(id) / 2));
        done += begun.back().hits;
    }
    const fixture_dir dir(false, {"pthreads_vornek_locking_traced"});
    run_options options;
    options.env = {"FAKE_ESTIMATOR=given_trace",
                   "FAKE_TRACE=" + trace_of(begun, stopped_header, "", false)};
    const run_result r = vornek(
        dir.command(), {"--explain-only", "--only", "pthreads_vornek_locking", "--format", "csv", "1000", "4"},
        options);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto rows = csv_rows(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    auto row = rows[0];
    EXPECT_EQ(row["traced_hits_done"], std::to_string(done));
    EXPECT_EQ(row["hits_per_stint"], std::to_string(done)) << "no owner change in the hits done";
    EXPECT_EQ(row["full_concurrency_share"], "0.0000") << "a worker never began";
}

// The SIGUSR1 bit of a process's caught signals, from /proc.
bool catches_sigusr1(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            return ((std::stoull(line.substr(7), nullptr, 16) >> (SIGUSR1 - 1)) & 1) != 0;
        }
    }
    return false;
}

// Told to stop, a real traced twin writes what it measured by then and ends with status 0,
// before any report: each worker has done some of its hits and fewer than its recount. vornek
// takes that trace against the recount of a run long enough to hold it.
TEST(Vornek, AStoppedTwinWritesTheHitsItHasDone) {
    char pattern[] = "/tmp/vornek_stopped_XXXXXX";
    const int made = mkstemp(pattern);
    ASSERT_GE(made, 0);
    close(made);
    const std::string trace_file = pattern;
    run_options options;
    options.env = {"VORNEK_TRACE_FILE=" + trace_file};
    options.time_limit_s = 60;
    const int quota = 1000000000;  // of 2000000000 points on 2 workers: minutes of work
    run_result r;
    std::thread runner([&] {
        r = run_program(build_bin + "/pthreads_vornek_condvar_traced", {"2000000000", "2"}, options);
    });
    // Once the twin has begun its run it catches the signal; then it is given 300 ms of work.
    pid_t group = 0;
    bool caught = false;
    for (int i = 0; i < 2000 && !caught; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        group = group != 0 ? group : running_group();
        caught = group != 0 && catches_sigusr1(group);
    }
    if (caught) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(-group, SIGUSR1);
    } else if (group != 0) {
        kill(-group, SIGKILL);
    }
    runner.join();
    std::ifstream in(trace_file);
    const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(trace_file);
    ASSERT_TRUE(caught) << "the twin never caught SIGUSR1";
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "") << "a report of a stopped run";
    const std::vector<std::string> lines = split(trace, '\n');
    ASSERT_GE(lines.size(), 3u) << trace;
    EXPECT_EQ(lines[0], "vornek-trace 1");
    EXPECT_EQ(lines[1].rfind("run_ns ", 0), 0u) << lines[1];
    EXPECT_GE(std::stoll(lines[1].substr(7)), 300000000LL) << "stopped before 300 ms of run";
    EXPECT_EQ(lines[2], "stopped 1");
    EXPECT_EQ(lines.back(), "end");
    std::map<int, long long> hits;
    for (const std::string& line : lines) {
        std::istringstream fields(line);
        std::string kind;
        int id = 0;
        long long begin = 0, end = 0;
        if (fields >> kind >> id >> begin >> end && kind == "worker") {
            fields >> hits[id];
        }
    }
    ASSERT_EQ(hits.size(), 2u) << trace;
    int points = 0;  // enough points a worker for a recount above what each traced
    for (const auto& [id, traced] : hits) {
        EXPECT_TRUE(id == 1 || id == 2) << id;
        EXPECT_GT(traced, 0) << "worker " << id;
        // The hits of the first `first` points of a worker are at most all its hits: if they
        // are more than the traced ones, so is its recount.
        int first = static_cast<int>(std::min<long long>(quota, 2 * traced + 1000));
        while (reference_worker_hits(id, first) <= traced && first < quota) {
            first = static_cast<int>(std::min<long long>(quota, 2LL * first));
        }
        EXPECT_LT(traced, reference_worker_hits(id, first)) << "worker " << id;
        points = std::max(points, first);
    }
    // The same trace, read by vornek against the recount of `points` a worker.
    const fixture_dir dir(false, {"pthreads_vornek_condvar_traced"});
    run_options given;
    given.env = {"FAKE_ESTIMATOR=given_trace", "FAKE_TRACE=" + trace};
    const run_result v = vornek(dir.command(),
                                {"--explain-only", "--only", "pthreads_vornek_condvar", "--format",
                                 "csv", std::to_string(2 * points), "2"},
                                given);
    EXPECT_EQ(v.status, 0) << v.err;
    const auto rows = csv_rows(v.out);
    ASSERT_EQ(rows.size(), 1u) << v.out;
    auto row = rows[0];
    EXPECT_EQ(row["traced_hits_done"], std::to_string(hits[1] + hits[2])) << v.err;
}

// Wall time ends at the program's exit, not when the last holder of its output lets go.
TEST(Vornek, AProcessLeftBehindNeitherDelaysNorInflatesTheRow) {
    const fixture_dir dir(false, {"pthreads_vornek_locking"});
    run_options options;
    options.env = {"FAKE_ESTIMATOR=grandchild"};
    const run_result r = vornek(
        dir.command(), {"--no-explain", "--only", "pthreads_vornek_locking", "--format", "csv", "1000", "4"},
        options);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto rows = rows_named(r.out);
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
    EXPECT_NE(r.out.find("inherited, reaching the guards of the rows marked *: GOMP_SPINCOUNT=1000\n"),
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

// Ended by a signal, vornek ends the program it runs, and all that program started, first; says
// that the table was interrupted; then ends itself, as the signal would.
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
        // A table cut short says so after what it showed, whichever of the three ended it.
        EXPECT_GE(r.out.size(), 13u);
        EXPECT_EQ(r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 13)),
                  "\ninterrupted\n")
            << "signal " << sig << ":\n" << r.out;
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
    const run_result r = vornek(build_bin + "/vornek", {"--runs", "1", "--cap", cap, "1000000", "4"}, options);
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
        argument_case{"own_label_hiding_a_row", {"--guard", "examples/ttas_backoff.cpp=ticket"}, "--guard 'examples/ttas_backoff.cpp=ticket': the label 'ticket' is what --only takes for pthreads_vornek_ticket: give the file a label of its own (FILE=LABEL)"},
        argument_case{"both_sides", {"--no-explain", "--explain-only"}, "--explain-only and --no-explain exclude each other"},
        // An option only spelled whole: no prefix of one, no cluster of short ones.
        argument_case{"prefix_of_an_option", {"--ru", "5"}, "unknown option '--ru'"},
        argument_case{"prefix_of_a_flag", {"--explain"}, "unknown option '--explain'"},
        argument_case{"cluster_of_short_options", {"-hx"}, "unknown option '-hx'"},
        argument_case{"flag_given_a_value", {"--list=yes"}, "--list takes no value"},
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

// --list names the rows that a run without --only runs, in their order, with their programs,
// guards, groups and settings, in each format; --only narrows it to the rows it names (a run
// adds the private tally to them, as their unit).
TEST(Vornek, ListsTheRowsItRuns) {
    const run_result run =
        vornek(build_bin + "/vornek", {"--runs", "1", "--cap", cap, "--format", "csv", "1000", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
    const run_result csv = vornek(build_bin + "/vornek", {"--list", "--format", "csv"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    const auto ran = csv_rows(run.out);
    const auto listed = csv_rows(csv.out);
    ASSERT_EQ(listed.size(), ran.size()) << csv.out;
    std::vector<std::string> names;
    for (size_t i = 0; i < ran.size(); ++i) {
        auto a = ran[i];
        auto b = listed[i];
        names.push_back(a["row"]);
        for (const char* field : {"row", "program", "guard", "group", "setting"}) {
            EXPECT_EQ(b[field], a[field]) << field;
        }
        EXPECT_NE(b["path"], "") << a["row"];
        EXPECT_NE(b["traced_path"], "") << a["row"];
    }
    const run_result table = vornek(build_bin + "/vornek", {"--list"});
    const run_result json = vornek(build_bin + "/vornek", {"--list", "--format=json"});
    size_t in_table = 0, in_json = 0;
    for (const std::string& name : names) {
        in_table = table.out.find("\n  " + name + " ", in_table);
        in_json = json.out.find("{\"row\": \"" + name + "\"", in_json);
        EXPECT_NE(in_table, std::string::npos) << name << "\n" << table.out;
        EXPECT_NE(in_json, std::string::npos) << name << "\n" << json.out;
    }
    const run_result one = vornek(build_bin + "/vornek", {"--list", "--format=csv", "--only", "ticket"});
    ASSERT_EQ(csv_rows(one.out).size(), 1u) << one.out;
    EXPECT_EQ(csv_rows(one.out)[0]["row"], "pthreads_vornek_ticket");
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


// A guard past its cliff is stopped at the cap and shown as a result; a run that does nothing
// until then hangs, and fails the command.
struct cap_case {
    std::string label;
    std::string swapped;  // the program replaced by the stand-in
    std::string mode;
    int status;           // vornek's
    std::string timed;    // the row's status and traced_status
    std::string traced;
    std::string said;     // on standard error, or in the summary when the status is 0
};

void PrintTo(const cap_case& c, std::ostream* os) {
    *os << c.label;
}

class VornekCap : public testing::TestWithParam<cap_case> {};

TEST_P(VornekCap, StopsTheRunAtTheCapAndTellsACliffFromAHang) {
    const cap_case& c = GetParam();
    const fixture_dir dir(false, {c.swapped});
    run_options options;
    options.env = {"FAKE_ESTIMATOR=" + c.mode};
    const auto start = std::chrono::steady_clock::now();
    const run_result r = vornek(dir.command(),
                                {"--cap", "1", "--runs", "2", "--only",
                                 "pthreads_vornek_locking,pthreads_vornek_ticket", "--format",
                                 "json", "1000", "4"},
                                options);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, c.status) << r.err;
    // One stopped run tells the row: the second is not made.
    EXPECT_LT(took, 6) << r.out;
    const size_t at = r.out.find("{\"row\": \"pthreads_vornek_ticket\"");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(line.find("\"status\": \"" + c.timed + "\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"traced_status\": \"" + c.traced + "\""), std::string::npos) << line;
    EXPECT_EQ(line.find("\"wall_s\": null") != std::string::npos, c.timed != "exact") << line;
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.said), std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find("{\"row\": \"pthreads_vornek_locking\", "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, VornekCap,
    testing::Values(
        cap_case{"busy_timed_run_is_over_the_cap", "pthreads_vornek_ticket", "busy", 0, "over_cap",
                 "exact", "over the cap: ticket lock, its timed run stopped at 1.00 s"},
        cap_case{"busy_traced_run_is_over_the_cap", "pthreads_vornek_ticket_traced",
                 "stopped_trace", 0, "exact", "over_cap",
                 "over the cap: ticket lock, its traced run stopped"},
        cap_case{"idle_run_hangs", "pthreads_vornek_ticket", "slow", 1, "failed", "exact",
                 "vornek: pthreads_vornek_ticket: did nothing for its cap of 1.0 s"},
        // Timer wake-ups are no work: a poller that sleeps 2 ms at a time, or a loop at 1 % of a
        // CPU, switches hundreds of times a second and does nothing.
        cap_case{"idle_poller_hangs", "pthreads_vornek_ticket", "poll", 1, "failed", "exact",
                 "vornek: pthreads_vornek_ticket: did nothing for its cap of 1.0 s"},
        cap_case{"one_percent_loop_hangs", "pthreads_vornek_ticket", "duty", 1, "failed", "exact",
                 "vornek: pthreads_vornek_ticket: did nothing for its cap of 1.0 s"},
        // The CPU time of the processes a program starts is no sign of a guard at work: a shell
        // forking `sleep` in a loop, and a program whose own threads wait on busy children.
        cap_case{"forked_sleeps_are_no_work", "pthreads_vornek_ticket", "sleep_loop", 1, "failed",
                 "exact", "vornek: pthreads_vornek_ticket: did nothing for its cap of 1.0 s"},
        cap_case{"busy_children_are_no_work", "pthreads_vornek_ticket", "busy_children", 1,
                 "failed", "exact",
                 "vornek: pthreads_vornek_ticket: did nothing for its cap of 1.0 s"},
        // What a run printed before the cap is checked as a report: a wrong one is a failure, and
        // so is a right one followed by a run that does not end.
        cap_case{"report_then_spin_fails", "pthreads_vornek_ticket", "report_spin", 1, "failed",
                 "exact",
                 "vornek: pthreads_vornek_ticket: printed its report, then ran on to its cap of "
                 "1.0 s and was stopped\n"},
        cap_case{"flood_then_spin_fails", "pthreads_vornek_ticket", "flood_spin", 1, "failed",
                 "exact",
                 "vornek: pthreads_vornek_ticket: miscounted: printed no hit count, the recount "
                 "gives " + all_hits + "\n"},
        // A traced run stopped at the cap is a result only by the trace it writes.
        cap_case{"traced_run_stopped_without_a_trace_fails", "pthreads_vornek_ticket_traced",
                 "busy", 1, "exact", "failed",
                 "vornek: pthreads_vornek_ticket: traced run: stopped at its cap of 1.0 s: wrote "
                 "no trace\n"},
        cap_case{"trace_cut_off_in_its_grace_fails", "pthreads_vornek_ticket_traced", "cut_trace",
                 1, "exact", "failed",
                 "vornek: pthreads_vornek_ticket: traced run: stopped at its cap of 1.0 s, and "
                 "killed when its 1.1 s to write its trace ran out: a trace cut off\n"}),
    [](const testing::TestParamInfo<cap_case>& row) { return row.param.label; });

// The busy stand-in over the cap keeps the timed figures of the row "exact" only where it ran:
// the row's wall time is unknown, and the command still succeeds.
TEST(Vornek, ACliffIsNamedInTheTableAndTheSummary) {
    const fixture_dir dir(false, {"pthreads_vornek_ticket"});
    run_options options;
    options.env = {"FAKE_ESTIMATOR=busy", "COLUMNS=200"};
    const run_result r = vornek(dir.command(),
                                {"--cap", "1", "--no-explain", "--runs", "2", "--only",
                                 "baseline_tally,pthreads_vornek_locking,pthreads_vornek_ticket",
                                 "100000", "4"},
                                options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(any_line(r.out, "  ticket lock +pthreads_vornek_ticket +[0-9,]+ +>1\\.00 +cap +>[0-9.]+ +[0-9.]+ .*"))
        << r.out;
    EXPECT_NE(r.out.find("\ndearest of all guards: ticket lock, over the cap of 1.00 s"),
              std::string::npos)
        << r.out;
}

// A vornek stopped from the terminal stops the program it runs; a run that a pause went into is
// thrown away and made again. Without the unit costs, the pause falls in the run.
TEST(Vornek, APauseIsInNoReportedTime) {
    const fixture_dir dir(false, {"pthreads_vornek_locking"});
    run_options options;
    options.env = {"FAKE_ESTIMATOR=slow", "FAKE_SECONDS=1"};
    run_result r;
    std::thread runner([&] {
        r = vornek(dir.command(),
                   {"--no-calibrate", "--no-explain", "--runs", "1", "--only",
                    "pthreads_vornek_locking", "--format", "csv", "1000", "4"},
                   options);
    });
    pid_t group = 0;
    for (int i = 0; i < 200 && group == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        group = running_group();
    }
    ASSERT_GT(group, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    kill(group, SIGTSTP);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(group, SIGCONT);
    runner.join();
    EXPECT_EQ(r.status, 0) << r.err;
    const auto rows = rows_named(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    const double wall = std::stod(rows[0].at("wall_s"));
    EXPECT_GT(wall, 0.9);
    EXPECT_LT(wall, 1.4) << "the pause is in the time";
}

// The process id the stand-in wrote to `file`, waited for up to 30 s; 0 if none came.
pid_t pid_from(const std::string& file) {
    pid_t pid = 0;
    for (int i = 0; i < 3000 && pid == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(file);
        in >> pid;
    }
    return pid;
}

// A program stopped from outside while vornek runs it (SIGSTOP from another process, then
// SIGCONT), vornek running on: the run's time would hold the pause, so it is made again, and
// vornek says so.
TEST(Vornek, AProgramStoppedFromOutsideIsRunAgain) {
    const fixture_dir dir(false, {"pthreads_vornek_locking"});
    const std::string pid_file = (dir.root() / "pid").string();
    run_options options;
    options.env = {"FAKE_ESTIMATOR=slow", "FAKE_SECONDS=1", "FAKE_PID_FILE=" + pid_file};
    run_result r;
    std::thread runner([&] {
        r = vornek(dir.command(),
                   {"--no-calibrate", "--no-explain", "--runs", "1", "--only",
                    "pthreads_vornek_locking", "--format", "csv", "1000", "4"},
                   options);
    });
    const pid_t program = pid_from(pid_file);
    if (program > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(program, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        kill(program, SIGCONT);
    }
    runner.join();
    ASSERT_GT(program, 0) << "the program never ran";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(any_line(r.err, "vornek: pthreads_vornek_locking: pthreads_vornek_locking was "
                                "stopped from outside for [12]\\.[0-9] s and went on: its time "
                                "holds the pause, so it is made again"))
        << r.err;
    const auto rows = rows_named(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    const double wall = std::stod(rows[0].at("wall_s"));
    EXPECT_GT(wall, 0.9);
    EXPECT_LT(wall, 1.4) << "the pause is in the time";
}

// Stops vornek from the terminal for `seconds`, then continues it.
void pause_vornek(pid_t vornek_pid, double seconds) {
    kill(vornek_pid, SIGTSTP);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    kill(vornek_pid, SIGCONT);
}

// The measurement steps before the rows are redone after a pause, as the rows' runs are: a path
// twin held past its time limit (5 s) by a pause is run again, and has its figure.
TEST(Vornek, APauseDuringAPathTwinRedoesIt) {
    const fixture_dir dir(false, {"pthreads_vornek_locking_path"});
    const std::string pid_file = (dir.root() / "pid").string();
    run_options options;
    options.env = {"FAKE_ESTIMATOR=path_slow", "FAKE_SECONDS=0.3", "FAKE_PID_FILE=" + pid_file};
    run_result r;
    std::thread runner([&] {
        r = vornek(dir.command(),
                   {"--no-explain", "--runs", "1", "--only", "pthreads_vornek_locking", "--format",
                    "json", "1000", "4"},
                   options);
    });
    const pid_t twin = pid_from(pid_file);
    const pid_t vornek_pid = running_group();
    if (twin > 0 && vornek_pid > 0) {
        pause_vornek(vornek_pid, 5.2);
    }
    runner.join();
    ASSERT_GT(twin, 0) << "the path twin never ran";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"path\": {\"pthreads_vornek_locking\": {\"median\": 7.00, "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("path.pthreads_vornek_locking: the path twin"), std::string::npos)
        << r.out;
}

// The number of threads of a process, from /proc.
int threads_of(pid_t pid) {
    int count = 0;
    std::error_code ignored;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored);
         it != fs::directory_iterator(); it.increment(ignored)) {
        ++count;
    }
    return count;
}

// Paused while it measures the unit costs (on threads of its own, the first vornek starts),
// vornek measures them again: the wake on one CPU, which a pause would make time out, is not
// lost, and their time holds no pause. (A busy machine can lose a pair's handoff on its own.)
TEST(Vornek, APauseDuringTheUnitCostsRedoesThem) {
    run_result r;
    std::thread runner([&] {
        r = vornek(build_bin + "/vornek", {"--no-explain", "--runs", "1", "--only",
                                           "baseline_tally", "--format", "json", "1000", "1"});
    });
    pid_t vornek_pid = 0;
    bool measuring = false;
    for (int i = 0; i < 20000 && !measuring; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        vornek_pid = vornek_pid != 0 ? vornek_pid : running_group();
        measuring = vornek_pid != 0 && threads_of(vornek_pid) > 1;
    }
    if (measuring) {
        pause_vornek(vornek_pid, 3);
    }
    runner.join();
    ASSERT_TRUE(measuring) << "vornek never started measuring";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("\"wake_same_ns\": null"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"wake_same_ns\": "), std::string::npos) << r.out;
    const size_t at = r.out.find("\"unit_costs_s\": ");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_LT(std::stod(r.out.substr(at + 16)), 3) << "the pause is in the unit costs' time";
}

// Whatever a program started ends with it, a process in a session of its own included.
TEST(Vornek, NoProcessOfAProgramOutlivesIt) {
    const fixture_dir dir(false, {"pthreads_vornek_locking"});
    const std::string pid_file = (dir.root() / "pid").string();
    run_options options;
    options.env = {"FAKE_ESTIMATOR=setsid", "FAKE_PID_FILE=" + pid_file};
    const run_result r = vornek(dir.command(),
                                {"--no-calibrate", "--no-explain", "--runs", "1", "--only",
                                 "pthreads_vornek_locking", "--format", "csv", "1000", "4"},
                                options);
    EXPECT_EQ(r.status, 0) << r.err;
    pid_t left = 0;
    std::ifstream(pid_file) >> left;
    ASSERT_GT(left, 0) << "the stand-in left no process";
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
        ended = gone(left);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(ended) << "the stand-in's sleep 40 outlived vornek";
    kill(left, SIGKILL);
}

// A traced run stopped at the cap has a grace to write its trace that grows with its workers:
// 400 workers' records, at 4 ms each, are written whole.
TEST(Vornek, AStoppedTwinHasTimeToWriteEveryWorker) {
    const fixture_dir dir(false, {"pthreads_vornek_ticket_traced"});
    run_options options;
    options.env = {"FAKE_ESTIMATOR=stopped_trace", "FAKE_SECONDS=0.004"};
    const run_result r = vornek(dir.command(),
                                {"--no-calibrate", "--explain-only", "--cap", "1", "--only",
                                 "pthreads_vornek_ticket", "--format", "csv", "1000", "400"},
                                options);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto rows = csv_rows(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    auto row = rows[0];
    long long done = 0;
    for (int w = 1; w <= 400; ++w) {
        done += reference_worker_hits(w, 1000 / 400) / 2;
    }
    EXPECT_EQ(row["traced_status"], "over_cap") << r.err;
    EXPECT_EQ(row["traced_hits_done"], std::to_string(done)) << r.err;
}

// Once its timed run has gone over the cap, a row's traced run is stopped as soon as its why
// figures have what they need, and vornek says so.
TEST(Vornek, ARowOverTheCapIsTracedOnlyAsLongAsItsWhyFiguresNeed) {
    const fixture_dir dir(false, {"pthreads_vornek_ticket", "pthreads_vornek_ticket_traced"});
    run_options options;
    options.env = {"FAKE_ESTIMATOR=stopped_trace", "COLUMNS=200"};
    // The timed run, the stand-in that never reports, spins to the cap: FAKE_ESTIMATOR does
    // not tell the two apart, so the timed one is the busy loop of stopped_trace.
    const auto start = std::chrono::steady_clock::now();
    const run_result r = vornek(dir.command(),
                                {"--no-calibrate", "--cap", "5", "--runs", "1", "--only",
                                 "pthreads_vornek_ticket", "1000", "4"},
                                options);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(took, 9) << "the traced run went on to the cap";
    EXPECT_TRUE(any_line(r.out, "  ticket lock +pthreads_vornek_ticket +[0-9,]+ +>5\\.00 +cap .*")) << r.out;
    EXPECT_NE(r.out.find("its timed run stopped at 5.00 s; its traced run stopped at 2.00 s, as "
                         "long as the why figures need"),
              std::string::npos)
        << r.out;
}

// Every inherited setting that can change a guard is named, and the rows whose guard it reaches
// are marked, in the table and in the CSV.
struct setting_case {
    std::string label;
    std::string setting;
    std::vector<std::string> reached;  // the rows marked
};

void PrintTo(const setting_case& c, std::ostream* os) {
    *os << c.label;
}

class VornekInherited : public testing::TestWithParam<setting_case> {};

TEST_P(VornekInherited, IsNamedWithTheRowsItReaches) {
    const setting_case& c = GetParam();
    run_options options;
    options.env = {c.setting, "COLUMNS=200"};
    const run_result csv = vornek(build_bin + "/vornek",
                                  {"--no-explain", "--runs", "1", "--format", "csv", "1000", "2"},
                                  options);
    ASSERT_EQ(csv.status, 0) << csv.err;
    for (auto row : csv_rows(csv.out)) {
        EXPECT_EQ(row["inherited"], c.setting);
        bool marked = false;
        for (const std::string& name : c.reached) {
            marked = marked || name == row["row"];
        }
        EXPECT_EQ(row["reached_by"], marked ? c.setting : "") << row["row"];
    }
    const run_result table = vornek(build_bin + "/vornek", {"--no-explain", "--runs", "1", "1000", "2"}, options);
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find(c.setting), std::string::npos) << table.out;
    for (const std::string& name : c.reached) {
        EXPECT_TRUE(any_line(table.out, "\\* .* " + std::regex_replace(name, std::regex("\\+"), "\\+") + " .*"))
            << name << "\n" << table.out;
    }
}

const std::vector<std::string> glibc_locks = {"pthreads_vornek_locking", "pthreads_vornek_condvar",
                                              "pthreads_vornek_spin", "pthreads_vornek_adaptive"};
const std::vector<std::string> openmp_rows = {"omp_vornek_critical", "omp_vornek_critical+passive",
                                              "omp_vornek_atomic", "omp_vornek_reduction"};

INSTANTIATE_TEST_SUITE_P(
    Settings, VornekInherited,
    testing::Values(
        setting_case{"c_library_tunables", "GLIBC_TUNABLES=glibc.pthread.mutex_spin_count=0", glibc_locks},
        setting_case{"openmp_wait_policy", "OMP_WAIT_POLICY=passive", openmp_rows},
        // The loader replaces a library's function: the guards the C library or the OpenMP
        // runtime makes, not those made of the program's own atomics.
        setting_case{"preload", "LD_PRELOAD=", [] {
                         std::vector<std::string> reached = glibc_locks;
                         reached.insert(reached.end(), openmp_rows.begin(), openmp_rows.end());
                         return reached;
                     }()},
        setting_case{"allocator", "MALLOC_ARENA_MAX=1", {}}),
    [](const testing::TestParamInfo<setting_case>& row) { return row.param.label; });

// The floor is timed until its spread is small, and no longer than its bound: a tally whose runs
// keep alternating between two lengths never settles.
TEST(Vornek, TheFloorIsTimedUntilItHoldsStill) {
    const fixture_dir dir(false, {"baseline_tally"});
    const std::string step_file = (dir.root() / "step").string();
    struct floor_case {
        std::vector<std::string> env;
        int fewest, most;  // runs
    };
    // Steady runs of a third of a second settle before the bound, even where a busy machine
    // starts them some milliseconds late.
    for (const floor_case& c :
         {floor_case{{"FAKE_ESTIMATOR=slow", "FAKE_SECONDS=0.3"}, 11, 40},
          floor_case{{"FAKE_ESTIMATOR=slow", "FAKE_SECONDS=0.01", "FAKE_STEP_FILE=" + step_file},
                     41, 41}}) {
        run_options options;
        options.env = c.env;
        const run_result r = vornek(dir.command(), {"--no-explain", "--runs", "3", "--only",
                                                    "baseline_tally", "--format", "csv", "1000", "2"},
                                    options);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto rows = csv_rows(r.out);
        ASSERT_EQ(rows.size(), 1u) << r.out;
        const int runs = std::stoi(rows[0].at("runs"));
        EXPECT_GE(runs, c.fewest) << c.env.back();
        EXPECT_LE(runs, c.most) << c.env.back();
    }
}

// A row that failed is named in the summary, never passed over for the next one; rows whose
// runs overlap are named together, however many; one run per row establishes no order.
TEST(Vornek, TheSummaryNamesFailuresAndEveryOverlap) {
    const fixture_dir dir(false, {"pthreads_vornek_locking", "pthreads_vornek_condvar",
                                  "pthreads_vornek_spin"});
    const std::string step_file = (dir.root() / "step").string();
    run_options options;
    // The three stand-ins take 0.2 s and 0.4 s in turn, so that each one's runs overlap both
    // others'.
    options.env = {"FAKE_ESTIMATOR=slow", "FAKE_SECONDS=0.2", "FAKE_STEP_FILE=" + step_file,
                   "COLUMNS=200"};
    const run_result r = vornek(
        dir.command(),
        {"--no-explain", "--runs", "2", "--only",
         "pthreads_vornek_locking,pthreads_vornek_condvar,pthreads_vornek_spin", "1000", "4"},
        options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(any_line(r.out, "warning: the runs of [^,]+ \\([^)]+\\), [^,]+ \\([^)]+\\) and "
                                "[^,]+ \\([^)]+\\) overlap: their order may flip"))
        << r.out;
    EXPECT_NE(r.out.find("(its runs overlap those of "), std::string::npos) << r.out;

    options.env = {"FAKE_ESTIMATOR=crash", "COLUMNS=200"};
    const run_result failed = vornek(
        dir.command(),
        {"--no-explain", "--runs", "1", "--only",
         "baseline_tally,pthreads_vornek_condvar,omp_vornek_reduction", "1000", "4"},
        options);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.out.find("\nfailed: mutex + condvar + flag: killed by signal 11"),
              std::string::npos)
        << failed.out;
    EXPECT_EQ(failed.out.find("dearest of the suite's programs"), std::string::npos)
        << "a failed row passed over for the next: " << failed.out;
    EXPECT_NE(failed.out.find("\nwith one run per row the order of the rows is not established"),
              std::string::npos)
        << failed.out;
}


// No figure without the sample behind it: percentiles and shares from too few timed steps, the
// kernel's share of too little CPU time, owner changes with one worker or a handful of hits,
// and switch counts too few to be more than a bound.
struct sample_case {
    std::string label;
    std::vector<std::string> args;
    std::vector<std::string> absent;  // regular expressions no line may match
};

void PrintTo(const sample_case& c, std::ostream* os) {
    *os << c.label;
}

class VornekSamples : public testing::TestWithParam<sample_case> {};

TEST_P(VornekSamples, NoFigureWithoutItsSample) {
    run_options options;
    options.env = {"COLUMNS=200"};
    const run_result r = vornek(build_bin + "/vornek", GetParam().args, options);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& pattern : GetParam().absent) {
        EXPECT_FALSE(any_line(r.out, ".*" + pattern + ".*")) << pattern << "\n" << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, VornekSamples,
    testing::Values(
        sample_case{"a_hundred_points",
                    {"--runs", "1", "--format", "json", "100", "4"},
                    {"\"wait_p50_ns\": [0-9]", "\"wait_p99_ns\": [0-9]", "\"waited_share\": [0-9]",
                     "changed owner", "~0"}},
        sample_case{"a_hundred_points_as_a_table", {"--runs", "1", "100", "4"},
                    // The cost table's cpu s and sys: program, hits, wall s, spread, x floor.
                    {"~0", "[0-9]ns", "changed owner",
                     " [a-z_+]+ +[0-9,]+ +[0-9]+\\.[0-9]+ +[^ ]+ +[^ ]+ +0\\.0[0-4] +[0-9]+% "}},
        sample_case{"one_thread", {"--runs", "1", "1000000", "1"}, {"changed owner", "never"}},
        sample_case{"one_point", {"--runs", "2", "1", "4"}, {"changed owner", "never"}}),
    [](const testing::TestParamInfo<sample_case>& row) { return row.param.label; });


// Other work on the CPUs vornek may use is measured, before the rows and during them, and a
// busy machine is named: here a thread of the test's own spins on one of vornek's two CPUs.
TEST(Vornek, NamesOtherWorkOnItsCpus) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
        if (CPU_ISSET(static_cast<unsigned>(cpu), &allowed)) {
            cpus.push_back(cpu);
        }
    }
    std::atomic<bool> done{false};
    std::thread hog([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(static_cast<unsigned>(cpus[0]), &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        while (!done.load(std::memory_order_relaxed)) {
        }
    });
    std::string list = std::to_string(cpus[0]);
    for (size_t i = 1; i < cpus.size(); ++i) {
        list += "," + std::to_string(cpus[i]);
    }
    const run_result r = vornek("/usr/bin/taskset",
                                {"-c", list, build_bin + "/vornek", "--no-explain", "--runs", "2",
                                 "--only", "baseline_tally", "--format", "json", "20000000", "2"});
    done = true;
    hog.join();
    ASSERT_EQ(r.status, 0) << r.err;
    auto share = [&](const char* field) {
        const size_t at = r.out.find(field);
        return at == std::string::npos ? -1.0 : std::stod(r.out.substr(at + std::strlen(field)));
    };
    // Before the rows one spinning thread has one of the CPUs to itself: half of two, all of
    // one, give or take a few clock ticks, and more where others' work shares these CPUs too.
    // During them it shares its CPU with the program.
    const double expected = 1.0 / static_cast<double>(cpus.size());
    EXPECT_GT(share("\"other_busy_before\": "), expected * 0.6) << r.out;
    EXPECT_LE(share("\"other_busy_before\": "), 1.0) << r.out;
    EXPECT_GT(share("\"other_busy_during\": "), expected * 0.2) << r.out;
    EXPECT_LE(share("\"other_busy_during\": "), 1.0) << r.out;
    EXPECT_NE(r.out.find(std::string("\"warning: other work kept ") +
                         (cpus.size() == 1 ? "this CPU " : "these CPUs ")),
              std::string::npos)
        << r.out;
}


// The why figures come from as many traced runs as timed ones, each as a median and a range; runs
// that fall into two groups far apart are called so, not summed up by a median between them.
TEST(Vornek, WhyFiguresHaveTheirRangeAndTwoGroupsAreCalledSo) {
    const fixture_dir dir(false, {"pthreads_vornek_locking_traced"});
    const std::string step_file = (dir.root() / "step").string();
    run_options options;
    options.env = {"FAKE_ESTIMATOR=two_kinds_trace", "FAKE_STEP_FILE=" + step_file};
    const run_result r = vornek(dir.command(), {"--runs", "3", "--only", "pthreads_vornek_locking",
                                                "--format", "csv", "100000", "4"},
                                options);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = rows_named(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    auto row = rows[0];
    EXPECT_EQ(row["traced_runs"], "3");
    // Runs at 1 %, 50 %, 1 %: the median is one of them, the range both.
    EXPECT_NEAR(std::stod(row["owner_changes_per_hit_min"]), 0.01, 0.001) << r.out;
    EXPECT_NEAR(std::stod(row["owner_changes_per_hit_max"]), 0.5, 0.001) << r.out;
    // Named among the figures in two groups, which on a busy machine may hold others too.
    EXPECT_NE(row["bimodal"].find("owner_changes_per_hit"), std::string::npos) << r.out;
    for (const char* name : {"wait_p50_ns", "first_done", "cpu_wait_share"}) {
        EXPECT_FALSE(row[std::string(name) + "_min"].empty()) << name;
        EXPECT_FALSE(row[std::string(name) + "_max"].empty()) << name;
    }

    options.env.push_back("COLUMNS=200");
    fs::remove(step_file);
    const run_result table = vornek(
        dir.command(), {"--runs", "3", "--only", "pthreads_vornek_locking", "100000", "4"}, options);
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_TRUE(any_line(table.out, "  one mutex +1%\\|50% .*")) << table.out;
    EXPECT_NE(table.out.find("its runs fell into two groups: the counter changed owner at 1 in "
                             "2.0 hits in some and 1 in 100 in others"),
              std::string::npos)
        << table.out;
}


// --only takes what a reader types: a word of the label or the name that names one row alone.
TEST(Vornek, OnlyTakesAWordThatNamesOneRow) {
    const run_result r = vornek(build_bin + "/vornek", {"--only", "ticket,passive,spinlock", "--no-explain",
                                                        "--runs", "1", "--format", "csv", "100", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    for (auto row : csv_rows(r.out)) {
        names.push_back(row["row"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"baseline_tally", "omp_vornek_critical+passive",
                                               "pthreads_vornek_spin", "pthreads_vornek_ticket"}));
}

// One row alone still has its multiple of the floor and its third table: the private tally runs
// with it, and the header says so; the summary ends with which to choose. On one thread, so that
// the queue lock finishes on any machine.
TEST(Vornek, OneRowRunsWithTheFloorAndEndsWithTheAnswer) {
    run_options options;
    options.env = {"COLUMNS=200"};
    const run_result r = vornek(build_bin + "/vornek", {"--only", "Ticket", "100000", "1"}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nthe private tally runs as well, though --only did not name it"),
              std::string::npos)
        << r.out;
    // The cost row: program, hits, wall s, spread, x floor.
    EXPECT_TRUE(any_line(r.out, "  ticket lock +pthreads_vornek_ticket +[0-9,]+ +[0-9.]+ +[^ ]+ +[0-9.]+ .*"))
        << r.out;
    // A row in each of the three tables, none of them empty.
    size_t rows = 0;
    for (const std::string& line : split(r.out, '\n')) {
        rows += line.rfind("  ticket lock ", 0) == 0 ? 1u : 0u;
    }
    EXPECT_GE(rows, 3u) << r.out;
    // Each take's interval against its prediction, which prices the drawing at the tally's time.
    EXPECT_EQ(r.out.find("the private tally did not run"), std::string::npos) << r.out;
    EXPECT_TRUE(any_line(r.out, "  ticket lock +[0-9.]+[num]?s +[0-9.]+ .*")) << r.out;
    const std::string answer = "\n\nto choose, on " +
                               (usable_cpus() == 1 ? std::string("this CPU")
                                                   : "these " + std::to_string(usable_cpus()) + " CPUs") +
                               " with 1 thread: ";
    const size_t at = r.out.rfind(answer);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\n\n", at + 2), std::string::npos) << "not the last: " << r.out.substr(at);
}

// A cap shorter than the floor's run: the cap as given, a warning, nothing ranked, no cliff,
// one line for all the rows stopped alike.
TEST(Vornek, ACapBelowTheFloorIsWarnedOfAndRanksNothing) {
    run_options options;
    options.env = {"COLUMNS=200"};
    const run_result r = vornek(build_bin + "/vornek",
                                {"--cap", "1e-3", "--only", "tally,baseline_atomic,locking",
                                 "20000000", "4"},
                                options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(any_line(r.out, "  private tally +baseline_tally +[0-9,]+ +>0\\.001 +cap .*")) << r.out;
    EXPECT_NE(r.out.find("\nwarning: the cap of 0.001 s is shorter than the private tally's run"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nover the cap: private tally / one atomic add / one mutex, their timed and "
                         "traced runs stopped at 0.001 s.\n"),
              std::string::npos)
        << r.out;
    for (const char* never : {"<0.01 s", "><0.01", "dearest", "cheapest", "cliff is a result"}) {
        EXPECT_EQ(r.out.find(never), std::string::npos) << never << "\n" << r.out;
    }
}

// ---- The machine's unit costs -----------------------------------------------------------------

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

namespace {

// ---- Where the time goes -----------------------------------------------------------------------

// A number after "NAME": in a JSON line, or nullopt where it is null or absent.
bool json_number(const std::string& line, const std::string& name, double* value) {
    const std::string key = "\"" + name + "\": ";
    const size_t at = line.find(key);
    if (at == std::string::npos || line.compare(at + key.size(), 4, "null") == 0) {
        return false;
    }
    *value = std::strtod(line.c_str() + at + key.size(), nullptr);
    return true;
}

class VornekLedger : public testing::TestWithParam<int> {};

// Every row whose workers share a counter at every hit has its timeline: the takes of each kind
// add up to the hits less the first, exactly, and the kinds' shares with the hold's add up to the
// counter's span; on one thread every take is the same worker again. Every row's workers' parts,
// each measured on its own, add up to their shares within 5 %.
TEST_P(VornekLedger, EveryRowHasItsTimelineAndItsWorkersAddUp) {
    const int threads = GetParam();
    const run_result r = vornek(build_bin + "/vornek",
                                {"--format", "json", "--runs", "1", "--cap", cap, "300000",
                                 std::to_string(threads)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"unit_costs\": {"), std::string::npos) << r.out;
    for (const compared_row& p : compared) {
        const size_t at = r.out.find("{\"row\": \"" + p.row + "\", ");
        ASSERT_NE(at, std::string::npos) << p.row;
        const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        if (line.find("\"status\": \"over_cap\"") != std::string::npos ||
            line.find("\"traced_status\": \"over_cap\"") != std::string::npos) {
            EXPECT_TRUE(may_pass_the_cap(p, threads)) << line;
            continue;
        }
        double v = 0;
        ASSERT_TRUE(json_number(line, "worker_ledger_balance", &v)) << line;
        EXPECT_LE(v, 0.05) << p.row;
        EXPECT_EQ(json_number(line, "timeline_again", &v), p.timed_entry) << line;
        if (!p.timed_entry) {
            continue;
        }
        double again = 0, handoff = 0, woken = 0, hits = 0;
        ASSERT_TRUE(json_number(line, "hits", &hits)) << line;
        ASSERT_TRUE(json_number(line, "timeline_again", &again)) << line;
        ASSERT_TRUE(json_number(line, "timeline_handoff", &handoff)) << line;
        ASSERT_TRUE(json_number(line, "timeline_woken", &woken)) << line;
        EXPECT_EQ(again + handoff + woken, hits - 1) << line;
        if (threads == 1) {
            EXPECT_EQ(again, hits - 1) << p.row << ": a handoff on one thread";
        }
        double sum = 0;
        for (const char* share : {"timeline_again_share", "timeline_handoff_share",
                                  "timeline_woken_share", "timeline_held_share"}) {
            ASSERT_TRUE(json_number(line, share, &v)) << p.row << " has no " << share << ": "
                                                      << line;
            sum += v;
        }
        EXPECT_NEAR(sum, 1, 1e-3) << line;
        double estimate = 0;
        ASSERT_TRUE(json_number(line, "timeline_span_estimate", &estimate)) << line;
        EXPECT_GT(estimate, 0) << line;
        ASSERT_TRUE(json_number(line, "account_again_ratio", &v)) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, VornekLedger, testing::Values(1, 4));

// A twin that tells every wait as twice as long as it was is caught: its workers' parts no
// longer add up to their shares (or its wait alone outlasts a share), and the row fails with how
// far off they were.
TEST(VornekLedger, ATwinThatMisreportsAWaitFailsItsRow) {
    const fixture_dir dir(false, {}, {{"pthreads_vornek_locking_traced", VORNEK_MISREPORTING_TWIN}});
    const run_result r = vornek(dir.command(), {"--explain-only", "--only", "pthreads_vornek_locking",
                                                "--format", "csv", "200000", "2"});
    EXPECT_EQ(r.status, 1) << r.err;
    // Its waits told twice add up past its share, or one part alone is longer than the share.
    EXPECT_TRUE((r.err.find("whose parts add up to") != std::string::npos &&
                 r.err.find("beyond the 5 % they must come within") != std::string::npos) ||
                r.err.find("a ledger part of") != std::string::npos)
        << r.err;
    const auto rows = csv_rows(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    EXPECT_EQ(rows[0].at("traced_status"), "failed");
    EXPECT_EQ(rows[0].at("timeline_again_share"), "");
}

// A twin that writes its takes of the counter out of order is caught: the row fails, and no
// timeline is made of it.
TEST(VornekLedger, ATwinThatMisordersItsTakesFailsItsRow) {
    const fixture_dir dir(false, {}, {{"pthreads_vornek_locking_traced", VORNEK_MISORDERING_TWIN}});
    const run_result r = vornek(dir.command(), {"--explain-only", "--only", "pthreads_vornek_locking",
                                                "--format", "csv", "200000", "2"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("out of order"), std::string::npos) << r.err;
    const auto rows = csv_rows(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    EXPECT_EQ(rows[0].at("traced_status"), "failed");
    EXPECT_EQ(rows[0].at("timeline_again_share"), "");
}

}  // namespace
