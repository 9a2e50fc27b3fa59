// What vornek answers and what it forgives, from its library called directly: the options as a
// person types them, the help at 80 columns, and the summary's verdicts, warnings and
// recommendation from rows made by hand. Every expected multiple is worked out from the wall
// times given, not taken from a run.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "vornek/options.hpp"
#include "vornek/run/run.hpp"
#include "vornek/show/show.hpp"
#include "vornek/vornek.hpp"

namespace {

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// ---- The options -------------------------------------------------------------------------------

struct parsed {
    int status;
    settings s;
    std::string err;
};

parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "vornek");
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    parsed p;
    testing::internal::CaptureStderr();
    p.status = parse_arguments(static_cast<int>(args.size()), argv.data(), &p.s);
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

std::vector<std::string> row_names(const settings& s) {
    std::vector<std::string> names;
    for (const program_entry* p : s.rows) {
        names.push_back(p->row);
    }
    return names;
}

struct option_case {
    std::string name;
    std::vector<std::string> args;
    std::string error;               // the refusal after "vornek: ", "" for none
    std::vector<std::string> rows = {};  // the rows chosen, when taken and given
    bool tally_added = false;
    double cap_s = -1;               // when given
    double timeout_s = -1;
    std::string note = "";           // what standard error says of a taken word, when given
};

void PrintTo(const option_case& c, std::ostream* os) {
    *os << c.name;
}

class Options : public testing::TestWithParam<option_case> {};

// --only takes a word in any case, every row it is a word of (and says which), a table's label,
// adds the rows of each --only given, and runs the private tally with them when they are timed;
// a typo gets the closest names; a label of the user's that --only takes for a built-in row is
// refused; a second --format is refused; --cap and --timeout take any decimal form of a number.
TEST_P(Options, ForgiveWhatAPersonTypes) {
    const option_case& c = GetParam();
    const parsed p = parse(c.args);
    if (!c.error.empty()) {
        EXPECT_EQ(p.status, 2);
        EXPECT_EQ(p.err, "vornek: " + c.error + " (see vornek --help)\n");
        return;
    }
    ASSERT_EQ(p.status, -1) << p.err;
    if (!c.note.empty()) {
        EXPECT_EQ(p.err, "vornek: " + c.note + "\n");
    }
    if (!c.rows.empty()) {
        EXPECT_EQ(row_names(p.s), c.rows);
        EXPECT_EQ(p.s.tally_added, c.tally_added);
    }
    if (c.cap_s >= 0) {
        EXPECT_DOUBLE_EQ(p.s.cap_s, c.cap_s);
    }
    if (c.timeout_s >= 0) {
        EXPECT_DOUBLE_EQ(p.s.timeout_s, c.timeout_s);
    }
}

const std::string tally = "baseline_tally";
const std::string ticket = "pthreads_vornek_ticket";
const std::string mcs = "pthreads_vornek_mcs";
// What tells a guard past its cliff from one that hangs, as the summary says it.
const std::string at_work =
    " (at work until the stop: the program's own threads used a tenth of a CPU or more, what it "
    "started not counted, or its trace counts hits done)";

