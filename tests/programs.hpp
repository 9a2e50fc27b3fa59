#pragma once

// The programs under test, as the build placed them: every program of the build's rows but the
// floors (vornek_rows.inc), in their two families.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "support/run_program.hpp"

#ifndef VORNEK_OMP_TOOL
#define VORNEK_OMP_TOOL ""
#endif
#ifndef VORNEK_CROWD_SAMPLES
#define VORNEK_CROWD_SAMPLES 100000
#endif

// How a guard's cost grows with the workers that share it, which sizes the tests' runs on many
// workers (points_for below).
enum class crowding {
    flat,     // as cheap on 256 workers as on 4
    wakes,    // a hit may wake a sleeping waiter, dearer the more workers there are
    spins,    // waiters spin, dearer once they outnumber the CPUs
    in_turn,  // the counter goes to the next waiter in line, running or not
};

struct program_info {
    std::string name;
    std::string path;
    int first_worker;        // the pthreads programs number their workers from 1, OpenMP from 0
    std::string thread_arg;  // the thread count's name in the usage text
    std::string usage;
    std::vector<std::string> env;  // what the program needs to run under this build
    crowding crowd = crowding::flat;  // how its runs on many workers are sized (points_for)
    bool omp = false;                 // an OpenMP team, not POSIX threads
};

inline const std::string pthreads_usage_text =
    "usage: omp_vornek <num_samples> [num_threads]\n"
    "  num_samples: int, how many sample points to try, higher gets closer to pi\n"
    "  num_threads: int, number of threads to use for the computation, default 4\n";

inline const std::string omp_usage_text =
    "usage: omp_vornek <num_samples> [threads]\n"
    "  num_samples: int, how many sample points to try, higher gets closer to pi\n"
    "  threads: how many threads to use, to a limit more gets better performance\n";

inline std::vector<std::string> omp_env() {
    const std::string tool = VORNEK_OMP_TOOL;
    if (tool.empty()) {
        return {};
    }
    // Thread sanitizing an OpenMP program needs the runtime's tool to report its ordering.
    return {"OMP_TOOL_LIBRARIES=" + tool, "TSAN_OPTIONS=ignore_noninstrumented_modules=1"};
}

// The OpenMP programs run on GNU libgomp unless the build gave it LLVM's runtime and its tool.
inline const bool omp_runtime_is_libgomp = std::string(VORNEK_OMP_TOOL).empty();

// A row of the list as the tests take it.
struct listed_row {
    const char* row;
    const char* program;
    bool omp;
    bool floor;
    int first_worker;
    crowding crowd;
};

namespace listed {
constexpr bool pthreads = false;
constexpr bool OpenMP = true;
constexpr bool baseline = false;
constexpr bool floor = true;
constexpr bool program = false;
constexpr bool alternative = false;
}  // namespace listed

inline const listed_row listed_rows[] = {
#define VORNEK_ROW(row, program, family, guard, group, first_worker, installed, setting,   \
                   owner_changes, waits, futile_wakeups, reached_by, crowd)                \
    {row, program, listed::family, listed::group, first_worker, crowding::crowd},
#include "vornek_rows.inc"
#undef VORNEK_ROW
};

// Every program once, in the order of the rows: a row that runs a program with a setting of
// its own adds no program. The floors are vornek's, tested there.
inline std::vector<program_info> listed_programs(bool omp) {
    std::vector<program_info> programs;
    for (const listed_row& r : listed_rows) {
        if (r.floor || r.omp != omp || std::string(r.row) != r.program) {
            continue;
        }
        if (r.omp) {
            programs.push_back({r.program, std::string(VORNEK_OMP_BIN) + "/" + r.program,
                                r.first_worker, "threads", omp_usage_text, omp_env(), r.crowd,
                                true});
        } else {
            programs.push_back({r.program, std::string(VORNEK_PTHREADS_BIN) + "/" + r.program,
                                r.first_worker, "num_threads", pthreads_usage_text, {}, r.crowd});
        }
    }
    return programs;
}

inline const std::vector<program_info> pthreads_programs = listed_programs(false);
inline const std::vector<program_info> omp_programs = listed_programs(true);
inline const std::vector<program_info> all_programs = [] {
    std::vector<program_info> all = pthreads_programs;
    all.insert(all.end(), omp_programs.begin(), omp_programs.end());
    return all;
}();

// The CPUs this process may run on: its affinity mask, which taskset and cpusets narrow, and not
// the machine's online CPUs (sysconf(_SC_NPROCESSORS_ONLN)), which ignores both. What a run on
// many workers costs depends on how many of them can run at once.
inline int usable_cpus() {
    // A set for 1024 CPUs, twice that while the kernel says it knows of more.
    for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) {
            break;
        }
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        const bool got = sched_getaffinity(0, bytes, set) == 0;
        const int count = got ? CPU_COUNT_S(bytes, set) : 0;
        const int error = errno;
        CPU_FREE(set);
        if (got) {
            return count;
        }
        if (error != EINVAL) {
            break;
        }
    }
    ADD_FAILURE() << "sched_getaffinity failed; sizing runs for one CPU";
    return 1;
}

