// A stand-in for an estimator (or its traced twin) that goes wrong on purpose, so that the tests
// can show that vornek never prints a figure for a bad run and never waits on one for ever.
// FAKE_ESTIMATOR chooses how:
//   miscount          reports one hit too many
//   extra_line        reports right, then prints one line more
//   crash             dies of SIGSEGV
//   fail              exits with status 3 after two lines with control characters
//   garbage           exits with status 3 after bytes that are not UTF-8 and an 8-bit escape
//   blank_first_line  exits with status 1 after a message that starts with empty lines
//   sleep             sleeps for ever in place of the run, and so does a process it starts in a
//                     session of its own
//   stop              stops itself with SIGSTOP
//   grandchild        reports right, and leaves a process holding its output for 8 s
//   flood             writes 64 MiB of hit counts on standard output, then exits 0
//   no_trace          reports right, and writes no trace
//   bad_trace         reports right, and writes a trace whose hits do not add up
//   good_trace        reports right, and writes a trace of each worker's recounted hits
//   two_kinds_trace   as good_trace, with the counter changing owner at 1 % of the hits in
//                     every second run (FAKE_STEP_FILE counts them) and at 50 % in the others
//   given_trace       reports right, and writes FAKE_TRACE as its trace
//   busy              spins on a CPU for FAKE_SECONDS (60 unless set), then reports right
//   slow              sleeps for FAKE_SECONDS, then reports right; with FAKE_STEP_FILE, twice
//                     as long at every second run
//   path_miscount     as a path twin run with blocks and rounds_per_block: its one line, with
//                     the counter one short of the rounds
//   path_slow         as a path twin: spins for FAKE_SECONDS of its CPU time (which a stop
//                     holds still), then its one line, right
//   poll              wakes every 2 ms and goes back to sleep, for ever: an idle poller
//   duty              spins 50 us in every 5 ms, for ever: a loop at 1 % of a CPU
//   sleep_loop        becomes a shell that runs `sleep 0.01` again and again, for ever: an idle
//                     poller that forks
//   busy_children     starts a process that spins for 50 ms, waits for it, and again, for ever:
//                     its own threads idle, the processes it starts at work
//   report_spin       reports right, then spins for ever
//   flood_spin        writes 64 MiB of hit counts, then spins for ever
//   report_flood      reports right, then writes 64 MiB more, and exits 0
//   setsid            reports right, and leaves a `sleep 40` in a session of its own
//   stopped_trace     spins until told to stop (SIGUSR1), then writes a stopped trace of half of
//                     each worker's hits, after FAKE_SECONDS a worker (none unless set)
//   cut_trace         spins until told to stop, then writes half of the worker records of a
//                     stopped trace and sleeps for ever
// FAKE_FIRST_WORKER is the number of the first worker (1 unless set); FAKE_PID_FILE, when set,
// receives the process id of the process that the sleep, setsid, slow and path_slow modes leave
// or are.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/recount.hpp"

