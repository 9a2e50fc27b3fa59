#pragma once

// Runs a program as a shell would and collects what it printed, how it ended and what it cost:
// the one process runner of the tests, the benchmark tools and the vornek command.
#include <string>
#include <vector>

enum class stdout_target {
    capture,   // a pipe read into run_result::out
    dev_full,  // /dev/full: every write fails with ENOSPC
    closed,    // no standard output at all
};

struct run_options {
    // NAME=VALUE to set, -NAME to remove, applied to this process's environment in the child.
    std::vector<std::string> env;
    // Caps the child's virtual memory (bytes) when non-zero.
    unsigned long address_space = 0;
    stdout_target out = stdout_target::capture;
    // Kills the child with SIGKILL once it has run this long (seconds); 0 waits for ever.
    double time_limit_s = 0;
    // Caps the processes and threads of the child's user (RLIMIT_NPROC) when non-zero.
    unsigned long nproc_limit = 0;
};

struct run_result {
    bool started = false;  // false when the program could not be run at all (see err)
    int status = -1;       // exit status, or -1 when ended by a signal
    int signal = 0;        // the signal that ended it, or 0
    bool timed_out = false;
    std::string out;
    std::string err;
    // What the run cost, from the clock around it and the child's own resource usage.
    double wall_s = 0;
    double user_s = 0;
    double sys_s = 0;
    long voluntary_switches = 0;
    long involuntary_switches = 0;
};

run_result run_program(const std::string& path, const std::vector<std::string>& args,
                       const run_options& options = {});
