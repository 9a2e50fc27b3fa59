// The process runner against children that misbehave on purpose, and the benchmark tools that
// rest on it. Every run has a time limit, so no case can hang; the bounds on wall time below are
// a tenth of what the misbehaving child would take if the runner waited for it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.hpp"

#ifndef VORNEK_BENCH_BIN
#define VORNEK_BENCH_BIN ""
#endif

namespace {

// A scratch directory, removed with what is in it.
struct scratch_dir {
    std::string path;
    scratch_dir() {
        char name[] = "/tmp/runner_test.XXXXXX";
        path = mkdtemp(name);
    }
    ~scratch_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string& name) const { return path + "/" + name; }
};

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The processes a stand-in child started, one pid a line as it wrote them to its file: first
// its own, which leads its process group, then each it put in the background. Waits (bounded)
// until `count` are there, as the child may still be writing them.
std::vector<pid_t> written_pids(const std::string& path, size_t count) {
    std::vector<pid_t> pids;
    for (int i = 0; i < 500 && pids.size() < count; ++i) {
        pids.clear();
        std::istringstream lines(read_file(path));
        for (long pid = 0; lines >> pid;) {
            pids.push_back(static_cast<pid_t>(pid));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pids;
}

// Which of `pids`, and with `whole_group` which other members of the first one's group, are
// still alive: "" when none is. A zombie has ended all the same, and one that was orphaned
// waits for init to reap it, not for us.
std::string alive(const std::vector<pid_t>& pids, bool whole_group) {
    std::string found;
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
        const std::string stat = read_file(std::string("/proc/") + entry->d_name + "/stat");
        const size_t paren = stat.rfind(')');
        char state = 0;
        long parent = 0;
        long pgrp = 0;
        if (paren == std::string::npos ||
            std::sscanf(stat.c_str() + paren + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3 ||
            state == 'Z' || state == 'X') {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::atol(entry->d_name));
        if (std::find(pids.begin(), pids.end(), pid) != pids.end() ||
            (whole_group && pgrp == pids.front())) {
            found += " " + std::to_string(pid);
        }
    }
    closedir(proc);
    return found;
}

// SIGKILL is delivered asynchronously: a killed process may need a moment to end. The wait is
// bounded only so that a survivor fails the test instead of hanging it.
std::string alive_after_a_while(const std::vector<pid_t>& pids, bool whole_group) {
    std::string found = alive(pids, whole_group);
    for (int i = 0; i < 500 && !found.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        found = alive(pids, whole_group);
    }
    return found;
}

// Ends what an old runner's fault left running, so that one failure does not pile up others.
void end_leftovers(const std::vector<pid_t>& pids) {
    for (const pid_t pid : pids) {
        if (!alive({pid}, false).empty()) {
            kill(pid, SIGKILL);
        }
    }
}

// Every table names its rows.
template <class Row>
std::string row_name(const testing::TestParamInfo<Row>& row) {
    return row.param.name;
}

run_result run_shell(const std::string& script, const std::string& pid_file,
                     run_options options) {
    return run_program("/bin/sh", {"-c", script, "sh", pid_file}, options);
}

struct hostile_case {
    const char* name;
    // Run by /bin/sh with $1 the file for its pids, after the shell wrote its own there; each
    // adds the pid of every process it puts in the background.
    const char* script;
    size_t pids;  // how many it writes in all
    double time_limit_s;
    bool timed_out;
    int status;  // -1 when ended by a signal
    int signal;
    bool left_behind;
    const char* out;  // exactly what is captured, or nullptr to check it by hand
};

void PrintTo(const hostile_case& c, std::ostream* os) {
    *os << c.name;
}

class HostileChild : public testing::TestWithParam<hostile_case> {};

// Each child would keep the runner 30 s or more, or for ever, if the runner waited for its pipes
// or for anything but its own exit and the limit; the run's time is the child's own.
TEST_P(HostileChild, EndsAtItsExitOrTheLimitAndLeavesNothingBehind) {
    const hostile_case& c = GetParam();
    const scratch_dir dir;
    run_options options;
    options.time_limit_s = c.time_limit_s;
    const run_result r = run_shell(std::string("echo $$ > \"$1\"; ") + c.script,
                                   dir.file("pid"), options);
    EXPECT_TRUE(r.started) << r.err;
    EXPECT_EQ(r.timed_out, c.timed_out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.left_behind, c.left_behind);
    EXPECT_EQ(r.out, c.out);
    EXPECT_LT(r.wall_s, 10.0);
    const std::vector<pid_t> pids = written_pids(dir.file("pid"), c.pids);
    ASSERT_EQ(pids.size(), c.pids);
    // The child is reaped: not even a zombie of it is left.
    EXPECT_EQ(kill(pids.front(), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(alive_after_a_while(pids, true), "");
    end_leftovers(pids);
}

INSTANTIATE_TEST_SUITE_P(
    Runner, HostileChild,
    testing::Values(
        hostile_case{"ClosesBothPipesAndSleeps",
                     "exec >&- 2>&-; sleep 30 & echo $! >> \"$1\"; wait", 2, 1, true, -1,
                     SIGKILL, false, ""},
        hostile_case{"LeavesASleepingGrandchildOnThePipes",
                     "echo 'hits: 1'; sleep 30 & echo $! >> \"$1\"", 2, 20, false, 0, 0, true,
                     "hits: 1\n"},
        hostile_case{"ForksAndExecsSleep", "sleep 1000 & echo $! >> \"$1\"; exec sleep 1000", 2,
                     1, true, -1, SIGKILL, false, ""},
        hostile_case{"StopsItself", "echo stopping; kill -STOP $$; echo resumed", 1, 1, true,
                     -1, SIGKILL, false, "stopping\n"},
        hostile_case{"ExitsWhileItsGrandchildSleepsWithoutPipes",
                     "(exec >&- 2>&-; exec sleep 30) & echo $! >> \"$1\"; echo done", 2, 20,
                     false, 0, 0, false, "done\n"}),
    row_name<hostile_case>);

// What arrives within the grace after the exit is kept; nothing is left behind then.
TEST(Runner, ReadsWhatAGrandchildWritesWithinTheGrace) {
    run_options options;
    options.time_limit_s = 20;
    options.exit_grace_s = 5;
    const run_result r =
        run_program("/bin/sh", {"-c", "(sleep 0.2; echo late) & echo early"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.left_behind);
    EXPECT_EQ(r.out, "early\nlate\n");
}

struct flood_case {
    const char* name;
    const char* script;
    size_t capture_limit;
    double time_limit_s;
    bool timed_out;
    const char* head;  // how the kept output starts and ends
    const char* tail;
    size_t total;      // bytes written to each stream, or 0 when unknown (cut by the limit)
};

void PrintTo(const flood_case& c, std::ostream* os) {
    *os << c.name;
}

class Flood : public testing::TestWithParam<flood_case> {};

// Output beyond the limit costs the caller no memory: the first and last halves are kept as
// they were written, with no marker in between, and the dropped middle is counted.
TEST_P(Flood, KeepsTheFirstAndLastHalvesWithinTheLimit) {
    const flood_case& c = GetParam();
    run_options options;
    options.time_limit_s = c.time_limit_s;
    options.capture_limit = c.capture_limit;
    const run_result r = run_program("/bin/sh", {"-c", c.script}, options);
    EXPECT_EQ(r.timed_out, c.timed_out);
    for (const auto& [kept, cut] : {std::pair{&r.out, r.out_cut}, std::pair{&r.err, r.err_cut}}) {
        ASSERT_EQ(kept->size(), c.capture_limit);
        EXPECT_EQ(kept->substr(0, std::strlen(c.head)), c.head);
        EXPECT_EQ(kept->substr(kept->size() - std::strlen(c.tail)), c.tail);
        if (c.total != 0) {
            EXPECT_EQ(cut, c.total - c.capture_limit);
        } else {
            EXPECT_GT(cut, 0u);
        }
    }
    if (c.total == 0) {
        EXPECT_EQ(r.out.find_first_not_of("y\n"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runner, Flood,
    testing::Values(
        // 6 + 3000000 + 1 + 5 bytes on each stream; an odd limit splits 32767 and 32768.
        flood_case{"HeadAndTailOfBothStreams",
                   "for fd in 1 2; do { echo FIRST; head -c 3000000 /dev/zero | tr '\\0' x; "
                   "echo; echo LAST; } >&$fd; done",
                   65535, 20, false, "FIRST\nxxx", "xxx\nLAST\n", 3000012},
        flood_case{"EndlessYes", "yes & yes >&2", 4096, 1, true, "y\ny\n", "", 0}),
    row_name<flood_case>);

struct refused_case {
    const char* name;
    const char* program;
    std::vector<std::string> env;
    const char* err;
    size_t capture_limit = 1 << 20;
};

void PrintTo(const refused_case& c, std::ostream* os) {
    *os << c.name;
}

class Refused : public testing::TestWithParam<refused_case> {};

// A run that cannot start as asked says why in one line and runs nothing.
TEST_P(Refused, RunsNothingAndSaysWhyInOneLine) {
    const refused_case& c = GetParam();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers end the process on an allocation beyond any memory instead of throwing
    // std::bad_alloc, so the runner cannot be shown to turn one into a refusal there.
    if (c.capture_limit > (size_t{1} << 40)) {
        GTEST_SKIP() << "an allocation beyond any memory aborts under a sanitizer";
    }
#endif
    const scratch_dir dir;
    run_options options;
    options.time_limit_s = 20;
    options.env = c.env;
    options.capture_limit = c.capture_limit;
    const std::string mark = dir.file("ran");
    const run_result r = run_program(c.program, {"-c", "echo ran > \"$1\"", "sh", mark}, options);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(access(mark.c_str(), F_OK), 0) << "the program ran";
}

INSTANTIATE_TEST_SUITE_P(
    Runner, Refused,
    testing::Values(
        refused_case{"MissingProgram", "/nonexistent/program", {},
                     "cannot run /nonexistent/program: No such file or directory"},
        refused_case{"DirectoryAsProgram", "/", {}, "cannot run /: Permission denied"},
        refused_case{"EntryWithoutEquals", "/bin/sh", {"A=1", "LONELY"},
                     "cannot run /bin/sh: environment entry 'LONELY' is neither NAME=VALUE nor "
                     "-NAME"},
        refused_case{"EntryWithoutName", "/bin/sh", {"=1"},
                     "cannot run /bin/sh: environment entry '=1' is neither NAME=VALUE nor -NAME"},
        refused_case{"RemovalWithoutName", "/bin/sh", {"-"},
                     "cannot run /bin/sh: environment entry '-' is neither NAME=VALUE nor -NAME"},
        refused_case{"EntryWithNewline", "/bin/sh", {"SPLIT\nLINE"},
                     "cannot run /bin/sh: environment entry 'SPLIT\\nLINE' is neither "
                     "NAME=VALUE nor -NAME"},
        // More than any memory: the runner's own failure is a refusal, not an exception.
        refused_case{"CaptureBeyondMemory", "/bin/sh", {}, "cannot run /bin/sh: out of memory",
                     size_t{1} << 50}),
    row_name<refused_case>);

// A setting replaces the caller's value, a removal leaves no trace, and nothing else changes.
TEST(Runner, SetsAndRemovesEnvironmentEntries) {
    setenv("RUNNER_TEST_SET", "old", 1);
    setenv("RUNNER_TEST_GONE", "still here", 1);
    setenv("RUNNER_TEST_KEPT", "kept", 1);
    run_options options;
    options.time_limit_s = 20;
    options.env = {"RUNNER_TEST_SET=a=b", "-RUNNER_TEST_GONE"};
    const run_result r = run_program("/usr/bin/env", {}, options);
    unsetenv("RUNNER_TEST_SET");
    unsetenv("RUNNER_TEST_GONE");
    unsetenv("RUNNER_TEST_KEPT");
    std::istringstream lines(r.out);
    std::vector<std::string> ours;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("RUNNER_TEST") != std::string::npos) {
            ours.push_back(line);
        }
    }
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, (std::vector<std::string>{"RUNNER_TEST_KEPT=kept", "RUNNER_TEST_SET=a=b"}));
}

// The child starts with /dev/null as its input, SIGPIPE at its default action and no signal
// blocked, whatever the caller has for itself.
TEST(Runner, StartsTheChildWithDevNullAsInputAndNoSignalsBlockedOrIgnored) {
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    const int saved_input = dup(0);
    dup2(input[0], 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe {};
    sigaction(SIGPIPE, &ignore, &old_pipe);
    run_options options;
    options.time_limit_s = 20;
    const run_result fd0 = run_program("/bin/readlink", {"/proc/self/fd/0"}, options);
    const run_result status =
        run_program("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, options);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    dup2(saved_input, 0);
    close(saved_input);
    close(input[0]);
    close(input[1]);
    EXPECT_EQ(fd0.out, "/dev/null\n");
    ASSERT_EQ(status.out.substr(0, 25), "SigBlk:\t0000000000000000\n") << status.out;
    const size_t ignored = status.out.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos) << status.out;
    // Other signals the caller ignores stay ignored, as a shell would leave them.
    const unsigned long mask = std::stoul(status.out.substr(ignored + 8, 16), nullptr, 16);
    EXPECT_EQ(mask & (1UL << (SIGPIPE - 1)), 0u);
}

struct closed_streams_case {
    const char* name;
    std::vector<int> closed;  // the caller's descriptors closed before it runs anything
};

void PrintTo(const closed_streams_case& c, std::ostream* os) {
    *os << c.name;
}

class ClosedStandardStreams : public testing::TestWithParam<closed_streams_case> {};

// What a forked caller with some of its standard streams closed saw of its runs, sent back
// through a pipe that the fork made while they were open.
std::string runs_with_closed_streams(const std::vector<int>& closed) {
    int report[2];
    if (pipe(report) != 0) {
        return "no pipe";
    }
    const pid_t caller = fork();
    if (caller == 0) {
        close(report[0]);
        for (const int fd : closed) {
            close(fd);
        }
        run_options options;
        options.time_limit_s = 20;
        const run_result captured = run_program("/bin/sh", {"-c", "cat; echo hello"}, options);
        options.out = stdout_target::dev_full;
        const run_result full = run_program("/bin/echo", {"hello"}, options);
        const bool out_still_closed =
            std::find(closed.begin(), closed.end(), 1) == closed.end() ||
            (fcntl(1, F_GETFD) == -1 && errno == EBADF);
        const std::string text = "captured: " + std::to_string(captured.status) + " " +
                                 captured.out + "|" + captured.err + "\nfull: " +
                                 std::to_string(full.status) + " " + full.err +
                                 "\nstandard output as it was: " +
                                 (out_still_closed ? "yes" : "no") + "\n";
        const ssize_t ignored = write(report[1], text.data(), text.size());
        (void)ignored;
        _exit(0);
    }
    close(report[1]);
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(report[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(report[0]);
    waitpid(caller, nullptr, 0);
    return text;
}

// The child's output is captured, it reads /dev/null and writes /dev/full as asked, and the
// caller's closed standard output stays closed, so that its own writes fail as its own.
TEST_P(ClosedStandardStreams, KeepTheRunnersDescriptorsOffThem) {
    EXPECT_EQ(runs_with_closed_streams(GetParam().closed),
              "captured: 0 hello\n|\n"
              "full: 1 /bin/echo: write error: No space left on device\n\n"
              "standard output as it was: yes\n");
}

INSTANTIATE_TEST_SUITE_P(
    Runner, ClosedStandardStreams,
    testing::Values(closed_streams_case{"Input", {0}}, closed_streams_case{"Output", {1}},
                    closed_streams_case{"InputAndOutput", {0, 1}},
                    closed_streams_case{"AllThree", {0, 1, 2}}),
    row_name<closed_streams_case>);

// Forks a caller that runs a long child, with end_children_on_signals() in force or not;
// returns the caller's pid and, through `pids`, the child's and its background sleep's.
pid_t start_caller_of_long_child(const scratch_dir& dir, bool handle_signals,
                                 std::vector<pid_t>* pids) {
    const std::string pid_file = dir.file("pid");
    const pid_t caller = fork();
    if (caller == 0) {
        if (handle_signals) {
            end_children_on_signals();
        }
        run_options options;
        options.time_limit_s = 60;
        run_shell("echo $$ > \"$1\"; sleep 60 & echo $! >> \"$1\"; exec sleep 60", pid_file,
                  options);
        _exit(0);
    }
    *pids = written_pids(pid_file, 2);
    return caller;
}

struct signal_case {
    const char* name;
    int signal;
};

void PrintTo(const signal_case& c, std::ostream* os) {
    *os << c.name;
}

class CallerSignalled : public testing::TestWithParam<signal_case> {};

// Only the caller gets the signal, as from kill or a terminal that sees the caller alone in
// its foreground: it ends by that signal (a shell shows 128 + its number) and takes the child's
// whole group with it.
TEST_P(CallerSignalled, EndsByTheSignalAndTakesTheChildsGroupWithIt) {
    const scratch_dir dir;
    std::vector<pid_t> pids;
    const pid_t caller = start_caller_of_long_child(dir, true, &pids);
    ASSERT_EQ(pids.size(), 2u);
    kill(caller, GetParam().signal);
    int wstatus = 0;
    ASSERT_EQ(waitpid(caller, &wstatus, 0), caller);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == GetParam().signal) << wstatus;
    EXPECT_EQ(alive_after_a_while(pids, true), "");
    end_leftovers(pids);
}

INSTANTIATE_TEST_SUITE_P(
    Runner, CallerSignalled,
    testing::Values(signal_case{"Interrupt", SIGINT}, signal_case{"Terminate", SIGTERM},
                    signal_case{"Hangup", SIGHUP}, signal_case{"Quit", SIGQUIT}),
    row_name<signal_case>);

// A caller that ignores SIGCHLD would let the kernel reap the child unseen; a crash after a
// right report must still read as a crash, never as a clean exit.
TEST(Runner, ReadsTheExitStatusEvenWhereTheCallerIgnoresChildren) {
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &before), 0);
    run_options options;
    options.time_limit_s = 30;
    const run_result r = run_program("/bin/sh", {"-c", "echo report; kill -SEGV $$"}, options);
    sigaction(SIGCHLD, &before, nullptr);
    EXPECT_TRUE(r.started) << r.err;
    EXPECT_EQ(r.signal, SIGSEGV);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.out, "report\n");
}

// A caller killed outright cannot clean up; its child dies with it all the same (the child's
// own background sleep has no such tie to the runner).
TEST(Runner, ChildDiesWithACallerKilledOutright) {
    const scratch_dir dir;
    std::vector<pid_t> pids;
    const pid_t caller = start_caller_of_long_child(dir, false, &pids);
    ASSERT_EQ(pids.size(), 2u);
    kill(caller, SIGKILL);
    waitpid(caller, nullptr, 0);
    EXPECT_EQ(alive_after_a_while({pids.front()}, false), "");
    end_leftovers(pids);
}

// At the limit a stop signal comes first: a child that ends on it says what it did so far; one
// that ignores it is killed once the grace is over.
TEST(Runner, SendsTheStopSignalAtTheLimitThenKillsAfterTheGrace) {
    run_options options;
    options.time_limit_s = 0.3;
    options.stop_signal = SIGUSR1;
    options.stop_grace_s = 0.5;
    const run_result told = run_program(
        "/bin/sh", {"-c", "trap 'echo so far; exit 0' USR1; while :; do sleep 0.02; done"}, options);
    EXPECT_TRUE(told.timed_out);
    EXPECT_EQ(told.status, 0) << told.err;
    EXPECT_EQ(told.out, "so far\n");
    EXPECT_LT(told.wall_s, 0.75);

    EXPECT_FALSE(told.killed_in_grace);

    const run_result deaf = run_program("/bin/sh", {"-c", "trap '' USR1; sleep 30"}, options);
    EXPECT_TRUE(deaf.timed_out);
    EXPECT_EQ(deaf.signal, SIGKILL);
    EXPECT_TRUE(deaf.killed_in_grace);
    EXPECT_GE(deaf.wall_s, 0.75);
    EXPECT_LT(deaf.wall_s, 5.0);
}

struct left_case {
    const char* name;
    bool signalled;  // the caller is ended by SIGTERM while its child runs
};

void PrintTo(const left_case& c, std::ostream* os) {
    *os << c.name;
}

class LeftInASessionOfItsOwn : public testing::TestWithParam<left_case> {};

// A caller that reaps what its children leave ends a process in a session of its own, which
// killing the child's group does not reach: once the child has ended, and when a signal ends
// the caller first.
TEST_P(LeftInASessionOfItsOwn, EndsWithTheCallersRun) {
    const scratch_dir dir;
    const std::string pid_file = dir.file("pid");
    const bool signalled = GetParam().signalled;
    const pid_t caller = fork();
    if (caller == 0) {
        end_whatever_children_leave();
        end_children_on_signals();
        run_options options;
        options.time_limit_s = 60;
        run_shell(std::string("setsid sh -c 'echo $$ > \"$1\"; exec sleep 60' sh \"$1\" & ") +
                      "until [ -s \"$1\" ]; do sleep 0.01; done; " +
                      (signalled ? "exec sleep 60" : "exit 0"),
                  pid_file, options);
        _exit(0);
    }
    const std::vector<pid_t> pids = written_pids(pid_file, 1);
    ASSERT_EQ(pids.size(), 1u);
    if (signalled) {
        kill(caller, SIGTERM);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(caller, &wstatus, 0), caller);
    EXPECT_EQ(signalled ? WIFSIGNALED(wstatus) : WIFEXITED(wstatus), true) << wstatus;
    EXPECT_EQ(alive_after_a_while(pids, false), "");
    end_leftovers(pids);
}

INSTANTIATE_TEST_SUITE_P(Runner, LeftInASessionOfItsOwn,
                         testing::Values(left_case{"ChildEnded", false},
                                         left_case{"CallerSignalled", true}),
                         row_name<left_case>);

// A process left in a session of its own by a run that is still going while other runs end:
// the scans after those find it the grandchild of a run, and the scan after its own run, once
// it is this process's child, ends it.
TEST(Runner, EndsWhatARunLeavesWhileOtherRunsEnd) {
    const scratch_dir dir;
    const std::string pid_file = dir.file("pid");
    const pid_t caller = fork();
    if (caller == 0) {
        end_whatever_children_leave();
        run_options options;
        options.time_limit_s = 60;
        std::thread leaving([&] {
            run_shell("setsid sh -c 'echo $$ > \"$1\"; exec sleep 60' sh \"$1\" & "
                      "until [ -s \"$1\" ]; do sleep 0.01; done; sleep 1",
                      pid_file, options);
        });
        written_pids(pid_file, 1);
        for (int i = 0; i < 5; ++i) {
            run_shell("exit 0", pid_file, options);
        }
        leaving.join();
        _exit(0);
    }
    const std::vector<pid_t> pids = written_pids(pid_file, 1);
    ASSERT_EQ(pids.size(), 1u);
    int wstatus = 0;
    ASSERT_EQ(waitpid(caller, &wstatus, 0), caller);
    EXPECT_TRUE(WIFEXITED(wstatus)) << wstatus;
    EXPECT_EQ(alive_after_a_while(pids, false), "");
    end_leftovers(pids);
}

// The group a signal handler would end is the running child's, and no other once it is over.
TEST(Runner, NamesTheRunningChildsGroupWhileItRuns) {
    const scratch_dir dir;
    std::thread runner([&dir] {
        run_options options;
        options.time_limit_s = 30;
        run_shell("echo $$ > \"$1\"; exec sleep 30", dir.file("pid"), options);
    });
    const std::vector<pid_t> pids = written_pids(dir.file("pid"), 1);
    EXPECT_EQ(pids.size(), 1u);
    EXPECT_EQ(running_group(), pids.empty() ? -1 : pids.front());
    end_leftovers(pids);
    runner.join();
    EXPECT_EQ(running_group(), 0);
}

// A child stopped from outside and continued holds the pause in its wall time: the runner says
// it was stopped, and for how long; one that stops itself and is killed at the limit was stuck,
// not paused.
TEST(Runner, SeesAChildStoppedAndContinuedFromOutside) {
    const scratch_dir dir;
    run_result r;
    std::thread runner([&] {
        run_options options;
        options.time_limit_s = 30;
        r = run_shell("echo $$ > \"$1\"; exec sleep 0.5", dir.file("pid"), options);
    });
    const std::vector<pid_t> pids = written_pids(dir.file("pid"), 1);
    ASSERT_EQ(pids.size(), 1u);
    kill(pids.front(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    kill(pids.front(), SIGCONT);
    runner.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.stopped);
    EXPECT_GT(r.stopped_s, 0.6);
    EXPECT_LT(r.stopped_s, 1.0);
    run_options limited;
    limited.time_limit_s = 0.5;
    const run_result stuck = run_shell("kill -STOP $$", dir.file("pid"), limited);
    EXPECT_TRUE(stuck.timed_out);
    EXPECT_FALSE(stuck.stopped);
    const run_result plain = run_shell("sleep 0.1", dir.file("pid"), limited);
    EXPECT_FALSE(plain.stopped);
}

// At the limit the runner reads the CPU time of the child's own threads, apart from what the
// processes it started used: a shell that waits on a busy child used next to none of its own.
TEST(Runner, TellsTheChildsOwnCpuTimeAtTheLimitFromItsChildren) {
    const scratch_dir dir;
    run_options options;
    options.time_limit_s = 1;
    const run_result r = run_shell(
        "while :; do sh -c 'i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done'; done",
        dir.file("pid"), options);
    EXPECT_TRUE(r.timed_out);
    EXPECT_GE(r.own_cpu_at_limit_s, 0);
    EXPECT_LT(r.own_cpu_at_limit_s, 0.1);
    // On a busy machine a second of wall time may bring little CPU time: the children's time is
    // told from the shell's own by its share, not by an amount.
    EXPECT_GT(r.user_s + r.sys_s, 0.05) << "the children's time is in the run's";
    EXPECT_GT(r.user_s + r.sys_s, 3 * r.own_cpu_at_limit_s) << "the children's time is in the run's";
    const run_result busy = run_shell("while :; do :; done", dir.file("pid"), options);
    EXPECT_GT(busy.own_cpu_at_limit_s, 0.05);
    EXPECT_GT(busy.own_cpu_at_limit_s, 0.5 * (busy.user_s + busy.sys_s));
    EXPECT_LT(run_shell("true", dir.file("pid"), options).own_cpu_at_limit_s, 0);
}

// The benchmark tools, run through the runner.
const std::string bench_bin = VORNEK_BENCH_BIN;

// The first word of each record of checked_run's usage file; a last line that does not end
// with a newline shows as "unended".
std::vector<std::string> record_starts(const std::string& usage) {
    std::vector<std::string> starts;
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);) {
        starts.push_back(line.substr(0, line.find(' ')));
    }
    if (!usage.empty() && usage.back() != '\n') {
        starts.back() = "unended";
    }
    return starts;
}

class BenchTools : public testing::Test {
  protected:
    void SetUp() override {
        if (bench_bin.empty()) {
            GTEST_SKIP() << "this build has no benchmark tools";
        }
    }
};

TEST_F(BenchTools, CheckedRunCapsAChildThatClosesItsPipes) {
    const scratch_dir dir;
    run_options options;
    options.time_limit_s = 30;
    const run_result r = run_program(
        bench_bin + "/checked_run",
        {"--usage", dir.file("usage"), "--cap", "1", "1", "/bin/sh", "-c", "exec >&- 2>&-; sleep 30"},
        options);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "checked_run: '/bin/sh' ran past the cap of 1 s and was stopped\n");
    EXPECT_LT(r.wall_s, 10.0);
    EXPECT_EQ(read_file(dir.file("usage")).substr(0, 9), "over_cap ");
}

// A program stopped at the cap is named whole, however long its path: cut, the path of a build's
// programs ends before the program's own name.
TEST_F(BenchTools, CheckedRunNamesALongProgramWholeAtTheCap) {
    const scratch_dir dir;
    const std::string program = dir.file(std::string(60, 'd') + "/release/bin/the_program");
    ASSERT_EQ(std::system(("mkdir -p \"$(dirname '" + program + "')\" && ln -s /bin/sh '" +
                           program + "'")
                              .c_str()),
              0);
    run_options options;
    options.time_limit_s = 30;
    const run_result r = run_program(bench_bin + "/checked_run",
                                     {"--cap", "1", "1", program, "-c", "sleep 30"}, options);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "checked_run: '" + program + "' ran past the cap of 1 s and was stopped\n");
}

// checked_run ended by a signal takes its program's whole group with it. It is started here
// by hand: a runner around it would end that group itself.
TEST_F(BenchTools, CheckedRunEndedByASignalEndsItsProgram) {
    const scratch_dir dir;
    const std::string checked_run = bench_bin + "/checked_run";
    const std::string pid_file = dir.file("pid");
    const pid_t caller = fork();
    if (caller == 0) {
        execl(checked_run.c_str(), checked_run.c_str(), "1", "/bin/sh", "-c",
              "echo $$ > \"$1\"; sleep 60 & echo $! >> \"$1\"; exec sleep 60", "sh",
              pid_file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::vector<pid_t> pids = written_pids(pid_file, 2);
    kill(caller, SIGTERM);
    int wstatus = 0;
    ASSERT_EQ(waitpid(caller, &wstatus, 0), caller);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGTERM) << wstatus;
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_EQ(alive_after_a_while(pids, true), "");
    end_leftovers(pids);
}

// A fork refused at the process limit is the runner's failure, reported on one line and
// recorded as a failed run.
TEST_F(BenchTools, CheckedRunReportsAForkRefusedAtTheProcessLimit) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root and setpriv to run as a user held to one process";
    }
    const scratch_dir dir;
    chmod(dir.path.c_str(), 0777);
    run_options options;
    options.time_limit_s = 30;
    const run_result r = run_program(
        "/usr/bin/setpriv",
        {"--reuid", "65534", "--regid", "65534", "--clear-groups", "/bin/bash", "-c",
         "ulimit -u 1 && exec \"$0\" --usage \"$1\" 1 /bin/true",
         bench_bin + "/checked_run", dir.file("usage")},
        options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "checked_run: cannot start /bin/true: Resource temporarily unavailable\n");
    EXPECT_EQ(record_starts(read_file(dir.file("usage"))),
              (std::vector<std::string>{"failed", "#"}));
}

