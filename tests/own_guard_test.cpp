// vornek --guard and --preload end to end: a user's guard file is built, checked, traced and
// race-checked as a row of its own, and cached; a broken one is refused with its reason; a
// preloaded library reaches its own rows' processes and no other.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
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
    std::vector<std::string> env = {};  // the environment's changes, a compiler of the test's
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
    std::vector<std::string> env;
    for (const std::string& e : c.env) {
        env.push_back(e.rfind("CXX=", 0) == 0 ? "CXX=" + write("cxx", e.substr(4)) : e);
    }
    if (!env.empty() && env[0].rfind("CXX=", 0) == 0) {
        fs::permissions(env[0].substr(4), fs::perms::owner_all);
    }
    const run_result r = run(args, env);
    EXPECT_EQ(r.status, c.status) << r.err << r.out;
    // No check waits out a limit of a minute to say what it found.
    EXPECT_LT(r.wall_s, 45) << r.err;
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
        // Worker 2 sleeps for ever in its first enter, which no one thread shows: the cap stops it.
        refusal_case{"hangs", guard(empty_setup + R"(
#include <unistd.h>
static inline void critical_enter(int worker) { while (worker == 2) pause(); }
static inline void critical_leave(int) {})"),
                     {"--no-race-check", "--no-calibrate", "--cap", "2"}, {"it hangs"}, 1},
        // Alone on one thread its enter never returns: a deadlock, decided before any race check.
        refusal_case{"deadlock_spinning", guard(empty_setup + R"(
static std::atomic<bool> taken{true};
static inline void critical_enter(int) { while (taken.exchange(true, std::memory_order_acquire)) spin_pause(); }
static inline void critical_leave(int) { taken.store(false, std::memory_order_release); })"),
                     {}, {"guard: deadlock: alone on one thread its guard did not finish"}, 1},
        // Taken again by its holder, a plain mutex sleeps for ever: a deadlock too, without the race check.
        refusal_case{"deadlock_sleeping", guard(R"(
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
int critical_setup() { return 0; }
int critical_teardown() { return 0; }
static inline void critical_enter(int) { pthread_mutex_lock(&lock); }
static inline void critical_leave(int) {})"),
                     {"--no-race-check"}, {"guard: deadlock: alone on one thread"}, 1},
        // A plain flag races in the guard's own code: the variable, and each access's frame in the file.
        refusal_case{"plain_flag_race", guard(empty_setup + R"(
static volatile bool taken = false;
static inline void critical_enter(int) {
    while (taken) {
    }
    taken = true;
}
static inline void critical_leave(int) { taken = false; })"),
                     {}, {"data race in the guard on 'taken' (thread sanitizer): ", " in critical_", " at guard.cpp:",
                          ", against "}, 1},
        // A guard that aborts in the sanitizer's build alone (not in the run's): the race check
        // says why it could not be made, and the row rests on the recount.
        refusal_case{"aborts", guard(empty_setup + R"(
#include <cstdlib>
#if defined(__SANITIZE_THREAD__)
#define ABORTS_HERE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ABORTS_HERE 1
#endif
#endif
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static inline void critical_enter(int worker) {
#ifdef ABORTS_HERE
    if (worker == 1) std::abort();
#endif
    pthread_mutex_lock(&lock);
}
static inline void critical_leave(int) { pthread_mutex_unlock(&lock); })"),
                     {}, {"guard: the race check could not be made: it was killed by signal 6 (Aborted)\n"}, 0},
        // The sanitizer's build killed (not refused): the race check was not made, and the row fails.
        refusal_case{"race_build_killed", example("ttas_backoff.cpp"), {},
                     {"guard: the race check could not be made: the thread-sanitizer build failed: "}, 1,
                     {"CXX=#!/bin/sh\ncase \" $* \" in *' -fsanitize=thread '*) kill -9 $$;; esac\nexec c++ \"$@\"\n"}},
        // A flag outside those vornek passes on, on the file's flags line.
        refusal_case{"flag_refused", "// vornek-flags: -I. -o /tmp/elsewhere\n" + example("ttas_backoff.cpp"), {},
                     {"guard.cpp: the flag '-o' on its vornek-flags line is not one vornek passes on", "; no row\n"}, 1},
        refusal_case{"library_without_mutex", "", {},
                     {"defines no pthread_mutex_lock and pthread_mutex_unlock"}, 2}),
    [](const testing::TestParamInfo<refusal_case>& row) { return row.param.label; });