INSTANTIATE_TEST_SUITE_P(
    Table, Options,
    testing::Values(
        option_case{"word_capitalised", {"--only", "Ticket"}, "", {tally, ticket}, true},
        option_case{"word_in_mixed_case", {"--only", "Mcs"}, "", {tally, mcs}, true},
        option_case{"name_in_capitals", {"--only", "PTHREADS_VORNEK_TICKET"}, "", {tally, ticket}, true},
        option_case{"repeated_only_adds", {"--only", "mcs", "--only", "ticket,Mcs"}, "",
                    {tally, ticket, mcs}, true},
        option_case{"tally_named", {"--only", "tally,ticket"}, "", {tally, ticket}, false},
        // The traced runs alone have no multiple of the floor; --list runs nothing.
        option_case{"traced_only", {"--explain-only", "--only", "ticket"}, "", {ticket}, false},
        option_case{"list", {"--list", "--only", "ticket"}, "", {ticket}, false},
        option_case{"word_of_several_rows", {"--only", "mutex"}, "",
                    {tally, "pthreads_vornek_locking", "pthreads_vornek_condvar",
                     "pthreads_vornek_adaptive"}, true, -1, -1,
                    "--only 'mutex' takes 3 rows: pthreads_vornek_locking, pthreads_vornek_condvar "
                    "and pthreads_vornek_adaptive"},
        option_case{"word_of_two_rows_after_one", {"--only", "spin,atomic"}, "",
                    {tally, "baseline_atomic", "pthreads_vornek_spin", "omp_vornek_atomic"}, true,
                    -1, -1, "--only 'atomic' takes 2 rows: baseline_atomic and omp_vornek_atomic"},
        option_case{"table_label", {"--only", "one mutex"}, "", {tally, "pthreads_vornek_locking"},
                    true},
        option_case{"label_in_capitals", {"--only", "MCS QUEUE LOCK"}, "", {tally, mcs}, true},
        // OpenMP critical alone, in one word: its label with a dash for the space.
        option_case{"label_as_one_word", {"--only", "OpenMP-critical"}, "",
                    {tally, "omp_vornek_critical"}, true},
        option_case{"label_with_its_comma", {"--only", "OpenMP critical, passive"}, "",
                    {tally, "omp_vornek_critical+passive"}, true},
        option_case{"word_typo_of_several_rows", {"--only", "mutx"},
                    "--only: 'mutx': did you mean mutex?"},
        option_case{"guard_label_a_word", {"--guard", "mine.cpp=ticket", "--only", "ticket"},
                    "--guard 'mine.cpp=ticket': the label 'ticket' is what --only takes for "
                    "pthreads_vornek_ticket: give the file a label of its own (FILE=LABEL)"},
        option_case{"preload_label_a_word", {"--preload=libmine.so=Passive"},
                    "--preload 'libmine.so=Passive': the label 'Passive' is what --only takes for "
                    "omp_vornek_critical+passive: give the library a label of its own "
                    "(LIB=LABEL)"},
        option_case{"guard_label_a_row", {"--guard", "mine.cpp=baseline_tally"},
                    "--guard 'mine.cpp=baseline_tally': the label 'baseline_tally' is what --only "
                    "takes for baseline_tally: give the file a label of its own (FILE=LABEL)"},
        option_case{"guard_named_by_its_file", {"--guard", "dir/spinlock.cpp"},
                    "--guard 'dir/spinlock.cpp': the label 'spinlock' is what --only takes for "
                    "pthreads_vornek_spin: give the file a label of its own (FILE=LABEL)"},
        option_case{"swapped_letters", {"--only", "tikcet"}, "--only: 'tikcet': did you mean ticket?"},
        option_case{"a_letter_short", {"--only", "ticket,pthreads_vornek_mc"},
                    "--only: 'pthreads_vornek_mc': did you mean pthreads_vornek_mcs?"},
        option_case{"typo_in_capitals", {"--only", "TIKCET"}, "--only: 'TIKCET': did you mean ticket?"},
        option_case{"nothing_close", {"--only", "fastest"},
                    "--only takes the row names that --help lists, got 'fastest'"},
        option_case{"format_twice", {"--format", "csv", "--format=json"},
                    "--format given twice: 'csv', then 'json'"},
        option_case{"format_twice_alike", {"--format=csv", "--format=csv"},
                    "--format given twice: 'csv', then 'csv'"},
        option_case{"cap_with_exponent", {"--cap", "1e0"}, "", {}, false, 1},
        option_case{"cap_microsecond", {"--cap", "1e-6"}, "", {}, false, 1e-6},
        option_case{"cap_capital_exponent", {"--cap=2.5E+1"}, "", {}, false, 25},
        option_case{"cap_leading_point", {"--cap", ".5"}, "", {}, false, 0.5},
        option_case{"cap_trailing_point", {"--cap", "+5."}, "", {}, false, 5},
        option_case{"timeout_with_exponent", {"--timeout", "1e0"}, "", {}, false, -1, 1},
        option_case{"timeout_a_day", {"--timeout", "8.64e4"}, "", {}, false, -1, 86400},
        option_case{"cap_exponent_without_digits", {"--cap", "1e"},
                    "--cap must be seconds above 0 and at most 86400, got '1e'"},
        option_case{"cap_hexadecimal", {"--cap", "0x10"},
                    "--cap must be seconds above 0 and at most 86400, got '0x10'"},
        option_case{"cap_infinite", {"--cap", "inf"},
                    "--cap must be seconds above 0 and at most 86400, got 'inf'"},
        option_case{"cap_past_a_day", {"--cap", "1e5"},
                    "--cap must be seconds above 0 and at most 86400, got '1e5'"},
        option_case{"timeout_negative", {"--timeout", "-1e0"},
                    "--timeout must be seconds above 0 and at most 86400, got '-1e0'"},
        option_case{"timeout_zero_exponent", {"--timeout", "0e5"},
                    "--timeout must be seconds above 0 and at most 86400, got '0e5'"}),
    case_name<option_case>);

