// The show room end to end: the JSON's why fields, tables that fit the terminal, --list, an
// output that cannot be written, the summary's failures, overlaps and answer, and no figure
// without its sample.
#include "tests/vornek/e2e.hpp"

namespace {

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

    // On a wide terminal a row is named by its program too: one row shows it.
    options.env = {"COLUMNS=200"};
    const run_result wide = vornek(build_bin + "/vornek", {"--runs", "1", "--cap", cap, "--only",
                                                           "pthreads_vornek_locking", "100000", "4"},
                                   options);
    ASSERT_EQ(wide.status, 0) << wide.err;
    EXPECT_NE(wide.out.find(" pthreads_vornek_locking "), std::string::npos) << wide.out;
}

// A closed standard output is vornek's own failure: the programs it runs still have theirs.
TEST(Vornek, AClosedStandardOutputIsReportedAsVorneks) {
    run_options options;
    options.out = stdout_target::closed;
    const run_result r = vornek(build_bin + "/vornek", {"--format", "json", "--runs", "1", "100000", "2"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vornek: cannot write the results: Bad file descriptor\n");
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
    // On CPUs that other work keeps busy, a preemption between two of the sample's takes can fail
    // the timeline's check; the row then says so in place of its figures, and only then.
    EXPECT_EQ(r.out.find("the private tally did not run"), std::string::npos) << r.out;
    const bool busy = r.out.find("\nwarning: other work kept ") != std::string::npos;
    EXPECT_TRUE(any_line(r.out, "  ticket lock +[0-9.]+[num]?s +[0-9.]+ .*") ||
                (busy && any_line(r.out, "  ticket lock +- its timeline failed the check: .*")))
        << r.out;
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

}  // namespace
