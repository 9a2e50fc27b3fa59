// reference_hits FIRST_WORKER THREADS SAMPLES: the exact hit count of a run, recounted on one
// thread without any of the programs' code. Exit status 0, 1 when the count cannot be written,
// 2 for bad arguments.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/args.hpp"
#include "support/recount.hpp"

namespace {

// A whole decimal number from low to high, or false.
bool read_int(const char* text, long low, long high, int& value) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < low || v > high) {
        return false;
    }
    value = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: reference_hits FIRST_WORKER THREADS SAMPLES\n");
        return 2;
    }
    int first = 0;
    int threads = 0;
    int samples = 0;
    if (!read_int(argv[1], 0, 1, first)) {
        std::fprintf(stderr, "reference_hits: FIRST_WORKER must be 0 or 1, got %s\n",
                     quote_arg(argv[1]).text);
        return 2;
    }
    if (!read_int(argv[2], 1, INT_MAX, threads)) {
        std::fprintf(stderr,
                     "reference_hits: THREADS must be a whole number from 1 to %d, got %s\n",
                     INT_MAX, quote_arg(argv[2]).text);
        return 2;
    }
    if (!read_int(argv[3], 0, INT_MAX, samples)) {
        std::fprintf(stderr,
                     "reference_hits: SAMPLES must be a whole number from 0 to %d, got %s\n",
                     INT_MAX, quote_arg(argv[3]).text);
        return 2;
    }
    std::printf("%d\n", reference_total_hits(first, threads, samples));
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "reference_hits: cannot write standard output: %s\n",
                     std::strerror(errno));
        return 1;
    }
    return 0;
}
