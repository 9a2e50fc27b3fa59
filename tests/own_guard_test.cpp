// vornek --guard and --preload end to end: a user's guard file is built, checked, traced and
// race-checked as a row of its own, and cached; a broken one is refused with its reason; a
// preloaded library reaches its own rows' processes and no other.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.hpp"

namespace fs = std::filesystem;

namespace {

const std::string vornek = std::string(VORNEK_BUILD_BIN) + "/vornek";
const std::string examples = std::string(VORNEK_SOURCE_DIR) + "/examples";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// vornek's CSV, one map per row by the header's names (no field here holds a comma).
std::map<std::string, std::map<std::string, std::string>> csv_by_row(const std::string& out) {
    std::map<std::string, std::map<std::string, std::string>> rows;
    const std::vector<std::string> lines = lines_of(out);
    if (lines.empty()) {
        return rows;
    }
    const auto cells = [](const std::string& line) {
        std::vector<std::string> c(1);
        bool quoted = false;
        for (const char ch : line) {
            if (ch == '"') {
                quoted = !quoted;
            } else if (ch == ',' && !quoted) {
                c.emplace_back();
            } else {
                c.back() += ch;
            }
        }
        return c;
    };
    const std::vector<std::string> names = cells(lines[0]);
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> c = cells(lines[i]);
        std::map<std::string, std::string> row;
        for (size_t k = 0; k < names.size() && k < c.size(); ++k) {
            row[names[k]] = c[k];
        }
        rows[row["row"]] = row;
    }
    return rows;
}

// A scratch directory with a cache of its own, so that every test builds what it runs.
class OwnGuard : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vornek-own-guard-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        cache = dir + "/cache";
    }
    void TearDown() override {
        fs::remove_all(dir);
    }

    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text;
        return path;
    }

    run_result run(std::vector<std::string> args, std::vector<std::string> env = {}) {
        run_options o;
        o.env = {"XDG_CACHE_HOME=" + cache, "COLUMNS=200", "-CXX"};
        o.env.insert(o.env.end(), env.begin(), env.end());
        o.time_limit_s = 240;
        return run_program(vornek, args, o);
    }

    std::string dir;
    std::string cache;
};

