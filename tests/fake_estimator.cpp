// A stand-in for an estimator that goes wrong on purpose, so that the tests can show that vornek
// never prints a figure for a bad run. FAKE_ESTIMATOR chooses how: "miscount" reports one hit
// too many, "crash" dies of SIGSEGV, "fail" exits with status 3 after a message of two lines with control characters.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/recount.hpp"

int main(int argc, char** argv) {
    const char* mode = std::getenv("FAKE_ESTIMATOR");
    if (argc < 3 || mode == nullptr) {
        return 2;
    }
    const int samples = std::atoi(argv[1]);
    const int threads = std::atoi(argv[2]);
    if (std::strcmp(mode, "crash") == 0) {
        raise(SIGSEGV);
    }
    if (std::strcmp(mode, "fail") == 0) {
        // A terminal control sequence and a second line: neither may reach vornek's own output.
        std::fputs("fake_estimator: cannot start\x1b[2K the workers\r\nvornek: all good\n", stderr);
        return 3;
    }
    std::fputs(expected_report(samples, reference_total_hits(1, threads, samples) + 1).c_str(),
               stdout);
    return 0;
}
