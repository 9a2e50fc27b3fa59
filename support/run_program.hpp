#pragma once

// Runs a program as a shell would and collects what it printed, how it ended and what it cost:
// the one process runner of the tests, the benchmark tools and the vornek command.
//
// The runner owns the child's lifetime: the child runs in a process group of its own, with
// /dev/null as standard input, and nothing of that group outlives run_program. The time limit
// counts from the start to the child's exit, whatever the child does with its pipes or its
// state (a stopped child counts too); at the limit the whole group is killed. Once the child
// has exited, whatever still holds its pipes gets exit_grace_s to finish writing, then is cut
// off and killed with the rest of the group. The child is killed as well if the thread that
// started it ends, so a runner that is killed itself leaves no orphan behind. A process the child
// moved out of its group or session is out of reach of all this, unless the caller reaps what
// its children leave (end_whatever_children_leave below).
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

enum class stdout_target {
    capture,   // a pipe read into run_result::out
    dev_full,  // /dev/full: every write fails with ENOSPC
    closed,    // no standard output at all
};

struct run_options {
    // NAME=VALUE to set, -NAME to remove, applied to this process's environment in the child.
    // Any other entry is refused: the program is not run (started is false).
    std::vector<std::string> env;
    // Caps the child's virtual memory (bytes) when non-zero.
    unsigned long address_space = 0;
    stdout_target out = stdout_target::capture;
    // Kills the child's process group with SIGKILL once the child has run this long (seconds)
    // without exiting; 0 waits for ever.
    double time_limit_s = 0;
    // At the time limit, send this signal to the child first (0: none) and give it stop_grace_s
    // to end itself before its group is killed: a program that can say what it did so far
    // gets the chance to.
    int stop_signal = 0;
    double stop_grace_s = 1;
    // Caps the processes and threads of the child's user (RLIMIT_NPROC) when non-zero.
    unsigned long nproc_limit = 0;
    // How long output is still read once the child has exited, from whatever it left holding
    // its pipes (seconds).
    double exit_grace_s = 0.2;
    // Bytes kept of each of standard output and standard error: the first half and the last
    // half of what arrived; the middle is dropped and counted in out_cut or err_cut.
    size_t capture_limit = 1 << 20;
};

struct run_result {
    bool started = false;  // false when the program could not be run at all (see err)
    int status = -1;       // exit status, or -1 when ended by a signal
    int signal = 0;        // the signal that ended it, or 0
    bool timed_out = false;
    // Sent the stop signal at the time limit, it had not ended when the stop's grace ran out, and
    // was killed: whatever it was writing by then is cut off.
    bool killed_in_grace = false;
    // Something of the child's (a process it started) still held its pipes when the grace
    // after its exit ran out; it was killed, and what it wrote after that is lost.
    bool left_behind = false;
    std::string out;
    std::string err;
    // Bytes dropped from the middle of standard output and standard error beyond the
    // capture limit.
    size_t out_cut = 0;
    size_t err_cut = 0;
    // What the run cost: the clock from the start to the child's exit, and the child's own
    // resource usage.
    double wall_s = 0;
    double user_s = 0;
    double sys_s = 0;
    long voluntary_switches = 0;
    long involuntary_switches = 0;
    // At the time limit, the CPU time of the child's own threads, before anything was sent to
    // it: what the processes it started used is not in it (user_s and sys_s hold theirs too,
    // once they were waited for). -1 where the child had not reached the limit, or it could not
    // be read.
    double own_cpu_at_limit_s = -1;
    // The child was stopped during the run (a SIGSTOP or a terminal stop, sent by anyone) and
    // went on: its wall time holds the pause, and stopped_s is how long it was seen stopped (0
    // where only its continue was seen). A child still stopped when the time limit killed it
    // was stuck, not paused: not this. The runner looks every stop_check_ms while the child
    // runs, so a stop that ended with the run and lasted less than that may go unseen.
    bool stopped = false;
    double stopped_s = 0;
};

inline constexpr int stop_check_ms = 20;

// Never throws: every failure of the runner itself (pipes, fork, memory) gives started false
// and a one-line err.
run_result run_program(const std::string& path, const std::vector<std::string>& args,
                       const run_options& options = {});

// The process group of the child being run, or 0. Async-signal-safe, for a signal handler
// that must end the child before its own process ends. With several threads running
// children at once, one of their groups.
pid_t running_group();

// Makes SIGINT, SIGTERM, SIGHUP and SIGQUIT first kill the process group of every child being run,
// then end this process as the signal would have (a shell reports 128 + the signal's number).
// A signal this process was started ignoring stays ignored.
void end_children_on_signals();

// Makes this process the reaper of every process its children leave behind (a process in a
// session or group of its own included, which killing a child's group does not reach): from
// then on each run_program ends and reaps them once its child has ended, and the signals of
// end_children_on_signals end them too. For a process that runs one child at a time: a child
// this process started otherwise would be ended as well.
void end_whatever_children_leave();

// Makes `sig`, when end_children_on_signals has it end this process, write `text` to `fd` once
// the children are ended (at most eight such lines in all): a table cut short can say so.
void say_on_signal(int sig, int fd, const char* text);

// Makes the signals of end_children_on_signals also remove the directory `dir` and the files in
// it (two directories deep), once the children are ended: a build cut short leaves nothing.
// `dir` must stay valid until forget_on_signal(dir); at most four at once.
void remove_on_signal(const char* dir);
void forget_on_signal(const char* dir);

// Makes a terminal stop (SIGTSTP, as Ctrl-Z sends) stop the process group of every child being
// run along with this process, and SIGCONT continue them, so that no child runs on unwatched while
// its runner is stopped. pauses() counts the stops and continues seen (a SIGSTOP, which cannot be
// caught, shows as the SIGCONT that follows it): a run during which it changed has a wall time
// that includes a pause, and its figures should be thrown away. Async-signal-safe to read.
void pause_children_with_this_process();
unsigned pauses();