// The help fits 80 columns and tells what the third table shows.
TEST(Help, FitsEightyColumnsAndExplainsTheThirdTable) {
    testing::internal::CaptureStdout();
    const parsed p = parse({"--help"});
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p.status, 0);
    size_t lines = 0;
    for (size_t at = 0; at < out.size(); ++lines) {
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        EXPECT_LE(line.size(), 80u) << line;
        at = end + 1;
    }
    EXPECT_GT(lines, 40u);
    for (const char* said : {"The third table", "the same worker taking it again",
                             "a handoff to a waiter on a CPU", "a handoff to a sleeper",
                             "measured over predicted from the unit costs"}) {
        EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << out;
    }
}

// ---- The summary -------------------------------------------------------------------------------

const program_entry* entry(const std::string& row) {
    for (const program_entry& p : all_rows) {
        if (row == p.row) {
            return &p;
        }
    }
    ADD_FAILURE() << "no row " << row;
    return &all_rows[0];
}

// A row as a case gives it: timed, with its fastest run, median and slowest; over a cap; or
// failed. The rows are made when the case runs, once the rows' list is.
struct made_row {
    std::string row;
    double lo = 0, mid = 0, hi = 0;
    double cap = 0;     // over this cap, when above 0
    std::string error;  // failed so, when not empty
};

// Every multiple is of a floor of 13 ms.
constexpr double floor_s = 0.013;

made_row timed(const std::string& row, double lo, double mid, double hi) {
    return {row, lo, mid, hi, 0, ""};
}
made_row capped(const std::string& row, double cap) {
    return {row, 0, 0, 0, cap, ""};
}
made_row failed(const std::string& row, const std::string& error) {
    return {row, 0, 0, 0, 0, error};
}

row_result made(const made_row& given) {
    row_result r;
    r.program = entry(given.row);
    r.hits = 1000000;
    if (given.cap > 0) {
        r.over_cap = true;
        r.cap_s = given.cap;
        r.x_floor = is_unit(*r.program) ? 0 : given.cap / floor_s;
    } else if (given.error.empty()) {
        r.timed = true;
        r.wall_min_s = given.lo;
        r.wall_s = given.mid;
        r.wall_max_s = given.hi;
        r.x_floor = given.mid / floor_s;
    } else {
        r.error = given.error;
    }
    return r;
}

const made_row the_floor = timed(tally, 0.012, floor_s, 0.014);