// A guard as a user writes it, each kind an exact row beside the built-in ones: with the driver's
// headers or the four functions alone, in C (with the flags it asks for), or with its ordering in
// inline assembly, which the race check leaves to the recount rather than call a race.
struct exact_case {
    const char* label;
    const char* file;  // its name in the scratch directory
    std::string text;
    std::vector<std::pair<std::string, std::string>> beside;  // other files it reads
    const char* said;  // on standard error, or nullptr
};

void PrintTo(const exact_case& c, std::ostream* os) {
    *os << c.label;
}

class OwnGuardExact : public OwnGuard, public testing::WithParamInterface<exact_case> {};

TEST_P(OwnGuardExact, IsAnExactRow) {
    const exact_case& c = GetParam();
    for (const auto& [name, text] : c.beside) {
        write(name, text);
    }
    const std::string file = write(c.file, c.text);
    // The queue locks fall off their cliff with more workers than CPUs: as many as there are.
    // Even so, a queue lock's waiter preempted by the other tests on 2 CPUs stalls the lock for
    // its time slice: the cap is set long enough that what is checked here is the rows' counts,
    // not how busy the machine is (the C queue lock's traced run once passed the 5 s cap there).
    cpu_set_t cpus;
    ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
    const int threads = std::min(4, CPU_COUNT(&cpus));
    const run_result r = run({"--guard", file + "=own", "--only", "baseline_tally,pthreads_vornek_spin,own", "--runs",
                              "1", "--cap", "30", "--format", "csv", "200000",
                              std::to_string(threads)});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    auto rows = csv_by_row(r.out);
    ASSERT_EQ(rows.count("own"), 1u) << r.out;
    EXPECT_EQ(rows["own"]["error"], "") << r.out;
    EXPECT_EQ(rows["own"]["status"], "exact") << r.out;
    EXPECT_EQ(rows["own"]["traced_status"], "exact") << r.out;
    EXPECT_NE(rows["own"]["path_ns"], "") << r.out;
    EXPECT_EQ(rows["pthreads_vornek_spin"]["status"], "exact") << r.out;
    EXPECT_EQ(r.err.find("data race"), std::string::npos) << r.err;
    // The race check was made, not given up: on a CPU alone, two workers of a queue lock take
    // turns a time slice apart, and the check may run past its limit there.
    if (CPU_COUNT(&cpus) >= 2) {
        EXPECT_EQ(r.err.find("the race check could not be made"), std::string::npos) << r.err;
    }
    if (c.said != nullptr) {
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
}

const std::string four_functions = R"(static std::atomic<bool> taken{false};
int critical_setup() { return 0; }
int critical_teardown() { return 0; }
static inline void critical_enter(int) {
    while (taken.exchange(true, std::memory_order_acquire)) spin_pause();
}
static inline void critical_leave(int) { taken.store(false, std::memory_order_release); }
)";

// A spin lock whose exchange and release are x86 assembly with a memory clobber: correct, and
// out of the sanitizer's sight.
const std::string assembly_lock = R"(alignas(64) static int taken = 0;
int critical_setup() { return 0; }
int critical_teardown() { return 0; }
static inline int swap_in(int value) {
    __asm__ __volatile__("xchgl %0, %1" : "+r"(value), "+m"(taken) : : "memory");
    return value;
}
static inline void critical_enter(int) {
    while (swap_in(1) != 0) {
        while (*(volatile int*)&taken != 0) spin_pause();
    }
}
static inline void critical_leave(int) {
    asm volatile("movl $0, %0" : "=m"(taken) : : "memory");
}
)";

