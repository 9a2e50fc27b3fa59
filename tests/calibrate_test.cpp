// The machine's unit costs: that what is measured comes out whole and consistent (no speed is
// asserted, nor which of two figures is the faster), that what cannot be measured says so, that
// no step waits unbounded, and that a saved file is read strictly and compared by the factor of
// two, against values worked out by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/calibrate.hpp"
#include "support/handoff.hpp"

namespace {

template <class Row>
std::string row_name(const testing::TestParamInfo<Row>& row) {
    return row.param.name;
}

// Limits far past what any step takes here, so that a busy machine (the tests run side by side)
// slows the figures down but never fails them; the limits themselves are tested apart.
calibrate_options patient(std::vector<int> cpus) {
    calibrate_options o;
    o.cpus = std::move(cpus);
    o.pair_limit_s = 20;
    o.table_limit_s = 60;
    o.wake_limit_s = 20;
    return o;
}

// At most three of the CPUs this process may use: every pair between them is measured.
std::vector<int> some_cpus() {
    std::vector<int> cpus = allowed_cpus();
    cpus.resize(std::min<size_t>(cpus.size(), 3));
    return cpus;
}

bool is_pair_key(const std::string& key) {
    return key.compare(0, 8, "handoff.") == 0 && key != "handoff.min" && key != "handoff.max";
}

class MeasuredFigures : public testing::Test {
  protected:
    static void SetUpTestSuite() { measured = new calibration(calibrate(patient(some_cpus()))); }
    static void TearDownTestSuite() { delete measured; }
    static const calibration* measured;
};

const calibration* MeasuredFigures::measured = nullptr;

TEST_F(MeasuredFigures, EachIsAPositiveMedianBetweenItsQuartiles) {
    const calibration& c = *measured;
    // Only a wake across CPUs may fail: where other work keeps the CPUs busy, a wake can find
    // its thread not yet asleep every time (the pair summaries' case checks that it is said).
    for (const std::string& e : c.errors) {
        EXPECT_TRUE(e.rfind("wake.near (", 0) == 0 || e.rfind("wake.far (", 0) == 0) << e;
    }
    EXPECT_NE(find_figure(c, "wake.same"), nullptr);
    EXPECT_NE(find_figure(c, "futex_call"), nullptr);
    for (const figure& f : c.figures) {
        EXPECT_GT(f.ns.q1, 0) << f.key;
        EXPECT_LE(f.ns.q1, f.ns.median) << f.key;
        EXPECT_LE(f.ns.median, f.ns.q3) << f.key;
        EXPECT_GE(f.ns.samples, 1) << f.key;
    }
}

// Every pair measured once; the fastest and slowest pairs bound them all and the median over
// them, and the wakes across CPUs ran on exactly those two pairs.
TEST_F(MeasuredFigures, PairSummariesBoundEveryPair) {
    const calibration& c = *measured;
    if (c.cpus.size() < 2) {
        GTEST_SKIP() << "one CPU: no pairs";
    }
    const figure* all = find_figure(c, "handoff");
    const figure* low = find_figure(c, "handoff.min");
    const figure* high = find_figure(c, "handoff.max");
    ASSERT_TRUE(all != nullptr && low != nullptr && high != nullptr);
    int pairs = 0;
    for (const figure& f : c.figures) {
        if (is_pair_key(f.key)) {
            ++pairs;
            EXPECT_EQ(f.key,
                      "handoff." + std::to_string(f.cpus[0]) + "-" + std::to_string(f.cpus[1]));
            EXPECT_LE(low->ns.median, f.ns.median) << f.key;
            EXPECT_LE(f.ns.median, high->ns.median) << f.key;
        }
    }
    EXPECT_EQ(pairs, c.pairs_possible);
    EXPECT_EQ(all->ns.samples, pairs);
    EXPECT_LE(low->ns.median, all->ns.median);
    EXPECT_LE(all->ns.median, high->ns.median);
    // A wake across CPUs that a busy machine keeps past its limit is an error line, not a figure.
    for (const auto& [key, pair] : {std::pair{"wake.near", low}, std::pair{"wake.far", high}}) {
        const figure* wake = find_figure(c, key);
        if (wake == nullptr) {
            const bool said = std::any_of(c.errors.begin(), c.errors.end(), [&](const std::string& e) {
                return e.rfind(std::string(key) + " (", 0) == 0;
            });
            EXPECT_TRUE(said) << key << ": neither measured nor said why";
            continue;
        }
        EXPECT_EQ(wake->cpus, pair->cpus) << key;
    }
}

// The saved form reads back as the same figures, every one of them compared.
TEST_F(MeasuredFigures, SavedFormReadsBackAsTheSameFigures) {
    saved_calibration back;
    std::string error;
    ASSERT_TRUE(parse_calibration(calibration_text(*measured), "saved", &back, &error)) << error;
    const calibration_comparison m = compare_calibrations(back, saved_form(*measured));
    EXPECT_EQ(m.compared, static_cast<int>(measured->figures.size()));
    EXPECT_TRUE(m.changed.empty());
    EXPECT_TRUE(m.missing.empty());
    EXPECT_EQ(m.machine_note, "");
}

// The threads of this process, as the kernel lists them.
size_t threads_now() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        n += entry.is_directory() ? 1u : 0u;
    }
    return n;
}

