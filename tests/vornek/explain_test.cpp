// The explain room end to end: the traced twin's records read and checked, the why figures and
// their ranges over the runs, the waits bent beyond the sampled share's spread, stopped twins
// taken as the hits they had done, and where the time goes (the timeline and the workers' ledger).
#include "tests/vornek/e2e.hpp"

namespace {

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