struct summary_case {
    std::string name;
    std::vector<made_row> rows;
    std::vector<std::string> present;  // in the summary's lines
    std::vector<std::string> absent;
    int runs = 3;
    double before = 0.001;  // other work's share of the CPUs
    double during = 0.001;
};

void PrintTo(const summary_case& c, std::ostream* os) {
    *os << c.name;
}

class Summary : public testing::TestWithParam<summary_case> {};

// The verdicts, the warnings and the recommendation, which comes last, from the rows given.
TEST_P(Summary, AnswersFromTheRowsThatFinished) {
    const summary_case& c = GetParam();
    std::vector<row_result> rows;
    for (const made_row& given : c.rows) {
        rows.push_back(made(given));
    }
    settings s;
    s.runs = c.runs;
    context ctx;
    ctx.cpus = 2;
    ctx.other_before = c.before;
    ctx.other_during = c.during;
    std::string text = "\n";
    for (const std::string& line : verdicts(rows, s)) {
        text += line + "\n";
    }
    text += busy_line(ctx) + "\n";
    for (const std::string& line : noise_warnings(rows, s.runs, ctx)) {
        text += line + "\n";
    }
    const std::string answer = recommendation(rows, s, ctx);
    EXPECT_EQ(answer.rfind("to choose, on these 2 CPUs with 4 threads", 0), 0u) << answer;
    text += answer + "\n";
    for (const std::string& said : c.present) {
        EXPECT_NE(text.find(said), std::string::npos) << said << "\n" << text;
    }
    for (const std::string& said : c.absent) {
        EXPECT_EQ(text.find(said), std::string::npos) << said << "\n" << text;
    }
}

// The rows of a default run as a quiet machine gives them: the two atomic adds overlap, and so
// do one mutex and the passive OpenMP program.
const std::vector<made_row> default_like = {
    the_floor,
    timed("baseline_atomic", 0.075, 0.078, 0.080),
    timed("pthreads_vornek_locking", 0.26, 0.275, 0.29),
    timed("pthreads_vornek_condvar", 0.93, 0.943, 0.95),
    timed("omp_vornek_critical+passive", 0.20, 0.213, 0.27),
    timed(ticket, 1.8, 1.87, 1.9),
    timed("omp_vornek_atomic", 0.076, 0.078, 0.082),
    timed("omp_vornek_reduction", 0.018, 0.020, 0.024),
};

std::vector<made_row> with(std::vector<made_row> rows, const std::vector<made_row>& more) {
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
}

// One mutex and the passive OpenMP program, whose runs overlap.
const std::vector<made_row> two_overlapping = {
    the_floor,
    timed("pthreads_vornek_locking", 0.26, 0.275, 0.29),
    timed("omp_vornek_critical+passive", 0.20, 0.213, 0.27),
};