// vornek measures in its own process before it starts its programs, which inherit its affinity:
// every pinned step runs on a thread of its own, which has ended when calibrate() returns.
TEST(Calibration, LeavesTheCallersAffinityAndNoThreadBehind) {
    cpu_set_t before;
    CPU_ZERO(&before);
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    // A sanitizer's runtime starts a thread of its own at the first thread made: made here first,
    // it is not counted as the calibration's.
    std::thread([] {}).join();
    const size_t threads = threads_now();
    const calibration c = calibrate(patient(some_cpus()));
    EXPECT_EQ(c.errors, std::vector<std::string>{});
    cpu_set_t after;
    CPU_ZERO(&after);
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&before, &after)) << CPU_COUNT(&before) << " CPUs before, "
                                            << CPU_COUNT(&after) << " after";
    EXPECT_EQ(threads_now(), threads);
}

// On one CPU nothing needs a pair: those figures are absent, said why, and nothing failed.
TEST(Calibration, OneCpuGivesNoPairFigureAndNoFailure) {
    const int cpu = allowed_cpus().at(0);
    const calibration c = calibrate(patient({cpu}));
    EXPECT_EQ(c.errors, std::vector<std::string>{});
    EXPECT_EQ(c.absent, (std::vector<std::string>{"handoff: needs two CPUs, has 1",
                                                  "wake.near, wake.far: need two CPUs, has 1"}));
    EXPECT_EQ(c.pairs_possible, 0);
    std::vector<std::string> keys;
    for (const figure& f : c.figures) {
        keys.push_back(f.key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"wake.same", "futex_call", "wake_call"}));
    EXPECT_EQ(find_figure(c, "wake.same")->cpus, std::vector<int>{cpu});
    EXPECT_EQ(machine_name(c).substr(machine_name(c).size() - 6), "-1-cpu");
}

// A step that cannot be pinned or does not end within its limit gives an error line and leaves
// its figures out; the rest is still measured.
struct bounded_case {
    const char* name;
    bool needs_two;
    std::function<void(calibrate_options&)> set;
    // Expected errors and absences; %a and %b stand for the first two CPUs.
    std::vector<std::string> errors;
    std::vector<std::string> absent;
};

void PrintTo(const bounded_case& c, std::ostream* os) {
    *os << c.name;
}

std::string with_cpus(std::string text, int a, int b) {
    for (const auto& [mark, cpu] : {std::pair<std::string, int>{"%a", a}, {"%b", b}}) {
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
            text.replace(at, 2, std::to_string(cpu));
        }
    }
    return text;
}

class BoundedStep : public testing::TestWithParam<bounded_case> {};

TEST_P(BoundedStep, GivesAnErrorLineAndNoFigure) {
    const bounded_case& row = GetParam();
    const std::vector<int> cpus = allowed_cpus();
    if (row.needs_two && cpus.size() < 2) {
        GTEST_SKIP() << "needs two CPUs";
    }
    const int a = cpus[0];
    const int b = row.needs_two ? cpus[1] : 1023;
    calibrate_options o = patient({a, b});
    row.set(o);
    const calibration c = calibrate(o);
    std::vector<std::string> errors;
    std::vector<std::string> absent;
    for (const std::string& line : row.errors) {
        errors.push_back(with_cpus(line, a, b));
    }
    for (const std::string& line : row.absent) {
        absent.push_back(with_cpus(line, a, b));
    }
    EXPECT_EQ(c.errors, errors);
    EXPECT_EQ(c.absent, absent);
    EXPECT_EQ(find_figure(c, "handoff"), nullptr);
    EXPECT_NE(find_figure(c, "futex_call"), nullptr);
}

