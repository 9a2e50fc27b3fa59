// The timeline twin against the program it describes: every take of the counter is of one kind,
// the kinds add up to the hits less the first, and on one thread every take is the same worker
// again; the count twin counts the same hits and owner changes the same way; and the fidelity
// check passes a twin that hands the counter over as often as its count, and flags one that
// hands it over twice as often.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "support/recount.hpp"
#include "support/run_program.hpp"
#include "tests/programs.hpp"
#include "vornek/vornek.hpp"
#include "vornek/explain/explain.hpp"

namespace {

struct twin_case {
    const char* program;
    bool omp;
    int first_worker;
    int threads;
    const char* mode;  // VORNEK_TRACE_TIMELINE
    bool in_turn;      // the counter goes to the next in line: fewer points, on a busy machine
};

void PrintTo(const twin_case& c, std::ostream* out) {
    *out << c.program << " on " << c.threads << " threads, " << c.mode;
}

std::string twin_name(const testing::TestParamInfo<twin_case>& info) {
    return std::string(info.param.program) + (info.param.threads == 1 ? "_alone" : "_together") +
           "_" + info.param.mode;
}

std::vector<twin_case> twin_cases() {
    std::vector<twin_case> cases;
    for (const listed_row& r : listed_rows) {
        // Every program with a guard entered at every hit, once.
        if (std::string(r.row) != r.program || std::string(r.row) == "baseline_tally" ||
            std::string(r.row) == "omp_vornek_reduction") {
            continue;
        }
        // The second case on as many workers as CPUs, up to 4: a lock that hands the counter in
        // turn falls off its cliff with more workers than CPUs (on 2 CPUs, 4 workers on the ticket
        // lock ran past a minute), and that is not what this tests.
        for (int threads : {1, std::max(2, std::min(4, usable_cpus()))}) {
            cases.push_back({r.program, r.omp, r.first_worker, threads,
                             threads == 1 ? "nosleep" : "sleeps", r.crowd == crowding::in_turn});
        }
    }
    return cases;
}

std::string bin_of(const twin_case& c) {
    return std::string(c.omp ? VORNEK_OMP_BIN : VORNEK_PTHREADS_BIN) + "/" + c.program;
}

std::string read_file(const std::string& path) {
    std::string text;
    std::FILE* in = std::fopen(path.c_str(), "r");
    if (in == nullptr) {
        return text;
    }
    char buffer[65536];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        text.append(buffer, got);
    }
    std::fclose(in);
    return text;
}

class TimelineTwin : public testing::TestWithParam<twin_case> {};