INSTANTIATE_TEST_SUITE_P(
    Table, Summary,
    testing::Values(
        // 0.078 / 0.013 = 6.00; 0.213 / 0.013 = 16.4 and 0.275 / 0.013 = 21.2; 0.020 / 0.013 =
        // 1.54.
        summary_case{"default_run",
                     default_like,
                     {"to choose, on these 2 CPUs with 4 threads: for a counter shared at every "
                      "hit, one atomic add and OpenMP atomic could not be told apart in this run "
                      "(their runs overlap), 6.00x the floor; of the locks, OpenMP critical, "
                      "passive and one mutex could not be told apart in this run (their runs "
                      "overlap), 16.4 to 21.2x the floor; the OpenMP reduction, 1.54x the floor, "
                      "shares nothing per hit: it is a change of design, not a guard."},
                     {"cheapest of all guards: OpenMP reduction", "from the rows that finished"}},
        // One mutex overlaps the passive program, which overlaps the atomic add, but not the atomic
        // add itself: named beside the cheapest are only the rows that overlap it. 0.1 / 0.013 =
        // 7.69.
        summary_case{"a_chain_of_overlaps",
                     {the_floor, timed("baseline_atomic", 0.075, 0.078, 0.080),
                      timed("omp_vornek_critical+passive", 0.079, 0.10, 0.12),
                      timed("pthreads_vornek_locking", 0.11, 0.13, 0.15)},
                     {"for a counter shared at every hit, one atomic add and OpenMP critical, "
                      "passive could not be told apart in this run (their runs overlap), 6.00 to "
                      "7.69x the floor."},
                     {"one mutex could not"}},
        // 0.011 / 0.013 = 0.846, 0.012 / 0.013 = 0.923: below the floor's median.
        summary_case{"below_the_floor",
                     {the_floor, timed("omp_vornek_atomic", 0.0105, 0.012, 0.0125),
                      timed("omp_vornek_reduction", 0.010, 0.011, 0.012)},
                     {"OpenMP atomic, no different from the floor; the OpenMP reduction, no "
                      "different from the floor, shares nothing per hit"},
                     {"0.85x", "0.846", "0.92x", "0.923"}},
        // The floor's atomic add and OpenMP atomic are one instruction: named together though
        // their runs are apart, and which to choose is said once, in the answer. 0.0299 / 0.013
        // = 2.30, 0.0369 / 0.013 = 2.84.
        summary_case{"one_instruction_named_together",
                     {the_floor, timed("baseline_atomic", 0.029, 0.0299, 0.030),
                      timed("omp_vornek_atomic", 0.036, 0.0369, 0.038),
                      timed("pthreads_vornek_locking", 0.26, 0.275, 0.29)},
                     {"for a counter shared at every hit, one atomic add and OpenMP atomic, the "
                      "same instruction (an atomic add to the counter, no section), 2.30 to 2.84x "
                      "the floor; of the locks, one mutex, 21.2x the floor."},
                     {"cheapest of all guards", "OpenMP atomic, 2.84x", "one atomic add, 2.30x"}},
        // A row whose runs overlap the cheapest's beside one that is its instruction.
        summary_case{"one_instruction_and_an_overlap",
                     {the_floor, timed("baseline_atomic", 0.029, 0.0299, 0.030),
                      timed("omp_vornek_atomic", 0.036, 0.0369, 0.038),
                      timed("omp_vornek_critical+passive", 0.0295, 0.031, 0.033)},
                     {"for a counter shared at every hit, one atomic add / OpenMP critical, "
                      "passive / OpenMP atomic (one atomic add and OpenMP atomic are the same "
                      "instruction; the runs of OpenMP critical, passive overlap those of one "
                      "atomic add), 2.30 to 2.84x the floor."},
                     {"cheapest of all guards"}},
        // Two queue locks over the same cap, as on 2 CPUs: never ranked between them.
        summary_case{"two_over_the_same_cap",
                     with(default_like, {capped(mcs, 5)}),
                     {"over the cap: MCS queue lock, its timed run stopped at 5.00 s: a guard past "
                      "its cliff is a result, not a failure" + at_work + ".",
                      "dearest of all guards: MCS queue lock, over the cap of 5.00 s",
                      ", from the rows that finished: ", "; MCS queue lock went over the cap of "
                      "5.00 s here."},
                     {}},
        summary_case{"queue_locks_over_the_cap",
                     {the_floor, timed("baseline_atomic", 0.075, 0.078, 0.080),
                      timed("pthreads_vornek_locking", 0.26, 0.275, 0.29), capped(ticket, 5),
                      capped(mcs, 5)},
                     {"\nover the cap: ticket lock and MCS queue lock, their timed runs stopped at "
                      "5.00 s: guards past their cliff are a result, not a failure" + at_work + ".\n",
                      "dearest of all guards: ticket lock and MCS queue lock, each over the cap "
                      "of 5.00 s (stopped there, their order is not known).",
                      "of the locks, one mutex, 21.2x the floor; ticket lock and MCS queue lock "
                      "went over the cap of 5.00 s here."},
                     {"over the cap: MCS", "dearest of all guards: ticket lock,",
                      "dearest of all guards: MCS queue lock,"}},
        // The cap shorter than the floor's run: every row stopped at it, nothing ranked, no
        // cliff, the cap as given, one line for all.
        summary_case{"cap_below_the_floor",
                     {capped(tally, 0.001), capped("baseline_atomic", 0.001),
                      capped("pthreads_vornek_locking", 0.001)},
                     {"\nover the cap: private tally / one atomic add / one mutex, their timed "
                      "runs stopped at 0.001 s.\n",
                      "warning: the cap of 0.001 s is shorter than the private tally's run",
                      "with 4 threads: none, for no guard finished"},
                     {"cliff is a result", "dearest", "cheapest", "<0.01", "over the cap: one"}},
        summary_case{"failures_alike_in_one_line",
                     {the_floor, timed(ticket, 1.8, 1.87, 1.9),
                      failed("pthreads_vornek_spin", "killed by signal 9"),
                      failed(mcs, "killed by signal 9")},
                     {"\nfailed: spinlock and MCS queue lock: killed by signal 9.\n",
                      "spinlock and MCS queue lock failed or did not run."},
                     {"failed: spinlock:"}},
        // Noise: the hint to make more runs only where more runs could tell rows apart.
        summary_case{"overlap_after_ten_quiet_runs", two_overlapping,
                     {"overlap: their order may flip"},
                     {"try --runs", "busy machine", "carry its noise"}, 10},
        summary_case{"overlap_after_three_quiet_runs", two_overlapping,
                     {"\n(too few runs: try --runs 10)\n"}, {"busy machine"}, 3},
        summary_case{"overlap_after_ten_busy_runs", two_overlapping,
                     {"\n(a busy machine: a quiet one may tell them apart)\n",
                      "warning: other work kept these CPUs 20% busy during the runs (<1% just "
                      "before): the figures carry its noise"},
                     {"try --runs"}, 10, 0.001, 0.2},
        summary_case{"overlap_after_three_busy_runs", two_overlapping,
                     {"\n(a busy machine, or too few runs: try --runs 10)\n"}, {}, 3, 0.001, 0.2},
        summary_case{"no_overlap_no_hint",
                     {the_floor, timed("pthreads_vornek_locking", 0.26, 0.275, 0.29),
                      timed(ticket, 1.8, 1.87, 1.9)},
                     {}, {"try --runs", "overlap"}},
        // Busy only before the rows: said so, and not that the figures carry its noise.
        summary_case{"busy_just_before", two_overlapping,
                     {"\nother work kept these CPUs <1% busy during the runs, though 14% just "
                      "before them: the rows ran on a quiet machine.\n"},
                     {"carry its noise", "busy machine", "warning: other work"}, 3, 0.14, 0.001},
        // 0.35 / 0.1 = 3.5.
        summary_case{"one_row_spread_several_fold",
                     {the_floor, timed("pthreads_vornek_spin", 0.1, 0.2, 0.35),
                      timed(ticket, 1.8, 1.87, 1.9)},
                     {"\nwarning: the runs of spinlock (0.100-0.350 s) spread 3.5-fold: its median "
                      "is not settled\n"},
                     {"ticket lock (1.800"}},
        summary_case{"rows_spread_several_fold",
                     {the_floor, timed("pthreads_vornek_spin", 0.1, 0.2, 0.35),
                      timed(ticket, 0.6, 1.87, 1.9)},
                     {"\nwarning: the runs of spinlock (0.100-0.350 s) and ticket lock "
                      "(0.600-1.900 s) spread 3-fold or more: their medians are not settled\n"},
                     {}}),
    case_name<summary_case>);