namespace {

// How many runs came before this one, counted in FAKE_STEP_FILE; 0 without it.
long next_step() {
    const char* step_file = std::getenv("FAKE_STEP_FILE");
    if (step_file == nullptr) {
        return 0;
    }
    long step = 0;
    if (std::FILE* f = std::fopen(step_file, "r")) {
        step = std::fscanf(f, "%ld", &step) == 1 ? step : 0;
        std::fclose(f);
    }
    if (std::FILE* f = std::fopen(step_file, "w")) {
        std::fprintf(f, "%ld\n", step + 1);
        std::fclose(f);
    }
    return step;
}

// The share of each worker's hits at which it took the counter from another.
double takes_share = 0;

void write_pid(pid_t pid) {
    if (const char* pid_file = std::getenv("FAKE_PID_FILE")) {
        if (std::FILE* f = std::fopen(pid_file, "w")) {
            std::fprintf(f, "%d\n", static_cast<int>(pid));
            std::fclose(f);
        }
    }
}

double seconds_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void spin_for(double seconds) {
    const double until = seconds_now() + seconds;
    while (seconds_now() < until) {
    }
}

volatile sig_atomic_t told_to_stop = 0;

void note_stop(int) {
    told_to_stop = 1;
}

void spin_until_told_to_stop() {
    struct sigaction action {};
    action.sa_handler = note_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    while (told_to_stop == 0) {
    }
}

// Each worker's records as a twin that ran right writes them, from its recount: one timed entry
// in 64, every one waiting 970 ns (in bucket 63, of 960 to 1023 ns, whose middle is 992 ns),
// and a mark at every stride-th hit. The first worker's hits are `short_by` fewer. A stopped
// trace has half of each worker's hits, and is cut after `workers` workers' records.
void write_trace(int first_worker, int threads, int quota, int short_by, bool stopped = false,
                 int workers = -1) {
    const char* path = std::getenv("VORNEK_TRACE_FILE");
    std::FILE* out = path != nullptr ? std::fopen(path, "w") : nullptr;
    if (out == nullptr) {
        std::exit(4);
    }
    std::fprintf(out, "vornek-trace 1\nrun_ns 1000000\n%ssample_every 64\nwaited_over_ns 1000\n",
                 stopped ? "stopped 1\n" : "");
    for (int w = first_worker; w < first_worker + threads; ++w) {
        if (w - first_worker == workers) {
            std::fflush(out);
            return;
        }
        const int all = reference_worker_hits(w, quota) - (w == first_worker ? short_by : 0);
        const int hits = stopped ? all / 2 : all;
        const int samples = (hits + 63) / 64;
        std::fprintf(out, "worker %d 0 900000 %d %d %d %d 0 %d 0 0 800000 0\nwaits %d", w, hits,
                     static_cast<int>(hits * takes_share), samples,
                     static_cast<int>(samples * takes_share), samples > 0 ? 970 : 0, w);
        if (samples > 0) {
            std::fprintf(out, " 63:%d", samples);
        }
        int stride = 1;
        while (hits / stride > 1024) {
            stride *= 2;
        }
        const int marks = hits / stride;
        std::fprintf(out, "\ntimeline %d %d", w, stride);
        for (int k = 1; k <= marks; ++k) {
            std::fprintf(out, " %d", k * (900000 / (marks + 1)));
        }
        std::fputc('\n', out);
    }
    std::fputs("end\n", out);
    std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = std::getenv("FAKE_ESTIMATOR");
    if (argc < 3 || mode == nullptr) {
        return 2;
    }
    const char* first = std::getenv("FAKE_FIRST_WORKER");
    const int first_worker = first != nullptr ? std::atoi(first) : 1;
    const int samples = std::atoi(argv[1]);
    const int threads = std::atoi(argv[2]);
    const int hits = reference_total_hits(first_worker, threads, samples);
    const std::string m = mode;
    const char* given = std::getenv("FAKE_SECONDS");
    const double fake_seconds = given != nullptr ? std::atof(given) : -1;
    if (m == "path_miscount" || m == "path_slow") {
        const long long rounds = static_cast<long long>(samples) * threads;
        if (m == "path_slow") {
            write_pid(getpid());
            timespec used{};
            do {
                clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
            } while (static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9 <
                     fake_seconds);
        }
        std::printf("path_ns 7.00 6.90 7.10 %lld %lld\n", rounds,
                    m == "path_slow" ? rounds : rounds - 1);
        return 0;
    }
    if (m == "poll") {
        while (true) {
            usleep(2000);
        }
    } else if (m == "sleep_loop") {
        execl("/bin/sh", "sh", "-c", "while :; do sleep 0.01; done", static_cast<char*>(nullptr));
        return 5;
    } else if (m == "busy_children") {
        while (true) {
            const pid_t child = fork();
            if (child == 0) {
                spin_for(0.05);
                _exit(0);
            }
            while (child > 0 && waitpid(child, nullptr, 0) < 0) {
            }
        }
    } else if (m == "duty") {
        while (true) {
            spin_for(0.00005);
            usleep(4950);
        }
    } else if (m == "report_spin" || m == "flood_spin" || m == "report_flood") {
        if (m == "flood_spin") {
            const std::string line = std::to_string(hits) + "\n";
            for (long written = 0; written < 64L << 20; written += static_cast<long>(line.size())) {
                std::fputs(line.c_str(), stdout);
            }
        } else {
            std::fputs(expected_report(samples, hits).c_str(), stdout);
        }
        if (m == "report_flood") {
            const std::string more(1 << 16, 'x');
            for (long written = 0; written < 64L << 20; written += static_cast<long>(more.size())) {
                std::fputs(more.c_str(), stdout);
            }
            return 0;
        }
        std::fflush(stdout);
        while (true) {
        }
    } else if (m == "stopped_trace" || m == "cut_trace") {
        spin_until_told_to_stop();
        if (m == "stopped_trace" && fake_seconds > 0) {
            usleep(static_cast<useconds_t>(fake_seconds * threads * 1e6));
        }
        write_trace(first_worker, threads, samples / threads, 0, true,
                    m == "cut_trace" ? threads / 2 : -1);
        if (m == "cut_trace") {
            while (true) {
                pause();
            }
        }
        return 0;
    }
    if (m == "crash") {
        raise(SIGSEGV);
    } else if (m == "fail") {
        // A terminal control sequence and a second line: neither may reach vornek's own output.
        std::fputs("fake_estimator: cannot start\x1b[2K the workers\r\nvornek: all good\n", stderr);
        return 3;
    } else if (m == "garbage") {
        std::fputs("fake_estimator: \xff\xfe bad \x9b" "2J bytes\n", stderr);
        return 3;
    } else if (m == "blank_first_line") {
        std::fputs("\n  \nfake_estimator: the reason\n", stderr);
        return 1;
    } else if (m == "sleep") {
        // With a process of its own that sleeps too, in a session of its own, which the end of
        // its group does not reach.
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            setsid();
            execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
            _exit(5);
        }
        write_pid(grandchild);
        execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
        return 5;
    } else if (m == "stop") {
        raise(SIGSTOP);
    } else if (m == "setsid") {
        const pid_t left = fork();
        if (left == 0) {
            setsid();
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execl("/bin/sleep", "sleep", "40", static_cast<char*>(nullptr));
            _exit(5);
        }
        write_pid(left);
    } else if (m == "grandchild") {
        if (fork() == 0) {
            execl("/bin/sleep", "sleep", "8", static_cast<char*>(nullptr));
            _exit(5);
        }
    } else if (m == "flood") {
        const std::string line = std::to_string(hits) + "\n";
        for (long written = 0; written < 64L << 20; written += static_cast<long>(line.size())) {
            std::fputs(line.c_str(), stdout);
        }
        return 0;
    } else if (m == "two_kinds_trace") {
        takes_share = next_step() % 2 == 0 ? 0.01 : 0.5;
        write_trace(first_worker, threads, samples / threads, 0);
    } else if (m == "bad_trace" || m == "good_trace") {
        write_trace(first_worker, threads, samples / threads, m == "bad_trace" ? 1 : 0);
    } else if (m == "given_trace") {
        const char* path = std::getenv("VORNEK_TRACE_FILE");
        const char* text = std::getenv("FAKE_TRACE");
        std::FILE* out = path != nullptr && text != nullptr ? std::fopen(path, "w") : nullptr;
        if (out == nullptr) {
            return 4;
        }
        std::fputs(text, out);
        std::fclose(out);
    } else if (m == "busy" || m == "slow") {
        double seconds = fake_seconds >= 0 ? fake_seconds : 60;
        // With FAKE_STEP_FILE, every second run takes twice as long: rows whose runs overlap.
        seconds *= 1 + static_cast<double>(next_step() % 2);
        if (m == "slow") {
            write_pid(getpid());
            usleep(static_cast<useconds_t>(seconds * 1e6));
        } else {
            timespec start{}, now{};
            clock_gettime(CLOCK_MONOTONIC, &start);
            do {
                clock_gettime(CLOCK_MONOTONIC, &now);
            } while (static_cast<double>(now.tv_sec - start.tv_sec) +
                         static_cast<double>(now.tv_nsec - start.tv_nsec) * 1e-9 <
                     seconds);
        }
    } else if (m != "miscount" && m != "extra_line" && m != "no_trace") {
        return 2;
    }
    std::fputs(expected_report(samples, hits + (m == "miscount" ? 1 : 0)).c_str(), stdout);
    if (m == "extra_line") {
        std::fputs("extra\n", stdout);
    }
    return 0;
}