TEST_P(TimelineTwin, KindsAddUpAndOneThreadTakesItAgain) {
    const twin_case& c = GetParam();
    const int samples = c.in_turn ? 6000 : 60000;
    std::vector<int> worker_hits(static_cast<size_t>(c.first_worker + c.threads), 0);
    int hits = 0;
    for (int w = c.first_worker; w < c.first_worker + c.threads; ++w) {
        worker_hits[static_cast<size_t>(w)] = reference_worker_hits(w, samples / c.threads);
        hits += worker_hits[static_cast<size_t>(w)];
    }
    char dir[] = "/tmp/vornek-twin-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string trace_path = std::string(dir) + "/trace";
    run_options o;
    o.env = omp_env();
    o.env.push_back("VORNEK_TRACE_FILE=" + trace_path);
    o.env.push_back(std::string("VORNEK_TRACE_TIMELINE=") + c.mode);
    o.time_limit_s = 60;
    const std::vector<std::string> args = {std::to_string(samples), std::to_string(c.threads)};
    const run_result traced = run_program(bin_of(c) + "_traced", args, o);
    ASSERT_EQ(traced.status, 0) << traced.err;
    EXPECT_EQ(traced.out, expected_report(samples, hits));
    trace_data trace;
    const std::string error =
        read_trace_text(read_file(trace_path), c.first_worker, c.threads, worker_hits, &trace);
    ASSERT_EQ(error, "");
    EXPECT_TRUE(trace.timeline_only);
    long long first = 0, again = 0, handoff = 0, woken = 0, takes = 0;
    for (const worker_trace& w : trace.workers) {
        first += w.counter.first;
        again += w.counter.again;
        handoff += w.counter.handoff;
        woken += w.counter.woken;
        takes += w.takes;
    }
    EXPECT_EQ(first, 1);
    EXPECT_EQ(again + handoff + woken, hits - 1);
    EXPECT_EQ(handoff + woken, takes);
    if (c.threads == 1) {
        EXPECT_EQ(again, hits - 1);
    }
    // The count twin: the same hits, and on one thread no owner change.
    run_options count = o;
    count.env.pop_back();
    const run_result counted = run_program(bin_of(c) + "_count", args, count);
    ASSERT_EQ(counted.status, 0) << counted.err;
    EXPECT_EQ(counted.out, expected_report(samples, hits));
    long long counted_hits = -1, changes = -1;
    ASSERT_EQ(std::sscanf(read_file(trace_path).c_str(), "vornek-owners %lld %lld", &counted_hits,
                          &changes),
              2);
    EXPECT_EQ(counted_hits, hits);
    EXPECT_TRUE(changes >= 0 && changes < hits) << changes;
    if (c.threads == 1) {
        EXPECT_EQ(changes, 0);
    }
    unlink(trace_path.c_str());
    rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(Rows, TimelineTwin, testing::ValuesIn(twin_cases()), twin_name);

// The fidelity check on a row's runs as they stand: the count twin's runs and the timeline
// twin's median owner changes per hit.
struct fidelity_case {
    const char* name;
    std::vector<double> counts;
    double traced_lo, traced, traced_hi;
    bool moved;
};

void PrintTo(const fidelity_case& c, std::ostream* out) {
    *out << c.name;
}

class Fidelity : public testing::TestWithParam<fidelity_case> {};

TEST_P(Fidelity, FlagsATwinThatHandsOverBeyondTheSpread) {
    const fidelity_case& c = GetParam();
    row_result r;
    r.traced = true;
    r.count_runs = c.counts;
    r.why.owner_changes_per_hit = c.traced;
    r.why_lo.owner_changes_per_hit = c.traced_lo;
    r.why_hi.owner_changes_per_hit = c.traced_hi;
    const fidelity f = fidelity_of(r);
    ASSERT_TRUE(f.known);
    EXPECT_EQ(f.moved, c.moved);
    const std::string words = fidelity_words(r);
    EXPECT_EQ(words.empty(), !c.moved) << words;
    if (c.moved) {
        EXPECT_NE(words.find("the tracer moved this guard's owner changes from"), std::string::npos)
            << words;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Fidelity,
    testing::Values(fidelity_case{"as_often", {0.24, 0.22, 0.25}, 0.23, 0.24, 0.26, false},
                    fidelity_case{"twice_as_often", {0.24, 0.22, 0.25}, 0.47, 0.48, 0.50, true},
                    fidelity_case{"half_as_often", {0.24, 0.22, 0.25}, 0.11, 0.12, 0.13, true},
                    fidelity_case{"within_a_wide_spread", {0.10, 0.30}, 0.25, 0.28, 0.31, false},
                    fidelity_case{"in_turn", {0.999, 0.998}, 0.997, 0.998, 0.999, false},
                    fidelity_case{"rare_changes", {0.001, 0.0012}, 0.002, 0.0025, 0.003, false}),
    [](const testing::TestParamInfo<fidelity_case>& row) { return std::string(row.param.name); });

// The verdict vornek and bench/timeline_check share, on each term of its tolerance: the count
// twin's range, the timeline twin's range, a tenth of the count and 0.002 per hit, whichever is
// largest, on either side of the count's median.
struct between_case {
    const char* name;
    std::vector<double> counts;
    double traced_lo, traced, traced_hi;
    double tolerance;
    const char* verdict;
};

void PrintTo(const between_case& c, std::ostream* out) {
    *out << c.name;
}

class FidelityBetween : public testing::TestWithParam<between_case> {};

TEST_P(FidelityBetween, HoldsTheTimelineTwinWithinTheLargestSpread) {
    const between_case& c = GetParam();
    const fidelity f = fidelity_between(c.counts, c.traced_lo, c.traced, c.traced_hi);
    EXPECT_STREQ(fidelity_verdict(f), c.verdict);
    if (f.known) {
        EXPECT_NEAR(f.tolerance, c.tolerance, 1e-12);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Terms, FidelityBetween,
    testing::Values(
        between_case{"count_range_holds", {0.30, 0.10, 0.20}, 0.39, 0.39, 0.39, 0.2, "faithful"},
        between_case{"count_range_exceeded", {0.30, 0.10, 0.20}, 0.41, 0.41, 0.41, 0.2, "moved"},
        between_case{"traced_range_holds", {0.20, 0.20}, 0.10, 0.35, 0.40, 0.3, "faithful"},
        between_case{"tenth_of_the_count_holds", {1.0, 1.0}, 1.09, 1.09, 1.09, 0.1, "faithful"},
        between_case{"tenth_of_the_count_exceeded", {1.0, 1.0}, 1.11, 1.11, 1.11, 0.1, "moved"},
        between_case{"below_the_count", {1.0, 1.0}, 0.89, 0.89, 0.89, 0.1, "moved"},
        between_case{"per_hit_floor_holds", {0.001, 0.001}, 0.0029, 0.0029, 0.0029, 0.002,
                     "faithful"},
        between_case{"per_hit_floor_exceeded", {0.001, 0.001}, 0.0031, 0.0031, 0.0031, 0.002,
                     "moved"},
        between_case{"even_runs_middle_from_below", {1.0, 1.1}, 0.96, 0.96, 0.96, 0.105,
                     "faithful"},
        between_case{"even_runs_middle_from_above", {1.1, 1.0}, 1.15, 1.15, 1.15, 0.105,
                     "faithful"},
        between_case{"no_count_runs", {}, 0.2, 0.2, 0.2, 0, "-"},
        between_case{"no_owner_count", {0.2, 0.2}, -1, -1, -1, 0, "-"}),
    [](const testing::TestParamInfo<between_case>& row) { return std::string(row.param.name); });

// Without the count twin's runs there is no verdict, never a pass.
TEST(Fidelity, IsUnknownWithoutCounts) {
    row_result r;
    r.traced = true;
    r.why.owner_changes_per_hit = 0.3;
    EXPECT_FALSE(fidelity_of(r).known);
    EXPECT_EQ(fidelity_words(r), "");
}

}  // namespace

namespace {

// A timeline that cannot stand shows no shares: its span's estimate too far off, or its owner
// changes outside the range of the row's own traced runs.
struct timeline_check_case {
    const char* name;
    double span_estimate;
    double span_estimate_se;
    double handoff_per_hit, woken_per_hit;
    double owners_lo, owners, owners_hi;
    bool fails;
};

void PrintTo(const timeline_check_case& c, std::ostream* out) {
    *out << c.name;
}

class TimelineCheck : public testing::TestWithParam<timeline_check_case> {};

TEST_P(TimelineCheck, FailsATimelineThatCannotStand) {
    const timeline_check_case& c = GetParam();
    row_result r;
    r.traced = true;
    r.why.span_estimate = c.span_estimate;
    r.why.span_estimate_se = c.span_estimate_se;
    r.why.handoff_per_hit = c.handoff_per_hit;
    r.why.woken_per_hit = c.woken_per_hit;
    r.why.owner_changes_per_hit = c.owners;
    r.why_lo.owner_changes_per_hit = c.owners_lo;
    r.why_hi.owner_changes_per_hit = c.owners_hi;
    const std::string failed = timeline_failure(r);
    EXPECT_EQ(!failed.empty(), c.fails) << failed;
    if (c.fails) {
        EXPECT_EQ(failed.rfind("its timeline failed the check: ", 0), 0u) << failed;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Timelines, TimelineCheck,
    testing::Values(
        timeline_check_case{"within_both", 1.04, 0.01, 0.20, 0.01, 0.19, 0.21, 0.23, false},
        timeline_check_case{"span_under_by_78_percent", 0.22, 0.30, 0.70, 0, 0.69, 0.70, 0.71, true},
        timeline_check_case{"span_over_by_37_percent", 1.37, 0.02, 0.20, 0, 0.19, 0.20, 0.21, true},
        timeline_check_case{"span_at_the_bound", 1.099, 0.01, 0.20, 0, 0.19, 0.20, 0.21, false},
        timeline_check_case{"one_long_interval_among_few", 1.9, 0.6, 0.20, 0, 0.19, 0.20, 0.21,
                            false},
        timeline_check_case{"all_again_where_the_runs_changed_owner", 1.02, 0.01, 0, 0, 0.65, 0.70, 0.72,
                            true},
        timeline_check_case{"sleepers_count_as_changes", 1.0, 0.01, 0.10, 0.05, 0.14, 0.15, 0.16, false}),
    [](const testing::TestParamInfo<timeline_check_case>& row) {
        return std::string(row.param.name);
    });

}  // namespace

namespace {

// The summary's words print no exponent, however rare the owner changes.
TEST(Fidelity, WordsHoldNoExponent) {
    row_result r;
    r.traced = true;
    r.count_runs = {0.0000381, 0.0000390};
    r.why.owner_changes_per_hit = 0.0902;
    r.why_lo.owner_changes_per_hit = 0.0900;
    r.why_hi.owner_changes_per_hit = 0.0905;
    const std::string words = fidelity_words(r);
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.find("e-"), std::string::npos) << words;
    EXPECT_NE(words.find("from 0.0000386 to 0.0902 per hit"), std::string::npos) << words;
}

}  // namespace
