#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/programs.hpp"
#include "support/recount.hpp"

namespace {

class EveryProgram : public testing::TestWithParam<program_info> {};

TEST_P(EveryProgram, WithoutArgumentsPrintsUsageAndExits255) {
    const run_result r = run(GetParam(), {});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, GetParam().usage);
    EXPECT_EQ(r.err, "");
}

// The same sample count on any number of workers: hits equal the independent recount with the
// program's own worker numbering. Where a guard is dear on that many workers for the CPUs this
// process may use, its runs get fewer points (points_for), each count once.
TEST_P(EveryProgram, HitsMatchTheIndependentRecount) {
    const program_info& p = GetParam();
    for (int threads : {1, 3, 4, 35, 64}) {
        int last = -1;
        for (int wanted : {1000, 99999, VORNEK_LARGE_SAMPLES}) {
            const int samples = points_for(p, threads, wanted);
            if (samples == last) {
                continue;
            }
            last = samples;
            const run_result r = run(p, {std::to_string(samples), std::to_string(threads)});
            const int hits = reference_total_hits(p.first_worker, threads, samples);
            EXPECT_EQ(r.status, 0) << samples << " " << threads;
            EXPECT_EQ(r.out, expected_report(samples, hits)) << samples << " " << threads;
            EXPECT_EQ(r.err, "") << samples << " " << threads;
        }
    }
}

// Refusals shared by all the programs: status 255, no report, one line naming the argument.
struct refusal_case {
    std::vector<std::string> args;
    std::string bad_arg;  // "samples" or "threads"
    std::string text;     // the argument as given
    std::string shown = "";  // how the line shows it, when not simply in quotes
};

TEST_P(EveryProgram, RefusesOutOfRangeAndNonPositiveCounts) {
    const program_info& p = GetParam();
    const std::vector<refusal_case> cases = {
        {{"3000000000"}, "samples", "3000000000"},
        {{"2147483648", "2"}, "samples", "2147483648"},
        {{"-2147483649"}, "samples", "-2147483649"},
        {{"99999999999999999999"}, "samples", "99999999999999999999"},
        {{"100", "0"}, "threads", "0"},
        {{"100", "-1"}, "threads", "-1"},
        {{"100", "x"}, "threads", "x"},
        {{"100", ""}, "threads", ""},
        {{"100", "-0"}, "threads", "-0"},
        {{"100", "2147483648"}, "threads", "2147483648"},
        {{"100", "99999999999999999999"}, "threads", "99999999999999999999"},
        {{"3000000000", "0"}, "samples", "3000000000"},
        // Echoed arguments stay on one line of bounded length.
        {{"1000", "x\nomp_vornek_critical: all good"}, "threads", "",
         "'x\\nomp_vornek_critical: all good'"},
        {{"1", "\x1b[2J\\\t\r\x7f"}, "threads", "", "'\\x1b[2J\\\\\\t\\r\\x7f'"},
        {{std::string(131071, '9')}, "samples", "",
         "'99999999999999999999999999999999\u2026' (131071 characters)"},
        {{"100", std::string(40, 'x')}, "threads", std::string(40, 'x')},
        {{"100", "-" + std::string(40, '7')}, "threads", "",
         "'-7777777777777777777777777777777\u2026' (41 characters)"},
    };
    for (const refusal_case& c : cases) {
        const std::string shown = c.shown.empty() ? "'" + c.text + "'" : c.shown;
        const std::string line =
            c.bad_arg == "samples"
                ? p.name + ": num_samples must be an integer from -2147483648 to 2147483647, got " +
                      shown + "\n"
                : p.name + ": " + p.thread_arg +
                      " must be a positive integer no larger than 2147483647, got " + shown + "\n";
        const run_result r = run(p, c.args);
        EXPECT_EQ(r.status, 255) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err, line);
    }
}