// A C guard whose lock is in a header of its own, found by the flags it asks for. Any waiter
// may take the lock, so that a waiter that lost its CPU holds up no other (a lock taken in turn
// goes over the cap wherever its workers outnumber the free CPUs).
const std::string c_header = R"(#define SPIN_LOCK_TAKEN SPIN_TAKEN
struct spin_lock { atomic_uint taken; };
static inline void spin_take(struct spin_lock* l) {
    while (atomic_exchange_explicit(&l->taken, SPIN_LOCK_TAKEN, memory_order_acquire) != 0u) {
        while (atomic_load_explicit(&l->taken, memory_order_relaxed) != 0u) {
        }
    }
}
static inline void spin_give(struct spin_lock* l) {
    atomic_store_explicit(&l->taken, 0u, memory_order_release);
}
)";
const std::string c_guard = R"(// vornek-flags: -Ilocks -DSPIN_TAKEN=1u -std=c11
#include "spin_lock.h"
static struct spin_lock lock;
int critical_setup(void) { return 0; }
int critical_teardown(void) { return 0; }
static inline void critical_enter(int worker) { (void)worker; spin_take(&lock); }
static inline void critical_leave(int worker) { (void)worker; spin_give(&lock); }
)";

INSTANTIATE_TEST_SUITE_P(
    Kinds, OwnGuardExact,
    testing::Values(
        exact_case{"with_the_driver_headers", "ttas.cpp", example("ttas_backoff.cpp"), {}, nullptr},
        exact_case{"four_functions_alone", "four.cpp", four_functions, {}, nullptr},
        exact_case{"in_c", "mcs.c", example("mcs_lock.c"), {}, nullptr},
        exact_case{"in_c_with_flags", "spin.c", c_guard, {{"locks/spin_lock.h", c_header}}, nullptr},
        exact_case{"inline_assembly", "xchg.cpp", assembly_lock, {},
                   "own: the race check cannot judge this guard: its ordering is written in inline assembly"}),
    [](const testing::TestParamInfo<exact_case>& row) { return row.param.label; });

// The second run of the same file builds nothing: the compiler is only asked its version and to
// preprocess the file, the text the cache is keyed on. The cache is the user's alone.
TEST_F(OwnGuard, SecondRunCompilesNothing) {
    const std::string log = dir + "/compiles";
    const std::string cxx = write("logging c++", "#!/bin/sh\ncase \" $* \" in *' -E '*) ;; *' -o '*) echo \"$*\" >> \"" +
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
    // Changed in what the compiler reads, it is built again (a comment or a blank line alone is
    // not: they are gone from the preprocessed text).
    write("ttas.cpp", example("ttas_backoff.cpp") + "\n// changed\n");
    ASSERT_EQ(run({"--guard", file, "--list"}, {"CXX=" + cxx}).status, 0);
    EXPECT_EQ(size_of_log(), before);
    write("ttas.cpp", example("ttas_backoff.cpp") + "static const int changed = 1;\n");
    ASSERT_EQ(run({"--guard", file, "--list"}, {"CXX=" + cxx}).status, 0);
    EXPECT_GT(size_of_log(), before);
}

// The cache entries vornek keeps: the directories in the cache.
std::vector<std::string> cache_entries(const std::string& cache) {
    std::vector<std::string> entries;
    if (fs::exists(cache + "/vornek")) {
        for (const auto& e : fs::directory_iterator(cache + "/vornek")) {
            entries.push_back(e.path().filename().string());
        }
    }
    return entries;
}

const std::string relaxed_lock = guard(R"(static std::atomic<bool> taken{false};
int critical_setup() { return 0; }
int critical_teardown() { return 0; }
static inline void critical_enter(int) {
    while (taken.exchange(true, std::memory_order_relaxed)) spin_pause();
}
static inline void critical_leave(int) { taken.store(false, std::memory_order_relaxed); }
)");

const std::vector<std::string> one_row = {"--only", "baseline_tally,own", "--runs", "1", "--no-explain",
                                          "200000", "4"};

std::vector<std::string> guard_args(const std::string& file, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--guard", file + "=own"};
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), one_row.begin(), one_row.end());
    return args;
}