const char* const no_pair = "wake.near, wake.far: no pair's handoff measured to choose by";

INSTANTIATE_TEST_SUITE_P(
    Calibration, BoundedStep,
    testing::Values(
        bounded_case{"UnpinnableCpu",
                     false,
                     [](calibrate_options&) {},
                     {"handoff: cannot pin a thread to CPU 1023: Invalid argument"},
                     {no_pair}},
        bounded_case{"PairPastItsLimit",
                     true,
                     [](calibrate_options& o) {
                         o.handoff_trips = 100000000;
                         o.pair_limit_s = 0.05;
                     },
                     {"handoff: CPUs %a and %b did not hand a line back and forth within 0.05 s"},
                     {no_pair}},
        bounded_case{"TablePastItsLimit",
                     false,
                     [](calibrate_options& o) { o.table_limit_s = 0; },
                     {"handoff: 1 of 1 pairs left out, past the table's 0 s"},
                     {no_pair}},
        // One side gives up at the limit and stops waking the other, which must not sleep on.
        bounded_case{"WakesPastTheirLimit",
                     false,
                     [](calibrate_options& o) {
                         o.table_limit_s = 0;
                         o.wake_round_trips = 1000000;
                         o.wake_limit_s = 0.05;
                     },
                     {"wake.same (CPU %a): the wakes did not end within 0.05 s",
                      "handoff: 1 of 1 pairs left out, past the table's 0 s"},
                     {no_pair}}),
    row_name<bounded_case>);

struct spread_case {
    const char* name;
    std::vector<double> values;
    double median;
    double q1;
    double q3;
};

void PrintTo(const spread_case& c, std::ostream* os) {
    *os << c.name;
}

class Spread : public testing::TestWithParam<spread_case> {};

// Quartiles between the nearest order statistics, worked out by hand: the p-quantile of n sorted
// values lies at position p(n - 1), counted from 0.
TEST_P(Spread, MedianAndQuartilesOfTheSamples) {
    const spread_case& row = GetParam();
    const spread s = spread_of(row.values);
    EXPECT_DOUBLE_EQ(s.median, row.median);
    EXPECT_DOUBLE_EQ(s.q1, row.q1);
    EXPECT_DOUBLE_EQ(s.q3, row.q3);
    EXPECT_EQ(s.samples, static_cast<int>(row.values.size()));
}

INSTANTIATE_TEST_SUITE_P(Calibration, Spread,
                         testing::Values(spread_case{"One", {7}, 7, 7, 7},
                                         spread_case{"FourUnsorted", {4, 1, 3, 2}, 2.5, 1.75, 3.25},
                                         spread_case{"FiveEven", {50, 10, 40, 20, 30}, 30, 20, 40},
                                         spread_case{"OneFarOff", {1, 100, 1}, 1, 1, 50.5}),
                         row_name<spread_case>);

const std::string head = "# a file of figures\ncpu=AMD EPYC\ncpus=0-7\nseconds=0.4\n";

struct comparison_case {
    const char* name;
    std::string before;
    std::string now;
    std::vector<std::string> changed;
    std::vector<std::string> missing;
    int compared;
    std::string machine_note;
};

void PrintTo(const comparison_case& c, std::ostream* os) {
    *os << c.name;
}

class Comparison : public testing::TestWithParam<comparison_case> {};

TEST_P(Comparison, FlagsExactlyTheFiguresMovedPastTwice) {
    const comparison_case& row = GetParam();
    saved_calibration before;
    saved_calibration now;
    std::string error;
    ASSERT_TRUE(parse_calibration(row.before, "before", &before, &error)) << error;
    ASSERT_TRUE(parse_calibration(row.now, "now", &now, &error)) << error;
    const calibration_comparison m = compare_calibrations(before, now);
    std::vector<std::string> changed;
    for (const figure_change& c : m.changed) {
        changed.push_back(c.key);
        EXPECT_DOUBLE_EQ(c.before_ns, before.figures[c.key]);
        EXPECT_DOUBLE_EQ(c.now_ns, now.figures[c.key]);
    }
    EXPECT_EQ(changed, row.changed);
    EXPECT_EQ(m.missing, row.missing);
    EXPECT_EQ(m.compared, row.compared);
    EXPECT_EQ(m.machine_note, row.machine_note);
}