std::string example(const std::string& name) {
    std::ifstream in(examples + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A guard that compiles and is exact is a row of every table, recounted, traced, with its
// uncontended path and timeline, in CSV and JSON; its path may hold blanks and quotes, and no
// shell reads it.
TEST_F(OwnGuard, ExactGuardIsARowOfEveryTable) {
    const std::string file = write("a dir/it's \"my\" $(lock).cpp", example("ttas_backoff.cpp"));
    const run_result table = run({"--guard", file + "=mine", "--only", "baseline_tally,mine", "--runs",
                                  "1", "--trace-dir", dir, "200000", "2"});
    ASSERT_EQ(table.status, 0) << table.err << table.out;
    // In every table the floor is in.
    int tables = 0;
    int floor_tables = 0;
    for (const std::string& line : lines_of(table.out)) {
        tables += line.rfind("  mine ", 0) == 0 ? 1 : 0;
        floor_tables += line.rfind("  private tally ", 0) == 0 ? 1 : 0;
    }
    EXPECT_GE(floor_tables, 3) << table.out;
    EXPECT_EQ(tables, floor_tables) << table.out;
    EXPECT_TRUE(fs::exists(dir + "/timeline-mine.dat")) << table.err;
    for (const char* format : {"csv", "json"}) {
        const run_result r = run({"--guard", file + "=mine", "--only", "mine,baseline_tally", "--runs",
                                  "1", "--format", format, "200000", "2"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("mine"), std::string::npos) << r.out;
        if (std::string(format) == "csv") {
            auto rows = csv_by_row(r.out);
            ASSERT_EQ(rows.count("mine"), 1u) << r.out;
            EXPECT_EQ(rows["mine"]["error"], "");
            EXPECT_EQ(rows["mine"]["status"], "exact") << r.out;
            EXPECT_EQ(rows["mine"]["traced_status"], "exact") << r.out;
            EXPECT_NE(rows["mine"]["path_ns"], "");
            EXPECT_NE(rows["mine"]["wall_s"], "");
        }
    }
}

struct refusal_case {
    const char* label;
    std::string guard;  // the guard's file, or "" for a library to preload
    std::vector<std::string> options;
    std::vector<std::string> said;  // what the error says
    int status;
};

void PrintTo(const refusal_case& c, std::ostream* os) {
    *os << c.label;
}

class OwnGuardRefused : public OwnGuard, public testing::WithParamInterface<refusal_case> {};

TEST_P(OwnGuardRefused, SaysWhyAndExits) {
    const refusal_case& c = GetParam();
    std::vector<std::string> args = c.options;
    if (!c.guard.empty()) {
        args.insert(args.begin(), {"--guard", write("guard.cpp", c.guard)});
    } else {
        args.insert(args.begin(), {"--preload", VORNEK_NO_MUTEX_PRELOAD});
    }
    const std::vector<std::string> common = {"--only", c.guard.empty() ? "baseline_tally" : "baseline_tally,guard", "--runs", "1",
                                             "--no-explain", "200000", "2"};
    args.insert(args.end(), common.begin(), common.end());
    const run_result r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err << r.out;
    for (const std::string& said : c.said) {
        EXPECT_NE(r.err.find(said), std::string::npos) << said << "\n" << r.err;
    }
    if (c.status == 2 || c.label == std::string("does_not_compile")) {
        EXPECT_EQ(r.out, "") << "no row";
    }
}

// The guard's parts around a body: the driver's headers and an empty set-up and tear-down.
std::string guard(const std::string& body) {
    return "#include <atomic>\n#include <pthread.h>\n#include \"pthreads/thread_driver.hpp\"\n" +
           body + "\n#include \"pthreads/thread_driver_worker.hpp\"\n";
}

const std::string empty_setup = "int critical_setup() { return 0; }\nint critical_teardown() { return 0; }\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnGuardRefused,
    testing::Values(
        // The compiler's own lines, then vornek's one line, no row.
        refusal_case{"does_not_compile", guard(empty_setup + "static inline void critical_enter(int) { no_such_call(); }\n"
                                                             "static inline void critical_leave(int) {}\n"),
                     {}, {"no_such_call", "guard.cpp: does not compile: ", "; no row\n"}, 1},
        // Correctly ordered, but it takes one hit back in every thousand: no race, a miscount.
        refusal_case{"loses_hits", guard(R"(
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int entries = 0;
int critical_setup() { return 0; }
int critical_teardown() { return 0; }
static inline void critical_enter(int) { pthread_mutex_lock(&lock); }
static inline void critical_leave(int) {
    if (++entries % 1000 == 0) total_hits = total_hits - 1;
    pthread_mutex_unlock(&lock);
})"), {}, {"miscounted"}, 1},
        // Relaxed orders count right on x86 and still do not order the increment.
        refusal_case{"relaxed_orders", guard(empty_setup + R"(
static std::atomic<bool> taken{false};
static inline void critical_enter(int) {
    while (taken.exchange(true, std::memory_order_relaxed)) spin_pause();
}
static inline void critical_leave(int) { taken.store(false, std::memory_order_relaxed); })"),
                     {}, {"data race on the counter: the guard does not order the increment (thread sanitizer)"}, 1},
        // Taken again by its holder, a plain mutex sleeps for ever: the cap stops it.
        refusal_case{"hangs", guard(R"(
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
int critical_setup() { return 0; }
int critical_teardown() { return 0; }
static inline void critical_enter(int) { pthread_mutex_lock(&lock); }
static inline void critical_leave(int) {})"),
                     {"--no-race-check", "--no-calibrate", "--cap", "2"}, {"it hangs"}, 1},
        refusal_case{"library_without_mutex", "", {},
                     {"defines no pthread_mutex_lock and pthread_mutex_unlock"}, 2}),
    [](const testing::TestParamInfo<refusal_case>& row) { return row.param.label; });

// The second run of the same file builds nothing: the compiler is only asked its version. The
// cache is the user's alone.
TEST_F(OwnGuard, SecondRunCompilesNothing) {
    const std::string log = dir + "/compiles";
    const std::string cxx = write("logging c++", "#!/bin/sh\ncase \" $* \" in *' -o '*) echo \"$*\" >> \"" +
                                                     log + "\";; esac\nexec c++ \"$@\"\n");
    fs::permissions(cxx, fs::perms::owner_all);
    const std::string file = write("ttas.cpp", example("ttas_backoff.cpp"));
    const run_result first = run({"--guard", file, "--list"}, {"CXX=" + cxx});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("ttas "), std::string::npos) << first.out;
    std::ifstream in(log);
    std::stringstream logged;
    logged << in.rdbuf();
    EXPECT_GE(lines_of(logged.str()).size(), 3u);  // the program and its two twins at least
    const auto size_of_log = [&] { return fs::exists(log) ? fs::file_size(log) : 0; };
    const auto before = size_of_log();
    const run_result second = run({"--guard", file, "--list"}, {"CXX=" + cxx});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(size_of_log(), before);
    struct stat st {};
    ASSERT_EQ(stat((cache + "/vornek").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Changed by a byte, it is built again.
    write("ttas.cpp", example("ttas_backoff.cpp") + "\n");
    ASSERT_EQ(run({"--guard", file, "--list"}, {"CXX=" + cxx}).status, 0);
    EXPECT_GT(size_of_log(), before);
}

// A preload that counts its calls is loaded by the processes of its own rows alone: each of the
// three rows' timed, traced and path runs once, never vornek, the floors, the other rows, nor
// the rows it runs again.
TEST_F(OwnGuard, PreloadReachesOnlyItsRows) {
    const std::string calls = dir + "/calls";
    const run_result r = run({"--preload", std::string(VORNEK_COUNTING_PRELOAD) + "=counted", "--only",
                              "baseline_tally,pthreads_vornek_ticket,counted", "--runs", "1", "--format",
                              "csv", "20000", "2"},
                             {"VORNEK_TEST_MUTEX_CALLS=" + calls});
    ASSERT_EQ(r.status, 0) << r.err;
    auto rows = csv_by_row(r.out);
    for (const char* row : {"pthreads_vornek_locking", "pthreads_vornek_condvar", "pthreads_vornek_adaptive"}) {
        ASSERT_EQ(rows.count(std::string(row) + "+counted"), 1u) << r.out;
        EXPECT_EQ(rows[std::string(row) + "+counted"]["error"], "");
        EXPECT_EQ(rows.count(row), 1u) << "the row it runs again joins the run";
    }
    std::ifstream in(calls);
    std::map<std::string, int> processes;
    std::string program;
    long count = 0;
    while (in >> program >> count) {
        processes[program] += 1;
        // A lock at every hit, 3 in 4 points; the one-round run that asks the loader, one.
        const bool probe = program == "pthreads_vornek_locking_path" && count == 1;
        if (program.rfind("pthreads_vornek_locking", 0) == 0 && !probe) {
            EXPECT_GE(count, 20000 / 2) << program;
        }
    }
    // Each build once, and the path twin once more for one round, where the loader says where
    // the row's calls bound.
    std::map<std::string, int> expected;
    for (const char* p : {"pthreads_vornek_locking", "pthreads_vornek_condvar", "pthreads_vornek_adaptive"}) {
        // The traced twin runs twice, as the account's and as the timeline twin.
        for (const char* twin : {"", "_traced", "_path", "_path_traced", "_count"}) {
            const std::string t = twin;
            expected[std::string(p) + twin] = t == "_path" || t == "_traced" ? 2 : 1;
        }
    }
    EXPECT_EQ(processes, expected);
}

// Whether the loader bound a preload's calls decides its rows: a library it did not bind (its
// functions under a version no program asks for) fails them, with no figures, named nowhere in the
// answer, and vornek fails; one it bound says so in the header, and its rows carry it in their
// setting and reached_by. The library counts its own calls: the one not bound counted none.
struct reach_case {
    const char* label;
    std::string library;
    bool reached;
};

void PrintTo(const reach_case& c, std::ostream* os) {
    *os << c.label;
}

class PreloadReach : public OwnGuard, public testing::WithParamInterface<reach_case> {};

TEST_P(PreloadReach, DecidesItsRows) {
    const reach_case& c = GetParam();
    const std::string lib = fs::canonical(c.library).string();
    const std::string calls = dir + "/calls";
    const std::vector<std::string> args = {"--preload", lib + "=lib", "--only", "baseline_tally,lib",
                                           "--runs", "1", "--no-explain", "20000", "2"};
    const run_result table = run(args, {"VORNEK_TEST_MUTEX_CALLS=" + calls});
    EXPECT_EQ(table.status, c.reached ? 0 : 1) << table.err << table.out;
    const std::string said = c.reached ? "\n--preload lib: reached the guard: bound to " + lib + "\n"
                                       : "\n--preload lib: did not reach the guard: bound to ";
    EXPECT_NE(table.out.find(said), std::string::npos) << table.out;
    const size_t answer = table.out.find("\nto choose");
    ASSERT_NE(answer, std::string::npos) << table.out;
    if (!c.reached) {
        EXPECT_EQ(table.out.find(", lib", answer), std::string::npos) << table.out;
    }
    std::vector<std::string> csv_args = args;
    csv_args.insert(csv_args.end() - 2, {"--format", "csv"});
    const run_result csv = run(csv_args);
    auto rows = csv_by_row(csv.out);
    for (const char* base : {"pthreads_vornek_locking", "pthreads_vornek_condvar", "pthreads_vornek_adaptive"}) {
        const std::string row = std::string(base) + "+lib";
        ASSERT_EQ(rows.count(row), 1u) << csv.out;
        EXPECT_EQ(rows[row]["setting"], "LD_PRELOAD=" + lib) << row;
        EXPECT_EQ(rows[row]["reached_by"], c.reached ? "LD_PRELOAD=" + lib : "") << row;
        EXPECT_EQ(rows[row]["status"], c.reached ? "exact" : "failed") << row;
        EXPECT_EQ(rows[row]["error"].rfind("did not reach the guard: ", 0) == 0, !c.reached) << row;
        for (const char* figure : {"wall_s", "user_s", "path_ns"}) {
            EXPECT_EQ(rows[row][figure].empty(), !c.reached) << row << " " << figure;
        }
    }
    std::ifstream in(calls);
    long most = 0;
    std::string program;
    for (long count = 0; in >> program >> count;) {
        most = std::max(most, count);
    }
    EXPECT_EQ(most > 0, c.reached) << "the calls the library counted";
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, PreloadReach,
    testing::Values(reach_case{"misversioned_fails", VORNEK_MISVERSIONED_PRELOAD, false},
                    reach_case{"counting_reaches", VORNEK_COUNTING_PRELOAD, true}),
    [](const testing::TestParamInfo<reach_case>& row) { return row.param.label; });

// The example library replaces the mutex in all three rows, which stay exact, and its path
// differs from the C library's: it reached the guard.
TEST_F(OwnGuard, ExamplePreloadKeepsTheRowsExact) {
    const std::string lib = dir + "/libspin_then_sleep_mutex.so";
    run_options o;
    o.time_limit_s = 120;
    const run_result built = run_program(
        VORNEK_TEST_CXX, {"-O2", "-shared", "-fPIC", "-o", lib, examples + "/spin_then_sleep_mutex.cpp"}, o);
    ASSERT_EQ(built.status, 0) << built.err;
    const run_result r = run({"--preload", lib, "--only", "baseline_tally,spin_then_sleep_mutex", "--runs", "1",
                              "--format", "csv", "200000", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("did not reach the guard"), std::string::npos) << r.err;
    auto rows = csv_by_row(r.out);
    for (const char* row : {"pthreads_vornek_locking", "pthreads_vornek_condvar", "pthreads_vornek_adaptive"}) {
        EXPECT_EQ(rows[std::string(row) + "+spin_then_sleep_mutex"]["error"], "") << r.out;
    }
}

}  // namespace
