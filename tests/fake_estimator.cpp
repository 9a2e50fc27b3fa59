// A stand-in for an estimator (or its traced twin) that goes wrong on purpose, so that the tests
// can show that vornek never prints a figure for a bad run and never waits on one for ever.
// FAKE_ESTIMATOR chooses how:
//   miscount          reports one hit too many
//   extra_line        reports right, then prints one line more
//   crash             dies of SIGSEGV
//   fail              exits with status 3 after two lines with control characters
//   garbage           exits with status 3 after bytes that are not UTF-8 and an 8-bit escape
//   blank_first_line  exits with status 1 after a message that starts with empty lines
//   sleep             sleeps for ever in place of the run, and so does a process it starts
//   stop              stops itself with SIGSTOP
//   grandchild        reports right, and leaves a process holding its output for 8 s
//   flood             writes 64 MiB of hit counts on standard output, then exits 0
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
// FAKE_FIRST_WORKER is the number of the first worker (1 unless set); FAKE_PID_FILE, when set,
// receives the process id of the process that the sleep mode starts.
#include <signal.h>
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

// Each worker's records as a twin that ran right writes them, from its recount: one timed entry
// in 64, every one waiting 970 ns (in bucket 63, of 960 to 1023 ns, whose middle is 992 ns),
// and a mark at every stride-th hit. The first worker's hits are `short_by` fewer.
void write_trace(int first_worker, int threads, int quota, int short_by) {
    const char* path = std::getenv("VORNEK_TRACE_FILE");
    std::FILE* out = path != nullptr ? std::fopen(path, "w") : nullptr;
    if (out == nullptr) {
        std::exit(4);
    }
    std::fprintf(out, "vornek-trace 1\nrun_ns 1000000\nsample_every 64\nwaited_over_ns 1000\n");
    for (int w = first_worker; w < first_worker + threads; ++w) {
        const int hits = reference_worker_hits(w, quota) - (w == first_worker ? short_by : 0);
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
    if (m == "path_miscount") {
        const long long rounds = static_cast<long long>(samples) * threads;
        std::printf("path_ns 7.00 6.90 7.10 %lld %lld\n", rounds, rounds - 1);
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
        // With a process of its own that sleeps too, which only its group's end can reach.
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
            _exit(5);
        }
        if (const char* pid_file = std::getenv("FAKE_PID_FILE")) {
            std::FILE* f = std::fopen(pid_file, "w");
            if (f != nullptr) {
                std::fprintf(f, "%d\n", static_cast<int>(grandchild));
                std::fclose(f);
            }
        }
        execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
        return 5;
    } else if (m == "stop") {
        raise(SIGSTOP);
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
        const char* given = std::getenv("FAKE_SECONDS");
        double seconds = given != nullptr ? std::atof(given) : 60;
        // With FAKE_STEP_FILE, every second run takes twice as long: rows whose runs overlap.
        seconds *= 1 + static_cast<double>(next_step() % 2);
        if (m == "slow") {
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
    } else if (m != "miscount" && m != "extra_line") {
        return 2;
    }
    std::fputs(expected_report(samples, hits + (m == "miscount" ? 1 : 0)).c_str(), stdout);
    if (m == "extra_line") {
        std::fputs("extra\n", stdout);
    }
    return 0;
}
