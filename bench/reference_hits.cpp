// reference_hits FIRST_WORKER THREADS SAMPLES: the exact hit count of a run, recounted on one
// thread without any of the programs' code.
#include <cstdio>
#include <cstdlib>

#include "support/recount.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: reference_hits FIRST_WORKER THREADS SAMPLES\n");
        return 2;
    }
    std::printf("%d\n", reference_total_hits(std::atoi(argv[1]), std::atoi(argv[2]),
                                             std::atoi(argv[3])));
    return 0;
}