// Waits found bent beyond chance are never shown as two equal shares: each takes the digits that
// tell it from the other.
TEST(Summary, BentWaitsShowTwoSharesApart) {
    for (const auto& [timed_steps, all_steps, said] :
         std::vector<std::tuple<double, double, std::string>>{
             {0.136, 0.144, "took the counter at 13.6% against 14.4% of all steps"},
             {0.1404, 0.1397, "took the counter at 14.04% against 13.97% of all steps"},
             {0.10, 0.30, "took the counter at 10% against 30% of all steps"}}) {
        std::vector<row_result> rows = {made(the_floor),
                                        made(timed("omp_vornek_critical+passive", 0.20, 0.213, 0.27))};
        row_result& r = rows[1];
        r.traced = true;
        r.user_s = r.sys_s = 0.3;
        r.why.waited_share = 0.03;
        r.why.wait_samples = 100000;
        r.why.wait_p99_ns = 1860;
        r.why.owner_changes_per_hit = all_steps;
        r.why.sampled_owner_share = timed_steps;
        r.why.waits_bent = true;
        settings s;
        std::string text;
        for (const std::string& line : verdicts(rows, s)) {
            text += line + "\n";
        }
        EXPECT_NE(text.find(said), std::string::npos) << said << "\n" << text;
    }
}

