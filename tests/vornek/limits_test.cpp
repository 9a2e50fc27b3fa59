// A run's bounds end to end: the cap and the cliff beyond it, vornek paused or signalled, a
// program's processes, a stopped twin's time to write, and an address-space limit: never a wait
// for ever, a crash, an orphan, or a pause inside a figure.
#include "tests/vornek/e2e.hpp"

namespace {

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

// Memory or threads it cannot have are one line of vornek's and a status, never an abort. The
// limit is below what a program of four workers needs on any machine (at 40 MB, two CPUs ran
// every row and fifteen none), so that the run always meets it.
TEST(Vornek, AnAddressSpaceLimitIsAFailureNotACrash) {
    run_options options;
    options.address_space = 16UL << 20;
    const run_result r = vornek(build_bin + "/vornek", {"--runs", "1", "--cap", cap, "1000000", "4"}, options);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<std::string> lines = split(r.err, '\n');
    EXPECT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("vornek: ", 0), 0u) << line;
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

}  // namespace