// A header the guard includes is part of what its build is keyed on: changed to lock nothing, it
// is built again, and the race check finds the race.
TEST_F(OwnGuard, ChangedHeaderIsBuiltAgain) {
    const std::string locking = "static inline void take(std::atomic<bool>& f) {\n"
                                "    while (f.exchange(true, std::memory_order_acquire)) spin_pause();\n}\n"
                                "static inline void give(std::atomic<bool>& f) { f.store(false, std::memory_order_release); }\n";
    write("helper.hpp", locking);
    const std::string file = write("withhdr.cpp", guard("#include \"helper.hpp\"\nstatic std::atomic<bool> taken{false};\n"
                                                        "int critical_setup() { return 0; }\nint critical_teardown() { return 0; }\n"
                                                        "static inline void critical_enter(int) { take(taken); }\n"
                                                        "static inline void critical_leave(int) { give(taken); }\n"));
    const run_result first = run(guard_args(file));
    ASSERT_EQ(first.status, 0) << first.err;
    std::string relaxed = locking;
    for (const char* order : {"acquire", "release"}) {
        relaxed.replace(relaxed.find(order), std::strlen(order), "relaxed");
    }
    write("helper.hpp", relaxed);
    const run_result second = run(guard_args(file));
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_NE(second.err.find("data race on the counter"), std::string::npos) << second.err;
}

// The file is read once and its copy compiled: a file swapped while it builds neither gets into
// this build nor poisons the cache for the file it was.
TEST_F(OwnGuard, FileSwappedDuringItsBuildPoisonsNothing) {
    const std::string file = write("swapped.cpp", guard(four_functions));
    const std::string swapped_in = write("unlocked.txt", guard(empty_setup + "static inline void critical_enter(int) {}\n"
                                                                           "static inline void critical_leave(int) {}\n"));
    // The compiler swaps the file once, at its first call after the version.
    const std::string cxx = write("swapping c++", "#!/bin/sh\ncase \"$*\" in *--version*) ;; *) [ -e \"" + dir +
                                                     "/swapped\" ] || { touch \"" + dir + "/swapped\"; cp \"" +
                                                     swapped_in + "\" \"" + file + "\"; };; esac\nexec c++ \"$@\"\n");
    fs::permissions(cxx, fs::perms::owner_all);
    const run_result during = run(guard_args(file, {"--no-race-check"}), {"CXX=" + cxx});
    EXPECT_EQ(during.status, 0) << during.err << during.out;
    ASSERT_TRUE(fs::exists(dir + "/swapped"));
    write("swapped.cpp", guard(four_functions));
    const run_result after = run(guard_args(file, {"--no-race-check"}), {"CXX=" + cxx});
    EXPECT_EQ(after.status, 0) << after.err << after.out;
}

// A cached build changed after it was kept is found out by its digest, and built again.
TEST_F(OwnGuard, ChangedCachedBuildIsBuiltAgain) {
    const std::string file = write("ttas.cpp", example("ttas_backoff.cpp"));
    ASSERT_EQ(run(guard_args(file, {"--no-race-check"})).status, 0);
    int swapped = 0;
    for (const std::string& entry : cache_entries(cache)) {
        const std::string program = cache + "/vornek/" + entry + "/pthreads_own";
        if (fs::exists(program)) {
            fs::copy_file("/bin/true", program, fs::copy_options::overwrite_existing);
            ++swapped;
        }
    }
    ASSERT_EQ(swapped, 1);
    const run_result r = run(guard_args(file, {"--no-race-check", "--format", "csv"}));
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.err.find("own: the cached builds in "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" do not match their digests: built again"), std::string::npos) << r.err;
    EXPECT_EQ(csv_by_row(r.out)["own"]["status"], "exact") << r.out;
}

// Runs at once that share a fresh cache each build in a directory of their own, and each
// race-checks the guard.
TEST_F(OwnGuard, RunsSharingACacheEachRaceCheck) {
    const std::string file = write("relaxed.cpp", relaxed_lock);
    std::vector<run_result> results(3);
    std::vector<std::thread> runs;
    for (run_result& r : results) {
        runs.emplace_back([&] { r = run(guard_args(file)); });
    }
    for (std::thread& t : runs) {
        t.join();
    }
    for (const run_result& r : results) {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("own: data race on the counter"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("no race check"), std::string::npos) << r.err;
    }
    for (const std::string& entry : cache_entries(cache)) {
        EXPECT_NE(entry.rfind("build-", 0), 0u) << entry;
    }
}