INSTANTIATE_TEST_SUITE_P(
    Calibration, Comparison,
    testing::Values(
        comparison_case{"WithinTwiceEitherWay",
                        head + "handoff=100\nwake.same=1000\n",
                        head + "handoff=199\nwake.same=501\n",
                        {},
                        {},
                        2,
                        ""},
        comparison_case{"PastTwiceEitherWay",
                        head + "handoff=100\nwake.same=1000\nfutex_call=250\n",
                        head + "handoff=201\nwake.same=499\nfutex_call=260\n",
                        {"handoff", "wake.same"},
                        {},
                        3,
                        ""},
        comparison_case{"ExactlyTwiceIsNotPast",
                        head + "handoff=100\nwake.far=3000\n",
                        head + "handoff=200\nwake.far=1500\n",
                        {},
                        {},
                        2,
                        ""},
        comparison_case{"QuartilesCountsAndPlacesAreNoFigures",
                        head + "handoff.min=50\nhandoff.min.q1=1\nhandoff.min.q3=2\n"
                               "handoff.min.n=7\nhandoff.min.cpus=0,1\n",
                        "cpu=AMD EPYC\ncpus=0-7\nseconds=9\nhandoff.min=60\nhandoff.min.q1=40\n"
                        "handoff.min.q3=90\nhandoff.min.n=70\nhandoff.min.cpus=2,3\n",
                        {},
                        {},
                        1,
                        ""},
        comparison_case{"EachPairOnItsOwn",
                        head + "handoff=240\nhandoff.0-1=50\nhandoff.0-2=240\nhandoff.1-2=250\n",
                        head + "handoff=245\nhandoff.0-1=250\nhandoff.0-2=240\nhandoff.1-2=110\n",
                        {"handoff.0-1", "handoff.1-2"},
                        {},
                        4,
                        ""},
        comparison_case{"SavedButNotMeasuredNow",
                        head + "handoff=240\nwake.near=20000\nwake.far=30000\n",
                        head + "handoff=480.5\nwake.far=30000\nwake.same=3000\n",
                        {"handoff"},
                        {"wake.near"},
                        2,
                        ""},
        comparison_case{"AnotherCpuSet",
                        head + "handoff=240\n",
                        "cpu=AMD EPYC\ncpus=9-10\nhandoff=210\n",
                        {},
                        {},
                        1,
                        "saved on AMD EPYC, CPUs 0-7; now on AMD EPYC, CPUs 9-10"},
        // A file that does not name its machine is held to the rest; the note names what the
        // file names.
        comparison_case{"NoMachineSaved", "handoff=240\n", head + "handoff=240\n", {}, {}, 1, ""},
        comparison_case{"OnlyTheCpusSaved",
                        "cpus=0-7\nhandoff=240\n",
                        "cpu=AMD EPYC\ncpus=9-10\nhandoff=240\n",
                        {},
                        {},
                        1,
                        "saved on CPUs 0-7; now on CPUs 9-10"},
        comparison_case{"OnlyTheModelSaved",
                        "cpu=Intel Xeon\nhandoff=240\n",
                        "cpu=AMD EPYC\ncpus=9-10\nhandoff=240\n",
                        {},
                        {},
                        1,
                        "saved on Intel Xeon; now on AMD EPYC"},
        // The model is the one value of free text: its bytes come out as \xHH.
        comparison_case{"ModelWithAnEscapeSequence",
                        "cpu=AMD\x1b[2K EPYC\ncpus=0-7\nhandoff=240\n",
                        head + "handoff=240\n",
                        {},
                        {},
                        1,
                        "saved on AMD\\x1b[2K EPYC, CPUs 0-7; now on AMD EPYC, CPUs 0-7"}),
    row_name<comparison_case>);

