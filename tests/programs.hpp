#pragma once

// The three programs under test, as the build placed them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/run_program.hpp"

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

inline const program_info locking{"pthreads_vornek_locking", VORNEK_LOCKING_PROGRAM, 1,
                                  "num_threads", pthreads_usage_text, {}};
inline const program_info condvar{"pthreads_vornek_condvar", VORNEK_CONDVAR_PROGRAM, 1,
                                  "num_threads", pthreads_usage_text, {}};
inline const program_info omp{"omp_vornek_critical", VORNEK_OMP_PROGRAM, 0, "threads",
                              omp_usage_text, omp_env()};

inline const std::vector<program_info> all_programs = {locking, condvar, omp};
inline const std::vector<program_info> pthreads_programs = {locking, condvar};

inline run_result run(const program_info& program, const std::vector<std::string>& args,
                      std::vector<std::string> env = {}, unsigned long address_space = 0) {
    env.insert(env.begin(), program.env.begin(), program.env.end());
    return run_program(program.path, args, env, address_space);
}

inline std::string program_name(const testing::TestParamInfo<program_info>& info) {
    return info.param.name;
}

// Builds that cannot take an address-space limit or tens of thousands of threads.
inline constexpr bool sanitized_build = VORNEK_SANITIZED != 0;

inline void PrintTo(const program_info& program, std::ostream* os) {
    *os << program.name;
}
