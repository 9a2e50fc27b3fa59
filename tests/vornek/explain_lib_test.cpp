// The explain room's library called directly on small inputs made by hand: the trace reader, a
// row's figures from its runs, the workers' ledger, the counter's timeline, its account and the
// handoff's states. Every expected value is worked out from the definitions, not taken from a run.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "vornek/explain/explain.hpp"
#include "vornek/own/own.hpp"
#include "vornek/run/run.hpp"
#include "vornek/show/show.hpp"
#include "vornek/vornek.hpp"


namespace {

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// ---- The trace reader --------------------------------------------------------------------------

// A guard whose traced runs measure everything: owner changes, waits, futile wake-ups.
const program_entry measured_guard = {"test_row", "test_program", "test guard", row_group::program,
                                      1, false, nullptr, true, true, true, 0};

// Workers 1 and 2 of a run whose recount gives them 100 and 60 hits.
const std::vector<int> recount = {0, 100, 60};

const std::string header = "vornek-trace 1\nrun_ns 1000000\nsample_every 64\nwaited_over_ns 1000\n";

// "timeline ID 1" and a mark at every hit, `step` ns apart from `begin`.
std::string timeline(int id, long long hits, long long begin, long long step) {
    std::string text = "timeline " + std::to_string(id) + " 1";
    for (long long k = 1; k <= hits; ++k) {
        text += " " + std::to_string(begin + step * k);
    }
    return text + "\n";
}

// Worker 1: from 0 to 800 us, 100 hits, 10 of them owner changes; 2 timed entries, one of them an
// owner change, waiting 20 ns (bucket 18) and 1500 ns (bucket 67, over 1 us); 600 us on a CPU and
// 100 us waiting for one.
const std::string worker_1 = "worker 1 0 800000 100 10 2 1 1 1500 0 0 600000 100000\n"
                             "waits 1 18:1 67:1\n" +
                             timeline(1, 100, 0, 8000);
// Worker 2: from 100 us to 1 ms, 60 hits, 5 owner changes; one timed entry of 20 ns; 10
// wake-ups, 3 of them futile; 700 us on a CPU and 200 us waiting for one.
const std::string worker_2 = "worker 2 100000 1000000 60 5 1 0 0 20 3 10 700000 200000\n"
                             "waits 2 18:1\n" +
                             timeline(2, 60, 100000, 15000);

const std::string whole_run = header + worker_1 + worker_2 + "end\n";

struct figures_case {
    std::string name;
    std::string trace;
    // -1 where the figure does not apply
    double owner_changes_per_hit, hits_per_stint, wait_p50_ns, wait_p99_ns, waited_share;
    double futile_wakeups_per_hit, futile_wakeups_per_wakeup, first_done, full_concurrency_share;
    double cpu_wait_share, queue_share_of_cpu_demand;
    long long hits_done;
};

void PrintTo(const figures_case& c, std::ostream* os) {
    *os << c.name;
}

class TraceFigures : public testing::TestWithParam<figures_case> {};

// A trace the reader takes gives figures by their definitions: owner changes per hit, hits per
// stint (hits over owner changes + 1), the middle of the buckets at the 50th and 99th
// percentile, the share of timed entries that waited, futile wake-ups per hit and per wake-up,
// when the first worker finished, the time all worked at once and CPU waits over lifetimes.
TEST_P(TraceFigures, AreThoseOfTheirDefinitions) {
    const figures_case& c = GetParam();
    trace_data trace;
    ASSERT_EQ(read_trace_text(c.trace, 1, 2, recount, &trace), "");
    const why_figures f = why_of(trace, measured_guard, 160);
    EXPECT_DOUBLE_EQ(f.owner_changes_per_hit, c.owner_changes_per_hit);
    EXPECT_DOUBLE_EQ(f.hits_per_stint, c.hits_per_stint);
    EXPECT_DOUBLE_EQ(f.wait_p50_ns, c.wait_p50_ns);
    EXPECT_DOUBLE_EQ(f.wait_p99_ns, c.wait_p99_ns);
    EXPECT_DOUBLE_EQ(f.waited_share, c.waited_share);
    EXPECT_DOUBLE_EQ(f.futile_wakeups_per_hit, c.futile_wakeups_per_hit);
    EXPECT_DOUBLE_EQ(f.futile_wakeups_per_wakeup, c.futile_wakeups_per_wakeup);
    EXPECT_DOUBLE_EQ(f.first_done, c.first_done);
    EXPECT_DOUBLE_EQ(f.full_concurrency_share, c.full_concurrency_share);
    EXPECT_DOUBLE_EQ(f.cpu_wait_share, c.cpu_wait_share);
    EXPECT_DOUBLE_EQ(f.queue_share_of_cpu_demand, c.queue_share_of_cpu_demand);
    EXPECT_EQ(f.hits_done, c.hits_done);
    EXPECT_FALSE(f.waits_bent);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TraceFigures,
    testing::Values(
        // Buckets 18 (16 + 2: 20 to 21 ns, middle 21) and 67 (16 + 6 * 8 + 3: 1408 to 1535 ns,
        // middle 1472); three timed entries, so the 99th percentile is the third.
        figures_case{"whole_run", whole_run, 15.0 / 160, 160.0 / 16, 21, 1472, 1.0 / 3,
                     3.0 / 160, 3.0 / 10, 0.8, 0.7, 300000.0 / 1700000, 300000.0 / 1600000, -1},
        // Blank lines are no records; a worker whose scheduler figures are unknown leaves the CPU
        // waits unknown.
        figures_case{"no_scheduler_figures",
                     header + "\n" + worker_1 + "\n" +
                         "worker 2 100000 1000000 60 5 1 0 0 20 3 10 -1 -1\nwaits 2 18:1\n" +
                         timeline(2, 60, 100000, 15000) + "end\n",
                     15.0 / 160, 160.0 / 16, 21, 1472, 1.0 / 3, 3.0 / 160, 3.0 / 10, 0.8, 0.7,
                     -1, -1, -1},
        // Stopped after 50 hits of worker 1, worker 2 not begun: the figures per hit are of the
        // hits done, and the workers were never all at work together.
        figures_case{"stopped",
                     "vornek-trace 1\nrun_ns 1000000\nstopped 1\nsample_every 64\n"
                     "waited_over_ns 1000\n"
                     "worker 1 0 500000 50 5 1 0 0 20 0 0 300000 0\nwaits 1 18:1\n" +
                         timeline(1, 10, 0, 1000) + "end\n",
                     5.0 / 50, 50.0 / 6, 20, 20, 0, 0, -1, 0.5, 0, 0, 0, 50}),
    case_name<figures_case>);

struct refusal_case {
    std::string name;
    std::string trace;
    std::string error;
};

void PrintTo(const refusal_case& c, std::ostream* os) {
    *os << c.name;
}

class TraceRefusals : public testing::TestWithParam<refusal_case> {};

// A trace that could not be this run's is refused with what is wrong with it.
TEST_P(TraceRefusals, SayWhatIsWrong) {
    const refusal_case& c = GetParam();
    trace_data trace;
    EXPECT_EQ(read_trace_text(c.trace, 1, 2, recount, &trace), c.error);
}

// The whole run with one line replaced.
std::string with(const std::string& line, const std::string& replacement) {
    std::string text = whole_run;
    const size_t at = text.find(line);
    return text.replace(at, line.size(), replacement);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TraceRefusals,
    testing::Values(
        refusal_case{"another_version", with("vornek-trace 1", "vornek-trace 2"), "wrote no trace"},
        refusal_case{"empty", "", "wrote no trace"},
        refusal_case{"unknown_record", with("end\n", "ticks 5\nend\n"),
                     "holds an unknown record 'ticks'"},
        refusal_case{"no_run_time", with("run_ns 1000000\n", ""),
                     "holds no run_ns record before its workers'"},
        refusal_case{"run_time_zero", with("run_ns 1000000", "run_ns 0"), "holds a bad run time"},
        // Past 2^53 ns a time is no longer exact in a double.
        refusal_case{"run_time_past_two_to_the_53", with("run_ns 1000000", "run_ns 9007199254740993"),
                     "holds a bad run time"},
        refusal_case{"stopped_other_than_1", with("run_ns 1000000\n", "run_ns 1000000\nstopped 2\n"),
                     "holds a bad stopped record"},
        refusal_case{"header_after_the_workers", with("end\n", "stopped 1\nend\n"),
                     "holds a bad or repeated stopped record"},
        // 2^63 does not fit a long long: not a time far past the share, but no number at all.
        refusal_case{"a_mark_past_a_long_long",
                     with(" 1000000\nend\n", " 9223372036854775808\nend\n"),
                     "holds a bad timeline"},
        refusal_case{"a_figure_short", with(" 700000 200000\n", " 700000\n"),
                     "holds a bad worker record"},
        refusal_case{"a_record_before_its_worker",
                     header + "waits 1 18:1 67:1\n" + worker_1 + worker_2 + "end\n",
                     "holds a record of an unknown worker"},
        refusal_case{"a_worker_missing", header + worker_1 + "end\n", "traced 1 workers, not 2"},
        refusal_case{"no_timeline", with(timeline(2, 60, 100000, 15000), ""),
                     "holds no timeline record for worker 2"},
        refusal_case{"no_end", with("end\n", ""), "ends early"},
        // 161 hits where the recount gives 160: the sum is checked before each worker.
        refusal_case{"one_hit_too_many",
                     with(worker_1, "worker 1 0 800000 101 10 2 1 1 1500 0 0 600000 100000\n"
                                    "waits 1 18:1 67:1\n" +
                                        timeline(1, 101, 0, 7900)),
                     "the workers' traced hits add up to 161, not 160"},
        refusal_case{"stopped_beyond_the_recount",
                     "vornek-trace 1\nrun_ns 1000000\nstopped 1\nsample_every 64\n"
                     "waited_over_ns 1000\nworker 2 0 500000 61 0 0 0 0 0 0 0 -1 -1\nwaits 2\n" +
                         timeline(2, 61, 0, 1000) + "end\n",
                     "worker 2 traced 61 hits before the stop, its recount gives 60"}),
    case_name<refusal_case>);

TEST(TraceReader, RefusesARunWithoutARecountOfEachWorker) {
    trace_data trace;
    EXPECT_EQ(read_trace_text(whole_run, 1, 3, recount, &trace),
              "has no recount of each of its workers to be checked against");
}

// ---- A row's figures from its runs -------------------------------------------------------------

TEST(Figures, TimedRunsGiveTheirMediansAndTheWallTimesRange) {
    EXPECT_DOUBLE_EQ(median({3, 1, 2}), 2);
    EXPECT_DOUBLE_EQ(median({4, 1, 3, 2}), 2.5);
    row_result r;
    r.timed_runs = {{0.3, 1, 0.5, 10, 4}, {0.1, 3, 0.1, 30, 2}, {0.2, 2, 0.3, 20, 6}};
    finish_timed(&r);
    EXPECT_TRUE(r.timed);
    EXPECT_DOUBLE_EQ(r.wall_s, 0.2);
    EXPECT_DOUBLE_EQ(r.wall_min_s, 0.1);
    EXPECT_DOUBLE_EQ(r.wall_max_s, 0.3);
    // The quartiles of three runs lie halfway between the middle one and the others: 0.15, 0.25.
    EXPECT_NEAR(r.wall_spread_s, 0.1, 1e-15);
    EXPECT_DOUBLE_EQ(r.user_s, 2);
    EXPECT_DOUBLE_EQ(r.sys_s, 0.3);
    EXPECT_DOUBLE_EQ(r.vcsw, 20);
    EXPECT_DOUBLE_EQ(r.ivcsw, 4);
    // Of four, at a quarter and three quarters of the way from the first to the last: 0.175 and
    // 0.325.
    row_result four;
    four.timed_runs = {{0.3, 1, 1, 1, 1}, {0.1, 1, 1, 1, 1}, {0.4, 1, 1, 1, 1}, {0.2, 1, 1, 1, 1}};
    finish_timed(&four);
    EXPECT_DOUBLE_EQ(four.wall_s, 0.25);
    EXPECT_NEAR(four.wall_spread_s, 0.15, 1e-15);
    row_result failed;
    failed.error = "miscounted";
    failed.timed_runs = r.timed_runs;
    finish_timed(&failed);
    EXPECT_FALSE(failed.timed);
}

struct traced_case {
    std::string name;
    double why_figures::*field;
    std::vector<double> runs;  // the field in each traced run
    double median, lo, hi;
    bool bimodal;
};

void PrintTo(const traced_case& c, std::ostream* os) {
    *os << c.name;
}

class TracedFigures : public testing::TestWithParam<traced_case> {};

// Each figure of the traced runs as its median, lowest and highest of the runs it applies to;
// two groups far apart where the widest gap between neighbours is a ratio of 2 at least and twice
// the spread within the groups, unless all lie within what noise spreads (two points of a share,
// 50 ns of a wait).
TEST_P(TracedFigures, AreTheMedianTheRangeAndTheGroups) {
    const traced_case& c = GetParam();
    row_result r;
    for (const double v : c.runs) {
        why_figures w;
        w.*c.field = v;
        r.why_runs.push_back(w);
    }
    finish_traced(&r);
    ASSERT_TRUE(r.traced);
    EXPECT_DOUBLE_EQ(r.why.*c.field, c.median);
    EXPECT_DOUBLE_EQ(r.why_lo.*c.field, c.lo);
    EXPECT_DOUBLE_EQ(r.why_hi.*c.field, c.hi);
    EXPECT_EQ(r.bimodal == std::vector<double why_figures::*>{c.field}, c.bimodal);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TracedFigures,
    testing::Values(
        // 0.1 to 0.12 is a ratio of 1.2, 0.12 to 0.5 one of 4.2: beyond 2 and 2 x 1.2.
        traced_case{"two_groups", &why_figures::owner_changes_per_hit, {0.5, 0.1, 0.12}, 0.12, 0.1,
                    0.5, true},
        // The widest ratio, 2, is not twice the 1.5 within the lower group.
        traced_case{"one_spread_group", &why_figures::owner_changes_per_hit, {0.1, 0.3, 0.15}, 0.15,
                    0.1, 0.3, false},
        traced_case{"shares_within_two_points", &why_figures::waited_share, {0.001, 0.01, 0.002},
                    0.002, 0.001, 0.01, false},
        traced_case{"waits_within_50ns", &why_figures::wait_p50_ns, {10, 40, 12}, 12, 10, 40, false},
        traced_case{"waits_far_apart", &why_figures::wait_p50_ns, {10, 400, 12}, 12, 10, 400, true},
        traced_case{"stints_any_distance", &why_figures::hits_per_stint, {1, 1.1, 5}, 1.1, 1, 5,
                    true},
        traced_case{"an_even_count", &why_figures::cpu_wait_share, {0.1, 0.4, 0.2, 0.3}, 0.25, 0.1,
                    0.4, false},
        // A run where it does not apply (-1) is left out.
        traced_case{"where_it_applies", &why_figures::futile_wakeups_per_hit, {-1, 0.2, 0.3}, 0.25,
                    0.2, 0.3, false}),
    case_name<traced_case>);

struct bent_case {
    std::string name;
    std::vector<double> excess;  // each run's timed owner changes less those expected
    bool bent;
};

void PrintTo(const bent_case& c, std::ostream* os) {
    *os << c.name;
}

class BentWaits : public testing::TestWithParam<bent_case> {};

// The runs' timed steps tested together: three runs of variance 1 each, whose excesses add up to
// beyond 3 x sqrt(3) + 0.5 = 5.70, are bent though none is alone (beyond 3 x 1 + 0.5 = 3.5);
// excesses that cancel are not, and neither are runs that scatter so widely among themselves
// (5, 0, 5: n times their variance is 25, beyond 3 x sqrt(25) + 0.5 = 15.5 only past 15) that
// their sum of 10 is within their own chance. The fewest wait samples of any run are the row's.
TEST_P(BentWaits, AreJudgedOverTheRunsTogether) {
    row_result r;
    const int samples[] = {100, 50, 200};
    for (size_t i = 0; i < GetParam().excess.size(); ++i) {
        why_figures w;
        w.sampled_owner_share = 0.3;
        w.sampled_takes_excess = GetParam().excess[i];
        w.sampled_takes_variance = 1;
        w.waits_bent = false;
        w.wait_samples = samples[i % 3];
        r.why_runs.push_back(w);
    }
    finish_traced(&r);
    EXPECT_EQ(r.why.waits_bent, GetParam().bent);
    EXPECT_EQ(r.why.wait_samples, 50);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BentWaits,
    testing::Values(bent_case{"together_beyond_chance", {2, 2, 2}, true},
                    bent_case{"together_below_it", {2, 2, 1.5}, false},
                    bent_case{"cancelling", {3.4, -3.4, 3.4}, false},
                    bent_case{"scattered_among_themselves", {5, 0, 5}, false}),
    case_name<bent_case>);

// ---- Where the time goes -----------------------------------------------------------------------

// The whole run with a ledger for each worker: worker 1's share of 800 us is 400 waiting, 395
// from its guards taken to its next entries and 5 the tracer's own reads, 4 sleeps, 1 of its
// owner changes after a wait over 1 us; its 2 timed steps took 500 ns inside (400 held up), 450
// leaving and 3000 drawing, and its one timed owner change was on CPU 3. Worker 2's 900 us: 300,
// 590 and 10, 6 sleeps, 3 slow owner changes; its timed step 600 ns inside, 400 leaving, 4900
// drawing; it is given a timed owner change too, on CPU 5.
const std::string worker_2_taking = "worker 2 100000 1000000 60 5 1 1 0 20 3 10 700000 200000\n";
const std::string ledger_1 = "ledger 1 400000 395000 500 450 3000 400 4 1 5000 1\ncpus 1 3:1\n";
const std::string ledger_2 = "ledger 2 300000 590000 600 400 4900 0 6 0 10000 3\ncpus 2 5:1\n";

std::string ledgered(const std::string& one = ledger_1, const std::string& two = ledger_2) {
    std::string text = whole_run;
    const std::string old_2 = "worker 2 100000 1000000 60 5 1 0 0 20 3 10 700000 200000\n";
    text.replace(text.find(old_2), old_2.size(), worker_2_taking + two);
    const std::string end_1 = "1500 0 0 600000 100000\n";
    text.insert(text.find(end_1) + end_1.size(), one);
    return text;
}

// The workers' parts pooled over their shares (1.7 ms). Worker 1 was 95 us neither on a CPU
// nor runnable (800 - 5 - 600 - 100 of its share less the tracer's reads): asleep, in its wait;
// its 100 us runnable are in its wait too, which leaves 205 spinning. Worker 2 was never off a
// CPU but runnable (900 - 10 - 700 - 200 = -10): 200 us runnable, 100 spinning. What follows
// each one's guards taken split as its timed steps split theirs: 395 x 500 / 3950 = 50 us inside,
// 45 leaving, 300 drawing; 590 x 600 / 5900 = 60, 40 and 490.
TEST(Ledger, WorkersPartsAreTheirMeasuredTimesOverTheirShares) {
    trace_data trace;
    ASSERT_EQ(read_trace_text(ledgered(), 1, 2, recount, &trace), "");
    const why_figures f = why_of(trace, measured_guard, 160);
    EXPECT_DOUBLE_EQ(f.draw_share, 790000.0 / 1700000);
    EXPECT_DOUBLE_EQ(f.asleep_share, 95000.0 / 1700000);
    EXPECT_DOUBLE_EQ(f.runnable_share, 300000.0 / 1700000);
    EXPECT_DOUBLE_EQ(f.spin_share, (205000.0 + 100000) / 1700000);
    EXPECT_DOUBLE_EQ(f.inside_share, 110000.0 / 1700000);
    EXPECT_DOUBLE_EQ(f.leave_share, 85000.0 / 1700000);
    EXPECT_DOUBLE_EQ(f.ledger_balance, 0);
    EXPECT_DOUBLE_EQ(f.sleeps_per_hit, 10.0 / 160);
    // 400 ns held up in 3 timed steps, each standing for one hit.
    EXPECT_DOUBLE_EQ(f.held_up_ns_per_hit, 400.0 / 3);
    // Each worker's one change came from the other: CPU 5 to 3 and 3 to 5.
    using pair = std::pair<std::pair<int, int>, double>;
    EXPECT_EQ(f.handoff_pairs, (std::vector<pair>{{{3, 5}, 1.0}, {{5, 3}, 1.0}}));
}

INSTANTIATE_TEST_SUITE_P(
    Ledger, TraceRefusals,
    testing::Values(
        // Worker 1's wait told twice: 1 200 us of an 800 us share.
        refusal_case{"a_wait_told_twice",
                     ledgered("ledger 1 800000 395000 500 450 3000 400 4 1 5000 1\ncpus 1 3:1\n"),
                     "holds a ledger for worker 1 whose parts add up to 1200000 ns of a 800000 ns "
                     "share (+50.0 %), beyond the 5 % they must come within"},
        // 5.6 % short: 755 of 800 us.
        refusal_case{"a_part_left_out",
                     ledgered("ledger 1 400000 350000 500 450 3000 400 4 1 5000 1\ncpus 1 3:1\n"),
                     "holds a ledger for worker 1 whose parts add up to 755000 ns of a 800000 ns "
                     "share (-5.6 %), beyond the 5 % they must come within"},
        refusal_case{"more_slow_changes_than_changes",
                     ledgered("ledger 1 400000 395000 500 450 3000 400 4 1 5000 11\ncpus 1 3:1\n"),
                     "holds impossible figures for worker 1: owner changes or switches beyond its "
                     "share"},
        refusal_case{"held_up_beyond_inside",
                     ledgered("ledger 1 400000 395000 500 450 3000 501 4 1 5000 1\ncpus 1 3:1\n"),
                     "holds impossible figures for worker 1: timed steps longer than all steps"},
        refusal_case{"timed_steps_beyond_all",
                     ledgered("ledger 1 400000 395000 394000 1000 3000 400 4 1 5000 1\ncpus 1 3:1\n"),
                     "holds impossible figures for worker 1: timed steps longer than all steps"},
        refusal_case{"more_cpu_changes_than_timed_ones",
                     ledgered(ledger_1, "ledger 2 300000 590000 600 400 4900 0 6 0 10000 3\n"
                                        "cpus 2 5:1 6:1\n"),
                     "holds impossible figures for worker 2: 2 timed owner changes by CPU, 1 in "
                     "all"},
        refusal_case{"fewer_cpu_changes_than_timed_ones",
                     ledgered(ledger_1, "ledger 2 300000 590000 600 400 4900 0 6 0 10000 3\ncpus 2\n"),
                     "holds impossible figures for worker 2: 0 timed owner changes by CPU, 1 in "
                     "all"},
        refusal_case{"a_ledger_without_its_cpus",
                     ledgered("ledger 1 400000 395000 500 450 3000 400 4 1 5000 1\n"),
                     "holds no cpus record for worker 1"}),
    case_name<refusal_case>);

// Within 5 % either way, a worker's ledger is taken: 830 and 770 us of 800.
TEST(Ledger, AWorkerWithinFivePercentIsTaken) {
    for (const char* rest : {"425000", "365000"}) {
        trace_data trace;
        EXPECT_EQ(read_trace_text(ledgered(std::string("ledger 1 400000 ") + rest +
                                           " 500 450 3000 400 4 1 5000 1\ncpus 1 3:1\n"),
                                  1, 2, recount, &trace),
                  "")
            << rest;
    }
}

// ---- The counter's timeline ---------------------------------------------------------------

// Two workers taking turns in a fixed pattern over 3000 hits: worker 1 takes the counter at
// every value divisible by 3, worker 2 at the others, so that worker 2 takes it again at every
// value of 2 modulo 3, and each of the others is a handoff. Worker 1 slept before each of its
// takes after the first (a handoff to a sleeper); worker 2 did not (a handoff to a waiter on a
// CPU). Each interval before a handoff lasts 300 ns, before a take again 100 ns, from the first
// take at 1 us. Each worker keeps the takes the tracer samples at a stride of 64.
struct turns {
    static constexpr long long hits = 3000;
    static int owner(long long v) { return v % 3 == 0 ? 1 : 2; }
    static char kind(long long v) { return v == 0 ? 'f' : v % 3 == 0 ? 'w' : v % 3 == 1 ? 'h' : 'a'; }
    static long long at(long long v) {
        // 1000, then v / 3 whole turns of 300 + 100 + 300 ns and what the turn begun adds.
        const long long whole = v / 3, rest = v % 3;
        return 1000 + 700 * whole + (rest >= 1 ? 300 : 0) + (rest >= 2 ? 100 : 0);
    }
    static std::vector<long long> kept(int worker) {
        std::vector<long long> values;
        for (long long v = 0; v < hits; ++v) {
            if (owner(v) == worker && trace_take_sampled(static_cast<unsigned long long>(v), 64)) {
                values.push_back(v);
            }
        }
        return values;
    }
    // "takes ID 64 VALUE:NS:KIND..." of `values`, the time of value `shifted` moved by `by` ns.
    static std::string takes(int worker, const std::vector<long long>& values,
                             long long shifted = -1, long long by = 0) {
        std::string text = "takes " + std::to_string(worker) + " 64";
        for (const long long v : values) {
            text += " " + std::to_string(v) + ":" + std::to_string(at(v) + (v == shifted ? by : 0)) +
                    ":" + kind(v);
        }
        return text + "\n";
    }
    // "timeline ID STRIDE" with a mark at every stride-th of `hits` hits, 100 ns apart.
    static std::string marks(int id, long long count, long long stride) {
        std::string text = "timeline " + std::to_string(id) + " " + std::to_string(stride);
        for (long long k = 1; k <= count / stride; ++k) {
            text += " " + std::to_string(100 * k);
        }
        return text + "\n";
    }
    static std::string text(const std::string& takes_1, const std::string& takes_2) {
        return header + "worker 1 0 800000 1000 999 0 0 0 0 0 0 600000 100000\nwaits 1\n" +
               marks(1, 1000, 1) + "counter 1 1 0 0 999 2997 " + std::to_string(at(2997)) + "\n" +
               takes_1 + "worker 2 0 900000 2000 1000 0 0 0 0 0 0 700000 100000\nwaits 2\n" +
               marks(2, 2000, 2) + "counter 2 0 1000 1000 0 2999 " + std::to_string(at(2999)) +
               "\n" + takes_2 + "end\n";
    }
    static std::string whole() { return text(takes(1, kept(1)), takes(2, kept(2))); }
};

const std::vector<int> turns_recount = {0, 1000, 2000};

// The span: 1000 takes again of 100 ns and 1999 handoffs of 300 ns, 699700 ns.
TEST(Timeline, TwoWorkersTakingTurnsGiveTheirKnownKinds) {
    trace_data trace;
    ASSERT_EQ(read_trace_text(turns::whole(), 1, 2, turns_recount, &trace), "");
    ASSERT_TRUE(trace.has_timeline);
    why_figures f;
    counter_timeline(trace, true, &f);
    EXPECT_DOUBLE_EQ(f.again_count, 1000);
    EXPECT_DOUBLE_EQ(f.handoff_count, 1000);
    EXPECT_DOUBLE_EQ(f.woken_count, 999);
    EXPECT_DOUBLE_EQ(f.woken_per_hit, 999.0 / 3000);
    EXPECT_DOUBLE_EQ(f.again_mean_ns, 100);
    EXPECT_DOUBLE_EQ(f.handoff_mean_ns, 300);
    EXPECT_DOUBLE_EQ(f.woken_mean_ns, 300);
    EXPECT_GT(f.intervals, 10);
    EXPECT_DOUBLE_EQ(f.span_ns, 699700);
    EXPECT_DOUBLE_EQ(f.span_estimate, 1);
    EXPECT_DOUBLE_EQ(f.again_share, 100000.0 / 699700);
    EXPECT_DOUBLE_EQ(f.handoff_share, 300000.0 / 699700);
    EXPECT_DOUBLE_EQ(f.woken_share, 299700.0 / 699700);
    EXPECT_DOUBLE_EQ(f.held_share, 0);
    EXPECT_NEAR(f.again_share + f.handoff_share + f.woken_share + f.held_share, 1, 1e-12);
}

// The hold opens every interval: a timed hold of 50 ns moves 50 ns of each of the 2999
// intervals out of its kind's share into the hold's, and the shares still add up to 1.
TEST(Timeline, TheHoldComesOutOfEveryKind) {
    std::string text = turns::whole();
    const auto edit = [&text](const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    };
    // One timed step each, inside for 50 ns.
    edit("worker 1 0 800000 1000 999 0", "worker 1 0 800000 1000 999 1");
    edit("worker 2 0 900000 2000 1000 0", "worker 2 0 900000 2000 1000 1");
    edit("waits 1\n", "ledger 1 0 800000 50 0 0 0 0 0 0 0\ncpus 1\nwaits 1 0:1\n");
    edit("waits 2\n", "ledger 2 0 900000 50 0 0 0 0 0 0 0\ncpus 2\nwaits 2 0:1\n");
    trace_data trace;
    ASSERT_EQ(read_trace_text(text, 1, 2, turns_recount, &trace), "");
    why_figures f;
    counter_timeline(trace, true, &f);
    EXPECT_DOUBLE_EQ(f.hold_ns, 50);
    EXPECT_DOUBLE_EQ(f.held_share, 2999 * 50.0 / 699700);
    EXPECT_DOUBLE_EQ(f.again_share, 1000 * 50.0 / 699700);
    EXPECT_DOUBLE_EQ(f.handoff_share, 1000 * 250.0 / 699700);
    EXPECT_NEAR(f.again_share + f.handoff_share + f.woken_share + f.held_share, 1, 1e-12);
    // Without a section (an atomic add) nothing is held.
    why_figures atomic;
    counter_timeline(trace, false, &atomic);
    EXPECT_DOUBLE_EQ(atomic.held_share, 0);
}

class TimelineRefusal : public testing::TestWithParam<refusal_case> {};

TEST_P(TimelineRefusal, NamesWhatIsWrong) {
    const refusal_case& c = GetParam();
    trace_data trace;
    const std::string got = read_trace_text(c.trace, 1, 2, turns_recount, &trace);
    EXPECT_NE(got.find(c.error), std::string::npos) << got;
}

// Worker 1's kept take that ends an interval begun by worker 2, with none of its own kept in the
// 3 us before it: timed 2 us early, it comes before the take it follows, and only that.
long long early_take() {
    const std::vector<long long> values = turns::kept(1);
    for (size_t i = 1; i < values.size(); ++i) {
        const long long v = values[i];
        if (trace_take_starts(static_cast<unsigned long long>(v - 1), 64) &&
            turns::at(values[i - 1]) < turns::at(v) - 3000) {
            return v;
        }
    }
    return -1;
}

std::string with_record(const std::string& text, const std::string& from, const std::string& to) {
    std::string edited = text;
    edited.replace(edited.find(from), from.size(), to);
    return edited;
}

std::vector<long long> without_second(std::vector<long long> values) {
    values.erase(values.begin() + 1);
    return values;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimelineRefusal,
    testing::Values(
        // A sampled value that no worker kept.
        refusal_case{"a_missing_take",
                     turns::text(turns::takes(1, turns::kept(1)),
                                 turns::takes(2, without_second(turns::kept(2)))),
                     "without value"},
        // Worker 2's second kept take timed before its first: misordered records.
        refusal_case{"a_take_timed_before_the_one_before_it",
                     turns::text(turns::takes(1, turns::kept(1)),
                                 turns::takes(2, turns::kept(2), turns::kept(2)[1], -100000)),
                     "out of order"},
        refusal_case{"a_take_before_another_workers_earlier_value",
                     turns::text(turns::takes(1, turns::kept(1), early_take(), -2000),
                                 turns::takes(2, turns::kept(2))),
                     "ns before it was taken at " + std::to_string(early_take() - 1)},
        // The kinds must add up to the worker's hits, the handoffs to its owner changes.
        refusal_case{"kinds_that_do_not_add_up",
                     with_record(turns::whole(), "counter 2 0 1000 1000", "counter 2 0 999 1000"),
                     "steps by kind in 2000 hits"},
        refusal_case{"takes_without_a_counter_record",
                     with_record(turns::whole(),
                                 "counter 1 1 0 0 999 2997 " + std::to_string(turns::at(2997)) +
                                     "\n",
                                 ""),
                     "takes record"},
        refusal_case{"a_stride_below_the_tracers",
                     with_record(turns::whole(), "takes 1 64", "takes 1 32"),
                     "bad takes record"}),
    case_name<refusal_case>);

// The workers' shares are published from one traced run, the median by time, and must add up as
// published: the tracer's own reads are one of them, and a run whose shares fall short of their
// whole by more than 5 % fails the row.
TEST(Ledger, TheWorkersSharesAddUpAsPublished) {
    const auto run = [](double traced_s, double draw, double tracer) {
        why_figures w;
        w.traced_wall_s = traced_s;
        w.draw_share = draw;
        w.spin_share = 0.2;
        w.asleep_share = w.runnable_share = 0;
        w.inside_share = 0.1;
        w.leave_share = 0.1;
        w.tracer_share = tracer;
        return w;
    };
    row_result r;
    r.program = &measured_guard;
    // The middle run by time holds 0.6 + 0.4 + 0 of its whole; each share's own median, 0.55
    // and 0.05, would not be that run's.
    r.why_runs = {run(3, 0.3, 0.3), run(1, 0.55, 0.05), run(2, 0.6, 0)};
    finish_traced(&r);
    ASSERT_TRUE(r.traced) << r.trace_error;
    EXPECT_DOUBLE_EQ(r.why.draw_share, 0.6);
    EXPECT_DOUBLE_EQ(r.why.tracer_share, 0);
    // Shares of 0.64 of the whole: the row fails.
    row_result short_of;
    short_of.program = &measured_guard;
    short_of.why_runs = {run(1, 0.24, 0)};
    finish_traced(&short_of);
    EXPECT_FALSE(short_of.traced);
    EXPECT_EQ(short_of.trace_error,
              "the workers' shares of their time add up to 64 %, beyond 5 % of their whole");
}

// ---- The account beside the timeline ---------------------------------------------------------

const program_entry tally_entry = {"baseline_tally", "baseline_tally", "private tally",
                                   row_group::floor, 1, false, nullptr, false, false, false, 0};

// A row whose timeline gives each kind's mean, beside unit costs made by hand: path 10 ns, a
// private tally of 1000 hits in 20 CPU us (20 ns of drawing a hit), a line handoff of 40 ns
// between CPUs 3 and 5 (100 over the pairs), a wake to run of 25 us (between 20 and 30 us
// across CPUs).
TEST(Account, PutsThePredictionBesideEachMean) {
    context ctx;
    ctx.costs.measured = true;
    for (const auto& [key, ns] : std::vector<std::pair<std::string, double>>{
             {"handoff", 100}, {"handoff.3-5", 40}, {"wake.same", 3000}, {"wake.near", 20000},
             {"wake.far", 30000}}) {
        figure f;
        f.key = key;
        f.ns.median = ns;
        ctx.costs.figures.figures.push_back(f);
    }
    spread path;
    path.median = 10;
    ctx.costs.path["test_row"] = path;
    std::vector<row_result> rows(2);
    rows[0].program = &tally_entry;
    rows[0].timed = true;
    rows[0].hits = 1000;
    rows[0].user_s = 0.000015;
    rows[0].sys_s = 0.000005;
    rows[1].program = &measured_guard;
    rows[1].timed = rows[1].traced = true;
    rows[1].hits = 1000;
    why_figures w;
    w.again_share = 0.2;
    w.span_estimate = 1;
    w.again_mean_ns = 60;
    w.handoff_mean_ns = 100;
    w.woken_mean_ns = 5000;
    w.woken_per_hit = 0.01;
    w.span_ns = 1e6;
    w.handoff_pairs = {{{3, 5}, 1}, {{5, 3}, 1}};
    rows[1].why = w;
    rows[1].why_runs = {w};
    fill_accounts(&rows, ctx);
    const timeline_account& a = rows[1].account;
    ASSERT_TRUE(a.known) << a.missing;
    EXPECT_DOUBLE_EQ(a.again_predicted_ns, 30);
    EXPECT_DOUBLE_EQ(a.again_ratio, 2);
    EXPECT_DOUBLE_EQ(a.handoff_predicted_ns, 50);
    EXPECT_DOUBLE_EQ(a.handoff_ratio, 2);
    EXPECT_DOUBLE_EQ(a.woken_predicted_ns, 25000);
    EXPECT_DOUBLE_EQ(a.woken_ratio, 0.2);
    // 10 sleepers' wakes of 25 us, of which the intervals held 5 us each: 200 us of 1 ms hidden.
    EXPECT_DOUBLE_EQ(a.hidden_share, 0.2);
    // A pair not measured is priced at the median over the pairs; one CPU costs nothing.
    rows[1].why_runs[0].handoff_pairs = {{{1, 2}, 1}, {{7, 7}, 1}};
    fill_accounts(&rows, ctx);
    EXPECT_DOUBLE_EQ(rows[1].account.handoff_predicted_ns, 10 + 50);
}

// No account is made up: each missing piece is named.
TEST(Account, SaysWhatItLacks) {
    context ctx;
    std::vector<row_result> rows(1);
    rows[0].program = &measured_guard;
    rows[0].timed = rows[0].traced = true;
    rows[0].hits = 10;
    rows[0].why.again_share = 0.5;
    rows[0].why.span_estimate = 1;
    fill_accounts(&rows, ctx);
    EXPECT_FALSE(rows[0].account.known);
    EXPECT_EQ(rows[0].account.missing, "the unit costs were not measured (--no-calibrate)");
    ctx.costs.measured = true;
    fill_accounts(&rows, ctx);
    EXPECT_EQ(rows[0].account.missing,
              "the private tally did not run: its CPU time is the points' own");
    rows[0].why.span_estimate = -1;
    fill_accounts(&rows, ctx);
    EXPECT_EQ(rows[0].account.missing, "the row has no traced run with a timeline");
}

// A pair's handoff measured again before each row: two states only with a gap of 2x or more and
// two rows or more on either side. The first case is ten runs in a row on two CPUs.
struct states_case {
    const char* label;
    std::vector<double> pair_0_1;  // one row each
    std::vector<double> pair_0_2;
    std::vector<std::string> said;
};

void PrintTo(const states_case& c, std::ostream* os) {
    *os << c.label;
}

class HandoffStates : public testing::TestWithParam<states_case> {};

TEST_P(HandoffStates, ShowsBothWhereThereAreTwo) {
    const states_case& c = GetParam();
    std::vector<row_result> rows(std::max(c.pair_0_1.size(), c.pair_0_2.size()));
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i < c.pair_0_1.size()) {
            rows[i].near_handoffs.push_back({"handoff.0-1", {0, 1}, {c.pair_0_1[i], 0, 0, 7}});
        }
        if (i < c.pair_0_2.size()) {
            rows[i].near_handoffs.push_back({"handoff.0-2", {0, 2}, {c.pair_0_2[i], 0, 0, 7}});
        }
    }
    EXPECT_EQ(handoff_states(rows), c.said);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandoffStates,
    testing::Values(
        states_case{"flipping", {241, 63, 67, 52, 67, 52, 68, 72, 240, 223}, {},
                    {"the line handoff between CPUs 0 and 1, measured again before each row, fell "
                     "into two states: 52-72 ns (7 rows) and 223-241 ns (3 rows); each row is "
                     "priced with its own"}},
        states_case{"one_state", {50, 60, 70, 80, 95}, {}, {}},
        states_case{"one_outlier", {50, 52, 55, 240}, {}, {}},
        states_case{"one_row", {60}, {}, {}},
        states_case{"each_pair_its_own", {50, 52, 55, 58}, {60, 62, 200, 210},
                    {"the line handoff between CPUs 0 and 2, measured again before each row, fell "
                     "into two states: 60-62 ns (2 rows) and 200-210 ns (2 rows); each row is "
                     "priced with its own"}}),
    [](const testing::TestParamInfo<states_case>& row) { return row.param.label; });

// The page shows the states under its timeline table, as text, and nothing where there are none.
TEST(HandoffStates, ShowUnderThePagesTimeline) {
    const std::string rows = R"("rows": [{"row": "pthreads_vornek_locking", "timeline_again_share": 0.5}])";
    parsed_json with, without;
    ASSERT_EQ(parse_json("{" + rows + R"(, "handoff_states": ["48-89 ns & <229-261 ns>"]})", &with), "");
    ASSERT_EQ(parse_json("{" + rows + R"(, "handoff_states": []})", &without), "");
    const std::string page = run_page(with.root(), {});
    const size_t timeline = page.find("<section id=\"timeline\">");
    const size_t states = page.find("<li>48-89 ns &amp; &lt;229-261 ns&gt;</li>");
    ASSERT_NE(timeline, std::string::npos);
    ASSERT_NE(states, std::string::npos) << page;
    EXPECT_LT(timeline, states);
    EXPECT_LT(states, page.find("</section>", timeline));
    EXPECT_EQ(run_page(without.root(), {}).find("<ul class=\"notes\">"), std::string::npos);
}

}  // namespace