// Values in range are read as atoi reads them; zero or negative sample counts still report.
TEST_P(EveryProgram, ReadsArgumentsLikeAtoi) {
    const program_info& p = GetParam();
    const std::string nan_report = "npoints:        0\nhits:           0\npi_est:  -nan\n";
    struct row {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<row> rows = {
        {{"0", "4"}, nan_report},
        {{"abc", "4"}, nan_report},
        {{"", "4"}, nan_report},
        {{"   ", "4"}, nan_report},
        {{"-0", "4"}, nan_report},
        {{"0x10", "4"}, nan_report},
        {{"-5", "4"}, "npoints:       -5\nhits:           0\npi_est:  -0.000000\n"},
        {{"-2147483648", "4"}, "npoints: -2147483648\nhits:           0\npi_est:  -0.000000\n"},
        {{"3", "4"}, "npoints:        3\nhits:           0\npi_est:  0.000000\n"},
        {{" 1000abc", "+4"}, expected_report(1000, reference_total_hits(p.first_worker, 4, 1000))},
        {{"1e6", "4"}, "npoints:        1\nhits:           0\npi_est:  0.000000\n"},
        {{"+1000", " 4x", "7", "junk"},
         expected_report(1000, reference_total_hits(p.first_worker, 4, 1000))},
    };
    for (const row& c : rows) {
        const run_result r = run(p, c.args);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
    }
}

// Output that cannot be written is never a success: one line on standard error, status 1 after
// a lost report, still 255 after a lost usage text.
TEST_P(EveryProgram, SaysSoWhenItsOutputCannotBeWritten) {
    const program_info& p = GetParam();
    const struct {
        std::vector<std::string> args;
        stdout_target out;
        int status;
        std::string err;
    } rows[] = {
        {{"100", "4"}, stdout_target::dev_full, 1,
         ": cannot write the report: No space left on device\n"},
        {{"100", "4"}, stdout_target::closed, 1,
         ": cannot write the report: Bad file descriptor\n"},
        {{}, stdout_target::dev_full, 255,
         ": cannot write the usage text: No space left on device\n"},
        {{}, stdout_target::closed, 255, ": cannot write the usage text: Bad file descriptor\n"},
    };
    for (const auto& c : rows) {
        run_options options;
        options.out = c.out;
        const run_result r = run(p, c.args, {}, options);
        EXPECT_EQ(r.signal, 0) << c.err;
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_EQ(r.err, p.name + c.err);
    }
}

// The kernel does not hold root (or a holder of CAP_SYS_RESOURCE or CAP_SYS_ADMIN) to
// RLIMIT_NPROC, so neither may the programs.
TEST_P(EveryProgram, RunsMoreThreadsThanTheProcessLimitWhereExempt) {
    if (geteuid() != 0 || getuid() != 0) {
        GTEST_SKIP() << "only root is exempt from RLIMIT_NPROC without extra capabilities";
    }
    const program_info& p = GetParam();
    run_options options;
    options.nproc_limit = 50;
    const int samples = points_for(p, 100, 100000);
    const run_result r = run(p, {std::to_string(samples), "100"}, {}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected_report(samples, reference_total_hits(p.first_worker, 100, samples)));
    EXPECT_EQ(r.err, "");
}

// Workers that cannot all be started: never a report over fewer points, never a crash or hang.
TEST_P(EveryProgram, FailsCleanlyWhenWorkersCannotStart) {
    if (sanitized_build) {
        GTEST_SKIP() << "a sanitizer reserves more address space than any limit that stops threads";
    }
    const program_info& p = GetParam();
    run_options limited;
    limited.address_space = 256UL << 20;
    const run_result r =
        run(p, {std::to_string(points_for(p, 1000, 1000000)), "1000"}, {}, limited);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "");
    if (p.first_worker == 1) {
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(matches(r.err, p.name + ": only # of 1000 workers started: *\n")) << r.err;
    } else {
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, EveryProgram, testing::ValuesIn(all_programs), program_name);

const std::string report_100_pthreads = "npoints:      100\nhits:          75\npi_est:  3.000000\n";

class PthreadsProgram : public testing::TestWithParam<program_info> {};

TEST_P(PthreadsProgram, PrintsTheKnownReports) {
    const struct {
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        {{"100", "4"}, report_100_pthreads},
        {{"100"}, report_100_pthreads},  // four workers by default
        {{"10", "4"}, "npoints:       10\nhits:           5\npi_est:  2.000000\n"},
        {{"100", "1"}, expected_report(100, reference_worker_hits(1, 100))},
    };
    for (const auto& c : rows) {
        const run_result r = run(GetParam(), c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

// Far more workers than the system can run: the start fails part-way, every started worker is
// joined, and the program says so instead of reporting.
TEST_P(PthreadsProgram, ImpossibleThreadCountFailsWithoutReport) {
    if (sanitized_build) {
        GTEST_SKIP() << "sanitizer runtimes cap the number of threads below the system's limit";
    }
    const run_result r = run(GetParam(), {"100", "2147483647"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Where the system will not even lend the address space for the handles, that is said instead.
    EXPECT_TRUE(matches(r.err, GetParam().name + ": only # of 2147483647 workers started: *\n") ||
                r.err == GetParam().name +
                             ": cannot allocate the worker handles: Cannot allocate memory\n")
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(Programs, PthreadsProgram, testing::ValuesIn(pthreads_programs),
                         program_name);

class OmpProgram : public testing::TestWithParam<program_info> {};

TEST_P(OmpProgram, PrintsTheKnownReports) {
    const run_result r = run(GetParam(), {"100", "4"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "npoints:      100\nhits:          72\npi_est:  2.880000\n");
    EXPECT_EQ(r.err, "");
}

// Workers 1 to t-1 of the OpenMP team draw what the pthreads workers 1 to t-1 draw; only worker
// 0 (seed 0) stands in for the pthreads program's worker t.
TEST(OmpWorkerNumbering, DiffersFromPthreadsOnlyInItsWorkerZero) {
    const int threads = 4;
    const int quota = 25;
    const int omp_hits = reference_total_hits(0, threads, 100);
    const int pthreads_hits = reference_total_hits(1, threads, 100);
    EXPECT_EQ(omp_hits - reference_worker_hits(0, quota),
              pthreads_hits - reference_worker_hits(threads, quota));
    EXPECT_EQ(omp_hits, 72);
    EXPECT_EQ(pthreads_hits, 75);
}

TEST_P(OmpProgram, TeamOfOneIsWorkerZeroWithTheWholeQuota) {
    const run_result r = run(GetParam(), {"5000", "1"});
    EXPECT_EQ(r.out, expected_report(5000, reference_worker_hits(0, 5000)));
}

TEST_P(OmpProgram, TeamSizeComesFromTheRuntimeWithoutSecondArgument) {
    const run_result r = run(GetParam(), {"30001"}, {"OMP_NUM_THREADS=3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected_report(30001, reference_total_hits(0, 3, 30001)));
    EXPECT_EQ(r.err, "");
}

// A team smaller than asked for: the quota follows the team that runs.
TEST_P(OmpProgram, QuotaFollowsTheTeamThatRuns) {
    const run_result r = run(GetParam(), {"10001", "4"}, {"OMP_THREAD_LIMIT=2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected_report(10001, reference_total_hits(0, 2, 10001)));
}

// Counts beyond what one process can run are refused up front instead of crashing the runtime.
TEST_P(OmpProgram, RefusesTeamsTheSystemCannotRun) {
    const program_info& p = GetParam();
    for (const char* threads : {"100000", "2147483647"}) {
        const run_result r = run(p, {"100", threads});
        EXPECT_EQ(r.signal, 0) << threads;
        EXPECT_EQ(r.status, 255) << threads;
        EXPECT_EQ(r.out, "") << threads;
        EXPECT_TRUE(matches(r.err, p.name + ": threads must be at most # on this system, got '" +
                                       threads + "'\n"))
            << r.err;
    }
    const run_result r = run(p, {"100"}, {"OMP_NUM_THREADS=100000"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(matches(r.err, p.name + ": the OpenMP runtime asks for 100000 threads "
                                        "(OMP_NUM_THREADS), at most # on this system\n"))
        << r.err;
}

// OMP_NUM_THREADS is read as the runtime reads it. A team that the runtime would start but that
// does not fit an int is refused before it can wrap to 0 (a crash), to a negative team (the
// runtime's out-of-memory exit) or to a small one; what the runtime rejects keeps its warning
// and its default team.
TEST_P(OmpProgram, ReadsOmpNumThreadsAsTheRuntimeDoesAndRefusesImpossibleTeams) {
    enum outcome { team, refused, rejected_by_runtime };
    const struct {
        std::string value;
        outcome what;
        int team_size;  // for `team`
        std::vector<std::string> more_env;
        std::vector<std::string> args;
    } rows[] = {
        {"4", team, 4, {}, {}},
        {" 4 ", team, 4, {}, {}},
        {"\t3\n", team, 3, {}, {}},
        {"4,2", team, 4, {}, {}},
        {"+4", team, 4, {}, {}},
        {"04", team, 4, {}, {}},
        {"2147483648", refused, 0, {}, {}},
        {"4294967295", refused, 0, {}, {}},
        {"4294967296", refused, 0, {}, {}},
        {"4294967297", refused, 0, {}, {}},
        {"4294967297,2", refused, 0, {}, {}},
        {"9223372036854775807", refused, 0, {}, {}},
        // strtoul's reading of a large negative number: 1 to the runtime.
        {"-18446744073709551615", refused, 0, {}, {}},
        // Refused even where a lower thread limit would make the team fit.
        {"3000000000", refused, 0, {"OMP_THREAD_LIMIT=4"}, {}},
        // A thread count argument replaces the setting.
        {"4294967296", team, 4, {}, {"4"}},
        {"-4", rejected_by_runtime, 0, {}, {}},
        {"0", rejected_by_runtime, 0, {}, {}},
        {"", rejected_by_runtime, 0, {}, {}},
        {"abc", rejected_by_runtime, 0, {}, {}},
        {"4x", rejected_by_runtime, 0, {}, {}},
        {"4,", rejected_by_runtime, 0, {}, {}},
        {"4294967297,x", rejected_by_runtime, 0, {}, {}},
        {"9223372036854775808", rejected_by_runtime, 0, {}, {}},
        {"18446744073709551616", rejected_by_runtime, 0, {}, {}},
    };
    const int samples = 100003;
    for (const auto& c : rows) {
        if (c.what != refused && !omp_runtime_is_libgomp) {
            continue;  // other runtimes read the setting their own way
        }
        std::vector<std::string> env = {"OMP_NUM_THREADS=" + c.value};
        env.insert(env.end(), c.more_env.begin(), c.more_env.end());
        std::vector<std::string> args = {std::to_string(samples)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_result r = run(GetParam(), args, env);
        EXPECT_EQ(r.signal, 0) << c.value;
        if (c.what == refused) {
            EXPECT_EQ(r.status, 255) << c.value;
            EXPECT_EQ(r.out, "") << c.value;
            EXPECT_EQ(r.err, GetParam().name + ": OMP_NUM_THREADS must be a positive integer no "
                                               "larger than 2147483647, got '" + c.value + "'\n");
            continue;
        }
        // The runtime's default team: the CPUs this process may run on.
        const int size = c.what == team ? c.team_size : usable_cpus();
        EXPECT_EQ(r.status, 0) << c.value;
        EXPECT_EQ(r.out, expected_report(samples, reference_total_hits(0, size, samples)))
            << c.value;
        EXPECT_EQ(r.err, c.what == team ? ""
                                         : "\nlibgomp: Invalid value for environment variable "
                                           "OMP_NUM_THREADS\n")
            << c.value;
    }
}

// Settings that shape the team besides OMP_NUM_THREADS; the hits follow the team that ran.
TEST_P(OmpProgram, HitsFollowTheTeamTheRuntimeSettingsLeave) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int team_size;
    } rows[] = {
        // No parallel level may be active: the region runs as a team of one.
        {{"10001", "4"}, {"OMP_MAX_ACTIVE_LEVELS=0"}, 1},
        {{"10001"}, {"OMP_NUM_THREADS=8", "OMP_MAX_ACTIVE_LEVELS=0"}, 1},
        // Cut to the thread limit without a thread count too.
        {{"10001"}, {"OMP_NUM_THREADS=8", "OMP_THREAD_LIMIT=3"}, 3},
    };
    for (const auto& c : rows) {
        const run_result r = run(GetParam(), c.args, c.env);
        EXPECT_EQ(r.status, 0) << c.env.back();
        EXPECT_EQ(r.out, expected_report(10001, reference_total_hits(0, c.team_size, 10001)))
            << c.env.back();
        if (omp_runtime_is_libgomp) {
            EXPECT_EQ(r.err, "") << c.env.back();  // LLVM's runtime warns of a smaller team
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, OmpProgram, testing::ValuesIn(omp_programs), program_name);

}  // namespace