// Every record of the usage file ends its line, however long the error it carries: a failed run
// with a long program name, then a good run, give a failed record and an ok record.
TEST_F(BenchTools, CheckedRunEndsEveryUsageRecordWithANewline) {
    const scratch_dir dir;
    run_options options;
    options.time_limit_s = 30;
    std::string missing = "/nonexistent";
    for (int i = 0; i < 6; ++i) {
        missing += "/" + std::string(99, 'p');
    }
    const run_result failed = run_program(
        bench_bin + "/checked_run", {"--usage", dir.file("usage"), "1", missing}, options);
    EXPECT_EQ(failed.status, 1);
    const run_result good = run_program(
        bench_bin + "/checked_run",
        {"--usage", dir.file("usage"), "5", "/bin/sh", "-c", "echo 'hits:        5'"}, options);
    EXPECT_EQ(good.status, 0) << good.err;
    const std::string usage = read_file(dir.file("usage"));
    EXPECT_EQ(record_starts(usage), (std::vector<std::string>{"failed", "#", "ok"}));
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LT(line.size(), 400u) << line;
    }
    // The runner's message, "cannot run PATH: No such file or directory", cut at 240 bytes.
    EXPECT_EQ(failed.err, "checked_run: cannot run " + missing.substr(0, 229) + "\xe2\x80\xa6 (" +
                              std::to_string(11 + missing.size() + 27) + " characters)\n");
}