// A compiler without the sanitizer leaves the row to its recount, with a warning.
TEST_F(OwnGuard, CompilerWithoutTheSanitizerWarns) {
    const std::string cxx = write("plain c++", "#!/bin/sh\ncase \" $* \" in *' -fsanitize=thread '*) "
                                               "echo \"c++: error: unrecognized argument to -fsanitize=\" >&2; exit 1;; esac\n"
                                               "exec c++ \"$@\"\n");
    fs::permissions(cxx, fs::perms::owner_all);
    const run_result r = run(guard_args(write("ttas.cpp", example("ttas_backoff.cpp"))), {"CXX=" + cxx});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("own: no race check: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" cannot build with the thread sanitizer: c++: error: unrecognized"), std::string::npos)
        << r.err;
}

// Stopped by a signal while it compiles, vornek leaves no build directory in the cache (a shell
// starts its background jobs ignoring SIGINT: SIGTERM ends this one).
// A compiler that says its version and otherwise marks that it started, then sleeps a minute.
// Written before any run starts: a file open for writing while another thread forks is held
// open in that child, and its exec then fails as busy.
std::string slow_compiler(const std::string& dir) {
    const std::string cxx = dir + "/slow c++";
    std::ofstream(cxx) << "#!/bin/sh\ncase \"$*\" in *--version*) exec c++ \"$@\";; esac\n"
                          "touch \"" << dir << "/started\"\nexec sleep 60\n";
    fs::permissions(cxx, fs::perms::owner_all);
    return cxx;
}

// A build with the compiler of slow_compiler(dir) stopped by SIGTERM while its compiles run:
// what the shell printed (the cache's entries then, and vornek's status), and whether it ran
// past its limit. The shell stops waiting for the compiler should vornek end first.
run_result interrupted_build(const std::string& dir, const std::string& cache, const std::string& file) {
    run_options o;
    o.env = {"XDG_CACHE_HOME=" + cache, "CXX=" + dir + "/slow c++", "V=" + vornek, "F=" + file,
             "S=" + dir + "/started"};
    o.time_limit_s = 50;
    return run_program(
        "/bin/sh", {"-c", "\"$V\" --guard \"$F\" --list & pid=$!; "
                          "while [ ! -e \"$S\" ] && kill -0 $pid 2>/dev/null; do sleep 0.05; done; "
                          "ls \"$XDG_CACHE_HOME/vornek\"; kill -TERM $pid; wait $pid; echo \"status $?\""},
        o);
}

TEST_F(OwnGuard, InterruptedBuildLeavesNothing) {
    slow_compiler(dir);
    const run_result r = interrupted_build(dir, cache, write("ttas.cpp", example("ttas_backoff.cpp")));
    EXPECT_NE(r.out.find("build-"), std::string::npos) << "a build under way when stopped\n" << r.out;
    EXPECT_NE(r.out.find("status 143"), std::string::npos) << r.out << r.err;
    ASSERT_FALSE(r.timed_out);
    const std::vector<std::string> entries = cache_entries(cache);
    EXPECT_TRUE(entries.empty()) << entries[0];
}

// The signal lands on one of vornek's threads while the others go on starting compiles: each is
// ended all the same, and vornek with it, every time. Many at once, so that some signal falls
// between another thread's start of a compile and its registering it (one in 25 ran on for the
// whole of its compiler's minute, before the handler killed what was registered after it).
TEST_F(OwnGuard, InterruptedBuildsEndEveryTime) {
    const std::string file = write("ttas.cpp", example("ttas_backoff.cpp"));
    constexpr int rounds = 8, side_by_side = 6;
    const auto own = [&](int round, int i) { return dir + "/" + std::to_string(round) + "-" + std::to_string(i); };
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < side_by_side; ++i) {
            fs::create_directories(own(round, i));
            slow_compiler(own(round, i));
        }
    }
    for (int round = 0; round < rounds; ++round) {
        std::vector<run_result> results(side_by_side);
        std::vector<std::thread> runs;
        for (int i = 0; i < side_by_side; ++i) {
            runs.emplace_back([&, i] { results[i] = interrupted_build(own(round, i), own(round, i) + "/cache", file); });
        }
        for (std::thread& t : runs) {
            t.join();
        }
        for (int i = 0; i < side_by_side; ++i) {
            ASSERT_FALSE(results[i].timed_out) << "round " << round << ", run " << i << ": vornek ran on";
            EXPECT_NE(results[i].out.find("status 143"), std::string::npos) << results[i].out;
            EXPECT_NE(results[i].out.find("build-"), std::string::npos) << results[i].out;
            EXPECT_TRUE(cache_entries(own(round, i) + "/cache").empty());
        }
    }
}