// The answer names the machine's CPUs as a reader would say them, one CPU included.
TEST(Answer, NamesOneCpuAsSuch) {
    const std::vector<row_result> rows = {made(the_floor), made(timed("baseline_atomic", 0.075, 0.078, 0.080)),
                                          made(timed("pthreads_vornek_locking", 0.26, 0.275, 0.29))};
    settings s;
    context ctx;
    ctx.cpus = 1;
    EXPECT_EQ(recommendation(rows, s, ctx).rfind("to choose, on this CPU with 4 threads: ", 0), 0u)
        << recommendation(rows, s, ctx);
    ctx.other_before = ctx.other_during = 0.001;
    EXPECT_EQ(busy_line(ctx), "other work kept this CPU <1% busy during the runs.");
    ctx.cpus = 15;
    EXPECT_EQ(recommendation(rows, s, ctx).rfind("to choose, on these 15 CPUs with 4 threads: ", 0), 0u)
        << recommendation(rows, s, ctx);
}

// A cap as the table and the summary show it: as given, however small.
TEST(SecondsText, ShowsTheCapAsGiven) {
    EXPECT_EQ(seconds_text(0.001), "0.001");
    EXPECT_EQ(seconds_text(1e-6), "0.000001");
    EXPECT_EQ(seconds_text(0.0025), "0.0025");
    EXPECT_EQ(seconds_text(5), "5.00");
    EXPECT_EQ(seconds_text(600), "600");
}

}  // namespace

namespace {

// The JSON's summary says, as the table's header does, that the private tally ran unasked, and
// ends, as the table's summary does, with which to choose.
TEST(JsonSummary, NamesTheAddedTallyAndEndsWithTheAnswer) {
    settings s;
    s.tally_added = true;
    s.rows = {entry(tally), entry(ticket)};
    const std::vector<row_result> rows = {made(the_floor), made(timed(ticket, 1.8, 1.87, 1.9))};
    context c;
    c.cpus = 2;
    const std::string json = json_text(rows, s, c);
    const size_t summary = json.find("\"summary\": [");
    ASSERT_NE(summary, std::string::npos) << json;
    const size_t end = json.find(']', summary);
    const size_t note = json.find("\"the private tally runs as well, though --only did not name it",
                                  summary);
    const size_t answer = json.find("\"to choose, on these 2 CPUs with 4 threads: for a counter "
                                    "shared at every hit, ticket lock, 144x the floor.\"",
                                    summary);
    EXPECT_LT(note, end) << json;
    EXPECT_LT(answer, end) << json;
    EXPECT_GT(json.find("\", \"", answer), end) << "not the last line: " << json.substr(answer);
}

}  // namespace
