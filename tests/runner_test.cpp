// The process runner against children that misbehave on purpose, and the benchmark tools that
// rest on it. Every run has a time limit, so no case can hang; the bounds on wall time below are
// a tenth of what the misbehaving child would take if the runner waited for it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The processes of a group that are still alive: a zombie has ended all the same, and the
// one left by an orphaned grandchild waits for init, not for us.
int live_members(pid_t group) {
    int live = 0;
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
        const std::string stat = read_file(std::string("/proc/") + entry->d_name + "/stat");
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos) {
            continue;
        }
        char state = 0;
        long parent = 0;
        long pgrp = 0;
        if (std::sscanf(stat.c_str() + paren + 1, " %c %ld %ld", &state, &parent, &pgrp) == 3 &&
            pgrp == group && state != 'Z' && state != 'X') {
            ++live;
        }
    }
    closedir(proc);
    return live;
}

// SIGKILL is delivered asynchronously: a killed process may need a moment to end. The wait is
// bounded only so that a survivor fails the test instead of hanging it.
bool group_ends(pid_t group) {
    for (int i = 0; i < 500; ++i) {
        if (live_members(group) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The group id a stand-in child wrote to its file (its shell's pid, which leads the group).
pid_t written_pid(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        const std::string text = read_file(path);
        if (!text.empty() && text.back() == '\n') {
            return static_cast<pid_t>(std::stol(text));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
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
    // Run by /bin/sh with $1 the file for its pid; each first writes its pid there.
    const char* script;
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
    const pid_t group = written_pid(dir.file("pid"));
    ASSERT_GT(group, 0);
    // The child, the group's leader, is reaped: not even a zombie of it is left.
    EXPECT_EQ(kill(group, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(group_ends(group)) << live_members(group) << " of group " << group << " alive";
}

INSTANTIATE_TEST_SUITE_P(
    Runner, HostileChild,
    testing::Values(
        hostile_case{"ClosesBothPipesAndSleeps", "exec >&- 2>&-; sleep 30", 1, true, -1,
                     SIGKILL, false, ""},
        hostile_case{"LeavesASleepingGrandchildOnThePipes", "echo 'hits: 1'; sleep 30 &", 20,
                     false, 0, 0, true, "hits: 1\n"},
        hostile_case{"ForksAndExecsSleep", "sleep 1000 & exec sleep 1000", 1, true, -1,
                     SIGKILL, false, ""},
        hostile_case{"StopsItself", "echo stopping; kill -STOP $$; echo resumed", 1, true, -1,
                     SIGKILL, false, "stopping\n"},
        hostile_case{"ExitsWhileItsGrandchildSleepsWithoutPipes",
                     "(exec >&- 2>&-; sleep 30) & echo done", 20, false, 0, 0, false, "done\n"}),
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
};

void PrintTo(const refused_case& c, std::ostream* os) {
    *os << c.name;
}

class Refused : public testing::TestWithParam<refused_case> {};

// A run that cannot start as asked says why in one line and runs nothing.
TEST_P(Refused, RunsNothingAndSaysWhyInOneLine) {
    const refused_case& c = GetParam();
    const scratch_dir dir;
    run_options options;
    options.time_limit_s = 20;
    options.env = c.env;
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
                     "NAME=VALUE nor -NAME"}),
    row_name<refused_case>);

TEST(Runner, SetsAndRemovesEnvironmentEntries) {
    setenv("RUNNER_TEST_GONE", "still here", 1);
    run_options options;
    options.time_limit_s = 20;
    options.env = {"RUNNER_TEST_SET=a=b", "-RUNNER_TEST_GONE"};
    const run_result r = run_program(
        "/bin/sh", {"-c", "echo \"$RUNNER_TEST_SET|${RUNNER_TEST_GONE-unset}\""}, options);
    unsetenv("RUNNER_TEST_GONE");
    EXPECT_EQ(r.out, "a=b|unset\n");
}

// The child starts with /dev/null as its input, SIGPIPE at its default action and no signal
// blocked, whatever the caller set for itself.
TEST(Runner, StartsTheChildWithDevNullAsInputAndNoSignalsBlockedOrIgnored) {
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
    const run_result r = run_program(
        "/bin/sh", {"-c", "readlink /proc/self/fd/0; grep -E '^Sig(Blk|Ign)' /proc/self/status"},
        options);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "/dev/null\n");
    EXPECT_NE(r.out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << r.out;
    const size_t ignored = r.out.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos);
    const unsigned long mask = std::stoul(r.out.substr(ignored + 8, 16), nullptr, 16);
    EXPECT_EQ(mask & (1UL << (SIGPIPE - 1)), 0u);
}

// What a forked caller with its fds 0 and 1 closed saw of its runs, sent back through a pipe.
std::string run_with_closed_standard_streams() {
    int report[2];
    if (pipe(report) != 0) {
        return "no pipe";
    }
    const pid_t caller = fork();
    if (caller == 0) {
        close(report[0]);
        close(0);
        close(1);
        run_options options;
        options.time_limit_s = 20;
        const run_result captured = run_program("/bin/sh", {"-c", "cat; echo hello"}, options);
        options.out = stdout_target::dev_full;
        const run_result full = run_program("/bin/echo", {"hello"}, options);
        // The caller's own standard output is still closed.
        const bool still_closed = fcntl(1, F_GETFD) == -1 && errno == EBADF;
        const std::string text = "captured: " + std::to_string(captured.status) + " " +
                                 captured.out + "|" + captured.err + "\nfull: " +
                                 std::to_string(full.status) + " " + full.err +
                                 "\nfd 1 closed: " + (still_closed ? "yes" : "no") + "\n";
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

// A caller run with its standard input and output closed still captures the child's output,
// gives the child /dev/null to read and /dev/full to write, and keeps its own output closed.
TEST(Runner, KeepsItsPipesOffTheCallersClosedStandardStreams) {
    EXPECT_EQ(run_with_closed_standard_streams(),
              "captured: 0 hello\n|\n"
              "full: 1 /bin/echo: write error: No space left on device\n\n"
              "fd 1 closed: yes\n");
}

// Forks a caller that runs a long child with end_children_on_signals() in force; returns the
// caller's pid and, through `group`, the child's group.
pid_t start_caller_of_long_child(const scratch_dir& dir, bool handle_signals, pid_t* group) {
    const std::string pid_file = dir.file("pid");
    const pid_t caller = fork();
    if (caller == 0) {
        if (handle_signals) {
            end_children_on_signals();
        }
        run_options options;
        options.time_limit_s = 60;
        run_shell("echo $$ > \"$1\"; sleep 60 & exec sleep 60", pid_file, options);
        _exit(0);
    }
    *group = written_pid(pid_file);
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

// Only the caller gets the signal, as from a terminal's Ctrl-C or from kill: it ends by that
// signal (a shell shows 128 + its number) and takes the child's whole group with it.
TEST_P(CallerSignalled, EndsByTheSignalAndTakesTheChildsGroupWithIt) {
    const scratch_dir dir;
    pid_t group = 0;
    const pid_t caller = start_caller_of_long_child(dir, true, &group);
    ASSERT_GT(group, 0);
    kill(caller, GetParam().signal);
    int wstatus = 0;
    ASSERT_EQ(waitpid(caller, &wstatus, 0), caller);
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << wstatus;
    EXPECT_EQ(WTERMSIG(wstatus), GetParam().signal);
    EXPECT_TRUE(group_ends(group)) << live_members(group) << " of group " << group << " alive";
}

INSTANTIATE_TEST_SUITE_P(
    Runner, CallerSignalled,
    testing::Values(signal_case{"Interrupt", SIGINT}, signal_case{"Terminate", SIGTERM},
                    signal_case{"Hangup", SIGHUP}),
    row_name<signal_case>);

// A caller killed outright cannot clean up; its child dies with it all the same.
TEST(Runner, ChildDiesWithACallerKilledOutright) {
    const scratch_dir dir;
    pid_t group = 0;
    const pid_t caller = start_caller_of_long_child(dir, false, &group);
    ASSERT_GT(group, 0);
    kill(caller, SIGKILL);
    waitpid(caller, nullptr, 0);
    // The child itself; the shell's background sleep has no such tie to the runner.
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        const std::string stat = read_file("/proc/" + std::to_string(group) + "/stat");
        const size_t paren = stat.rfind(')');
        ended = paren == std::string::npos || stat[paren + 2] == 'Z';
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
    kill(-group, SIGKILL);  // the background sleep, which only the runner's cleanup ends
}

// The group a signal handler would end is the running child's, and no other once it is over.
TEST(Runner, NamesTheRunningChildsGroupWhileItRuns) {
    const scratch_dir dir;
    std::thread runner([&dir] {
        run_options options;
        options.time_limit_s = 30;
        run_shell("echo $$ > \"$1\"; exec sleep 30", dir.file("pid"), options);
    });
    const pid_t group = written_pid(dir.file("pid"));
    EXPECT_GT(group, 0);
    EXPECT_EQ(running_group(), group);
    kill(group, SIGKILL);
    runner.join();
    EXPECT_EQ(running_group(), 0);
}

// The benchmark tools, run through the runner.
const std::string bench_bin = VORNEK_BENCH_BIN;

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
    std::istringstream lines(read_file(dir.file("usage")));
    std::vector<std::string> starts;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LT(line.size(), 400u) << line;
        starts.push_back(line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(starts, (std::vector<std::string>{"failed", "#", "ok"}));
    EXPECT_EQ(read_file(dir.file("usage")).back(), '\n');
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
                     "'\\x1b[2K'\n"}),
    row_name<tool_refusal>);

}  // namespace