struct tool_refusal {
    const char* name;
    const char* tool;
    std::vector<std::string> args;
    std::string err;
};

void PrintTo(const tool_refusal& c, std::ostream* os) {
    *os << c.name;
}

class ToolRefusal : public testing::TestWithParam<tool_refusal> {
  protected:
    void SetUp() override {
        if (bench_bin.empty()) {
            GTEST_SKIP() << "this build has no benchmark tools";
        }
    }
};

// A bad argument is refused on one line of bounded length that shows it escaped.
TEST_P(ToolRefusal, ShowsTheArgumentOnOneBoundedLine) {
    const tool_refusal& c = GetParam();
    run_options options;
    options.time_limit_s = 30;
    const run_result r = run_program(bench_bin + "/" + c.tool, c.args, options);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
}

const std::string many_digits(100000, '7');
const std::string shown_digits =
    "'77777777777777777777777777777777\xe2\x80\xa6' (100000 characters)\n";

INSTANTIATE_TEST_SUITE_P(
    Runner, ToolRefusal,
    testing::Values(
        tool_refusal{"CheckedRunLongCap", "checked_run", {"--cap", many_digits, "1", "/bin/true"},
                     "checked_run: --cap needs seconds above 0 and at most 86400, got " +
                         shown_digits},
        tool_refusal{"CheckedRunCapWithNewline", "checked_run", {"--cap", "1\n2", "1", "/bin/true"},
                     "checked_run: --cap needs seconds above 0 and at most 86400, got '1\\n2'\n"},
        tool_refusal{"CheckedRunLongHits", "checked_run", {many_digits, "/bin/true"},
                     "checked_run: HITS must be a count of hits from 0 to 2147483647, got " +
                         shown_digits},
        tool_refusal{"CheckedRunHitsWithNewline", "checked_run", {"1\n2", "/bin/true"},
                     "checked_run: HITS must be a count of hits from 0 to 2147483647, got "
                     "'1\\n2'\n"},
        tool_refusal{"CheckedRunHitsBeyondInt", "checked_run", {"2147483648", "/bin/true"},
                     "checked_run: HITS must be a count of hits from 0 to 2147483647, got "
                     "'2147483648'\n"},
        tool_refusal{"CheckedRunHitsWithLeadingZero", "checked_run", {"015796", "/bin/true"},
                     "checked_run: HITS must be a count of hits from 0 to 2147483647, got "
                     "'015796'\n"},
        tool_refusal{"ReferenceHitsLongFirstWorker", "reference_hits", {many_digits, "1", "1"},
                     "reference_hits: FIRST_WORKER must be 0 or 1, got " + shown_digits},
        tool_refusal{"ReferenceHitsThreadsWithNewline", "reference_hits", {"1", "2\n3", "1"},
                     "reference_hits: THREADS must be a whole number from 1 to 2147483647, got "
                     "'2\\n3'\n"},
        tool_refusal{"ReferenceHitsLongSamples", "reference_hits", {"1", "1", many_digits},
                     "reference_hits: SAMPLES must be a whole number from 0 to 2147483647, got " +
                         shown_digits},
        tool_refusal{"HandoffLongRoundTrips", "handoff", {"--round-trips", many_digits},
                     "handoff: --round-trips needs a whole number from 1 to 100000000, got " +
                         shown_digits},
        tool_refusal{"HandoffRoundTripsWithEscape", "handoff", {"--round-trips", "\x1b[2K"},
                     "handoff: --round-trips needs a whole number from 1 to 100000000, got "
                     "'\\x1b[2K'\n"},
        tool_refusal{"CalibrateFormatNotKnown", "calibrate", {"--format", "xml"},
                     "calibrate: --format needs table or json, got 'xml'\n"},
        tool_refusal{"CalibrateSaveWithoutName", "calibrate", {"--save", ""},
                     "calibrate: --save needs a file name, got ''\n"},
        // Read before anything is measured.
        tool_refusal{"CalibrateCompareMissing", "calibrate", {"--compare", "/nonexistent/saved"},
                     "calibrate: cannot read /nonexistent/saved: No such file or directory\n"}),
    row_name<tool_refusal>);

}  // namespace