// A scratch directory, removed with what is in it.
struct scratch_dir {
    std::string path;
    scratch_dir() {
        char name[] = "/tmp/calibrate_test.XXXXXX";
        path = mkdtemp(name);
    }
    ~scratch_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

struct malformed_case {
    const char* name;
    // The file's text; none: no such file; a directory or a FIFO in its place.
    enum { text, none, directory, fifo } kind;
    std::string content;
    // The error after the file's name (or after "cannot read NAME").
    std::string error;
};

void PrintTo(const malformed_case& c, std::ostream* os) {
    *os << c.name;
}

class MalformedFile : public testing::TestWithParam<malformed_case> {};

TEST_P(MalformedFile, GivesOneLineSayingWhereAndWhat) {
    const malformed_case& row = GetParam();
    const scratch_dir dir;
    const std::string path = dir.path + "/saved.txt";
    if (row.kind == malformed_case::text) {
        std::ofstream(path, std::ios::binary) << row.content;
    } else if (row.kind == malformed_case::directory) {
        mkdir(path.c_str(), 0700);
    } else if (row.kind == malformed_case::fifo) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    }
    // A reader that waits on the FIFO is let go after a while by a writer that opens it and
    // writes nothing: a refusal that came only then would read no figures.
    std::atomic<bool> read{false};
    std::thread writer([&] {
        for (int i = 0; row.kind == malformed_case::fifo && !read && i < 3000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (; row.kind == malformed_case::fifo && !read;) {
            const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    saved_calibration out;
    out.cpus = "untouched";
    std::string error;
    const bool ok = read_calibration(path, &out, &error);
    read = true;
    writer.join();
    EXPECT_FALSE(ok);
    const std::string expected =
        row.kind == malformed_case::text ? path + row.error : "cannot read " + path + row.error;
    EXPECT_EQ(error, expected);
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_EQ(out.cpus, "untouched");
}

const std::string key_expected =
    "a line KEY=VALUE, the key of letters, digits, '.', '-', '_' or '+', expected, got ";

INSTANTIATE_TEST_SUITE_P(
    Calibration, MalformedFile,
    testing::Values(
        malformed_case{"NoSuchFile", malformed_case::none, "", ": No such file or directory"},
        malformed_case{"Directory", malformed_case::directory, "", ": Is a directory"},
        malformed_case{"Fifo", malformed_case::fifo, "", ": not a regular file but a FIFO"},
        malformed_case{"Empty", malformed_case::text, "", ": no figures in it"},
        malformed_case{"OnlyTheMachine", malformed_case::text, head, ": no figures in it"},
        malformed_case{"NoEquals", malformed_case::text, head + "handoff\n",
                       ":5: " + key_expected + "'handoff'"},
        malformed_case{"KeyWithASpace", malformed_case::text, "hand off=240\n",
                       ":1: " + key_expected + "'hand off=240'"},
        malformed_case{"Word", malformed_case::text, "handoff=fast\n",
                       ":1: handoff needs a time in ns above 0, got 'fast'"},
        malformed_case{"Unit", malformed_case::text, "handoff=240ns\n",
                       ":1: handoff needs a time in ns above 0, got '240ns'"},
        malformed_case{"Zero", malformed_case::text, "wake.same=0\n",
                       ":1: wake.same needs a time in ns above 0, got '0'"},
        malformed_case{"NotFinite", malformed_case::text, "handoff=1\nwake.far=inf\n",
                       ":2: wake.far needs a time in ns above 0, got 'inf'"},
        malformed_case{"PastASecond", malformed_case::text, "handoff=1e308\n",
                       ":1: handoff needs a time in ns of at most 1e9 (a second), got '1e308'"},
        malformed_case{"QuartilePastASecond", malformed_case::text,
                       "handoff=1\nhandoff.q3=1000000000.5\n",
                       ":2: handoff.q3 needs a time in ns of at most 1e9 (a second), got "
                       "'1000000000.5'"},
        malformed_case{"NegativeQuartile", malformed_case::text, "handoff=1\nhandoff.q1=-1\n",
                       ":2: handoff.q1 needs a time in ns above 0, got '-1'"},
        malformed_case{"Twice", malformed_case::text, "handoff=1\nhandoff=2\n",
                       ":2: handoff given a second time, got '2'"},
        malformed_case{"FractionalCount", malformed_case::text, "handoff=1\nhandoff.n=2.5\n",
                       ":2: handoff.n needs a count of samples, 1 or more, got '2.5'"},
        malformed_case{"CpuListAsAWord", malformed_case::text, "cpus=all\nhandoff=1\n",
                       ":1: cpus needs a CPU list such as 0-7 or 9,10, got 'all'"},
        malformed_case{"WindowsLineEnds", malformed_case::text, "handoff=240\r\n",
                       ":1: handoff needs a time in ns above 0, got '240\\r'"},
        malformed_case{"EscapeSequence", malformed_case::text, "futex_call=1\x1b[2K\n",
                       ":1: futex_call needs a time in ns above 0, got '1\\x1b[2K'"}),
    row_name<malformed_case>);

}  // namespace