// On a terminal vornek says which check it is making, the race check included, as it says the build.
TEST_F(OwnGuard, TerminalSaysEachCheck) {
    run_options o;
    o.env = {"XDG_CACHE_HOME=" + cache, "V=" + vornek, "F=" + write("relaxed.cpp", relaxed_lock) + "=own", "-CXX"};
    o.time_limit_s = 120;
    // script(1) gives vornek a terminal for its standard error.
    const run_result r = run_program("/usr/bin/script", {"-qec", "\"$V\" --guard \"$F\" --only baseline_tally,own "
                                                                 "--runs 1 --no-explain 200000 4 >/dev/null", "/dev/null"}, o);
    EXPECT_NE(r.out.find("building own..."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("checking own alone on one thread..."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("race-checking own (thread sanitizer, up to 60 s)..."), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("own: data race on the counter"), std::string::npos) << r.out;
}

// The traced twins are built for a run that traces alone, in an entry of their own: a run with
// --no-explain builds the program and its path twin, and a later run that traces adds the rest.
TEST_F(OwnGuard, TracedTwinsAreBuiltForARunThatTraces) {
    const std::string file = write("ttas.cpp", example("ttas_backoff.cpp"));
    const auto holding = [&](const std::string& name) {
        int found = 0;
        for (const std::string& entry : cache_entries(cache)) {
            found += fs::exists(cache + "/vornek/" + entry + "/" + name) ? 1 : 0;
        }
        return found;
    };
    ASSERT_EQ(run(guard_args(file, {"--no-race-check"})).status, 0);
    EXPECT_EQ(cache_entries(cache).size(), 1u);
    EXPECT_EQ(holding("pthreads_own") + holding("pthreads_own_path"), 2);
    EXPECT_EQ(holding("pthreads_own_traced") + holding("pthreads_own_path_traced"), 0);

    const run_result traced = run({"--guard", file + "=own", "--only", "baseline_tally,own", "--runs", "1",
                                   "--no-race-check", "--format", "csv", "200000", "2"});
    ASSERT_EQ(traced.status, 0) << traced.err;
    EXPECT_EQ(csv_by_row(traced.out)["own"]["traced_status"], "exact") << traced.out;
    EXPECT_EQ(cache_entries(cache).size(), 2u);
    EXPECT_EQ(holding("pthreads_own") + holding("pthreads_own_path"), 2);
    EXPECT_EQ(holding("pthreads_own_traced") + holding("pthreads_own_path_traced"), 2);
}

// A cache entry the file system keeps immutable is never blamed on the compiler: an entry kept
// without the race build still gets its race check, from an entry of its own.
TEST_F(OwnGuard, ImmutableEntryIsNotTheCompilers) {
    const std::string file = write("ttas.cpp", example("ttas_backoff.cpp"));
    ASSERT_EQ(run(guard_args(file, {"--no-race-check"})).status, 0);
    const std::vector<std::string> entries = cache_entries(cache);
    ASSERT_EQ(entries.size(), 1u);
    const std::string entry = cache + "/vornek/" + entries[0];
    run_options quiet;
    quiet.time_limit_s = 10;
    if (run_program("/usr/bin/chattr", {"+i", entry}, quiet).status != 0) {
        GTEST_SKIP() << "no immutable files here (chattr +i needs root and a file system that has them)";
    }
    const run_result r = run(guard_args(file));
    run_program("/usr/bin/chattr", {"-i", entry}, quiet);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("thread sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no race check"), std::string::npos) << r.err;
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
