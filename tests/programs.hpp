#pragma once

// The programs under test, as the build placed them: the three on PATH and the other guards
// installed beside the baselines, in their two families.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.hpp"

#ifndef VORNEK_OMP_TOOL
#define VORNEK_OMP_TOOL ""
#endif

struct program_info {
    std::string name;
    std::string path;
    int first_worker;        // the pthreads programs number their workers from 1, OpenMP from 0
    std::string thread_arg;  // the thread count's name in the usage text
    std::string usage;
    std::vector<std::string> env;  // what the program needs to run under this build
    // The most workers the tests run it with on more than a few points, or 0 for no bound. A
    // ticket lock hands the counter to its waiters in turn, and they wait on their CPUs: once
    // more of them than the machine has free CPUs are in line, nearly every handoff waits for
    // the next waiter to be scheduled again. On 15 shared, busy cores it took 36 s for 99999
    // points on 15 threads and more than 120 s for 100000 points on 64 or 256 threads, where
    // 1000000 points on 12 threads took 0.4 s.
    int thread_cap = 0;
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

inline const program_info locking{"pthreads_vornek_locking", VORNEK_LOCKING_PROGRAM, 1,
                                  "num_threads", pthreads_usage_text, {}};
inline const program_info condvar{"pthreads_vornek_condvar", VORNEK_CONDVAR_PROGRAM, 1,
                                  "num_threads", pthreads_usage_text, {}};
inline const program_info spin{"pthreads_vornek_spin", VORNEK_SPIN_PROGRAM, 1, "num_threads",
                               pthreads_usage_text, {}};
inline const program_info adaptive{"pthreads_vornek_adaptive", VORNEK_ADAPTIVE_PROGRAM, 1,
                                   "num_threads", pthreads_usage_text, {}};
inline const program_info ticket{"pthreads_vornek_ticket", VORNEK_TICKET_PROGRAM, 1,
                                 "num_threads", pthreads_usage_text, {}, 4};
inline const program_info omp{"omp_vornek_critical", VORNEK_OMP_PROGRAM, 0, "threads",
                              omp_usage_text, omp_env()};
inline const program_info omp_atomic{"omp_vornek_atomic", VORNEK_OMP_ATOMIC_PROGRAM, 0,
                                     "threads", omp_usage_text, omp_env()};
inline const program_info omp_reduction{"omp_vornek_reduction", VORNEK_OMP_REDUCTION_PROGRAM, 0,
                                        "threads", omp_usage_text, omp_env()};

inline const std::vector<program_info> pthreads_programs = {locking, condvar, spin, adaptive,
                                                            ticket};
inline const std::vector<program_info> omp_programs = {omp, omp_atomic, omp_reduction};
inline const std::vector<program_info> all_programs = {locking, condvar, spin,        adaptive,
                                                       ticket,  omp,     omp_atomic, omp_reduction};

// The points for a run on `threads` workers: `samples`, or ten a worker beyond the program's
// thread cap, where the workers barely overlap.
inline int samples_within_cap(const program_info& program, int threads, int samples) {
    return program.thread_cap != 0 && threads > program.thread_cap ? 10 * threads : samples;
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
