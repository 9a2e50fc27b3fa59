// The run room end to end: every row's hits, timed and traced, against the independent recount;
// the programs found where the build and the package put them; no figure for a run that went
// wrong; a process left behind, a missing program, the settings that reach a guard, the floor
// timed until it holds still, and other work on the CPUs named.
#include "tests/vornek/e2e.hpp"

namespace {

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

}  // namespace