// The most workers a lock that hands the counter on in turn (crowding::in_turn, such as a ticket
// lock) gets on many points: as many as the CPUs this process may use, and at most four. It
// hands the counter to its waiters in turn, and they wait on their CPUs: once a waiter in line
// has no CPU, every handoff to it waits for the scheduler. With one worker more than the CPUs
// 4000000 points did not end in 30 s (3 workers on 2 CPUs, 2 on 1), nor 100000 points on 3
// workers on 2 CPUs; on 15 busy CPUs 15 workers took 34 s for 4000000 points (a ticket lock).
inline int ticket_workers() {
    return std::min(4, usable_cpus());
}

// The points of one run of `program` on `threads` workers, where `samples` is what the test runs
// wherever the guard is cheap: at most the build's crowd count (100000, 10000 under a
// sanitizer), or five times that for spinning waiters, where the cost of a point climbs with the
// workers. Each figure below is the wall time of one run of a release build on this machine's
// AMD EPYC, on 2 or 13 CPUs given by taskset, alone or beside a process that spins on the same
// CPUs (as other tests do under ctest -j).
inline int points_for(const program_info& program, int threads, int samples) {
    const int crowd = VORNEK_CROWD_SAMPLES;
    switch (program.crowd) {
    case crowding::flat:
        // The mutex, the adaptive mutex and the OpenMP programs: 4000000 points on 256 workers
        // took 0.03 to 1.1 s on 1, 2 or 13 CPUs.
        return samples;
    case crowding::wakes:
        // The condition variable's section: the more workers sleep, the dearer each hit, and
        // dearest on many CPUs, which its wake-ups cross. At 4000000 points 13 workers took 5.2
        // to 6.0 s on 13 CPUs and 64 or 256 did not end in 60 s (256 took 1.0 to 18 s on 2
        // CPUs); 100000 points took 0.16, 2.1 and 1.0 s on 13, 64 and 256 workers on 13 CPUs
        // and 1.0 s on 64 on 4 CPUs, long enough for all the workers to overlap. On 4 workers
        // 4000000 points took 0.8 s on 13 CPUs.
        return threads > 4 ? std::min(samples, crowd) : samples;
    case crowding::spins:
        // Past the CPUs, a preempted holder's waiters spin away the CPU time it needs. The spin
        // lock at 4000000 points: 256 workers took 8.0 to 9.7 s on 13 CPUs and 64 took 2.8 to
        // 3.3 s on 2 CPUs beside a spinning process; up to the CPUs at most 1.0 s. The OpenMP
        // critical construct under LLVM's runtime and the thread sanitizer on 2 CPUs: 50000
        // points took 1.1 s on 64 workers and 4.3 s on 256; beside the other tests, runs of
        // 200003 points on 35 and 64 workers took 538 s in all.
        return threads > usable_cpus() ? std::min(samples, 5 * crowd) : samples;
    case crowding::in_turn:
        if (threads > ticket_workers()) {
            return std::min(samples, 10 * threads);  // the workers barely overlap
        }
        // Even within the CPUs a waiter may lose its CPU to another process. On 2 workers on 2
        // CPUs beside one spinning process, 400000 points passed 20 s in 4 runs of 15 and 100000
        // ended in 16 ms or less in 100 of 100 (the counter changing owner at 92 % of the
        // hits), in 79 ms or less in 20 of 20 beside four. Under the thread sanitizer beside
        // four, 100000 points passed 10 s in 3 runs of 20, and 10000 ended within 91 ms in 20.
        return threads > 1 ? std::min(samples, crowd) : samples;
    }
    return samples;
}

inline run_result run(const program_info& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}, run_options options = {}) {
    options.env = program.env;
    options.env.insert(options.env.end(), env.begin(), env.end());
    return run_program(program.path, args, options);
}

inline std::string program_name(const testing::TestParamInfo<program_info>& info) {
    return info.param.name;
}

// Builds that cannot take an address-space limit or tens of thousands of threads.
inline constexpr bool sanitized_build = VORNEK_SANITIZED != 0;

inline void PrintTo(const program_info& program, std::ostream* os) {
    *os << program.name;
}

// A small pattern match for error lines: '#' stands for one or more digits, '*' for one or more
// characters other than a newline; everything else matches itself.
inline bool matches(const char* text, const char* pattern) {
    if (*pattern == '\0') {
        return *text == '\0';
    }
    if (*pattern == '#' || *pattern == '*') {
        const char p = *pattern;
        const char* t = text;
        while (*t != '\0' && (p == '#' ? (*t >= '0' && *t <= '9') : *t != '\n')) {
            ++t;
            if (matches(t, pattern + 1)) {
                return true;
            }
        }
        return false;
    }
    return *text == *pattern && matches(text + 1, pattern + 1);
}

inline bool matches(const std::string& text, const std::string& pattern) {
    return matches(text.c_str(), pattern.c_str());
}
