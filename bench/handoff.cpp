// handoff [--round-trips N] [--each]: the hardware floor under every guard of a shared counter,
// the time one cache line takes to move from one core to another. For each pair of CPUs this
// process may run on (all pairs up to 16 CPUs, a fixed sample of 120 pairs beyond), two threads
// pinned to the pair bounce one atomic word back and forth (support/handoff.hpp); a one-way
// handoff is the time of a round trip halved, the best of three repeats. Prints the minimum,
// median and maximum over the pairs, with --each every pair first.
//
// Exit status: 0, 1 when it cannot run (fewer than two CPUs, pinning refused, a pair that does
// not finish) or cannot write its output, 2 for bad arguments.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/args.hpp"
#include "support/handoff.hpp"

namespace {

struct pair_result {
    int a = 0;
    int b = 0;
    double ns = 0;
};

bool say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    return std::ferror(stdout) == 0;
}

int all_pairs_count(size_t n) {
    return static_cast<int>(n * (n - 1) / 2);
}

}  // namespace

int main(int argc, char** argv) {
    long trips = 50000;
    bool each = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--each") {
            each = true;
        } else if (arg == "--round-trips" && i + 1 < argc) {
            char* end = nullptr;
            errno = 0;
            trips = std::strtol(argv[i + 1], &end, 10);
            if (end == argv[i + 1] || *end != '\0' || errno != 0 || trips < 1 ||
                trips > 100000000) {
                std::fprintf(stderr,
                             "handoff: --round-trips needs a whole number from 1 to 100000000, "
                             "got %s\n",
                             quote_arg(argv[i + 1]).text);
                return 2;
            }
            ++i;
        } else {
            std::fprintf(stderr, "usage: handoff [--round-trips N] [--each]\n");
            return 2;
        }
    }

    const std::vector<int> cpus = allowed_cpus();
    if (cpus.empty()) {
        std::fprintf(stderr, "handoff: cannot read the CPUs it may run on: %s\n",
                     std::strerror(errno));
        return 1;
    }
    if (cpus.size() < 2) {
        std::fprintf(stderr, "handoff: needs at least two CPUs to run on, has %zu\n",
                     cpus.size());
        return 1;
    }

    std::vector<pair_result> results;
    // Generous: a round trip takes well under a microsecond when both threads run.
    const double limit_s = 1 + 3.0 * static_cast<double>(trips) * 20e-6;
    for (const auto& [a, b] : handoff_pairs(cpus)) {
        const handoff_run run = measure_handoff(a, b, trips, 3, limit_s);
        if (!run.error.empty()) {
            std::fprintf(stderr, "handoff: %s\n", run.error.c_str());
            return 1;
        }
        const pair_result r{a, b, *std::min_element(run.one_way_ns.begin(), run.one_way_ns.end())};
        results.push_back(r);
        if (each && !say("CPUs %d and %d: %.1f ns\n", a, b, r.ns)) {
            break;
        }
    }

    std::vector<pair_result> sorted = results;
    std::sort(sorted.begin(), sorted.end(),
              [](const pair_result& x, const pair_result& y) { return x.ns < y.ns; });
    const size_t n = sorted.size();
    const double median =
        n % 2 == 1 ? sorted[n / 2].ns : (sorted[n / 2 - 1].ns + sorted[n / 2].ns) / 2;
    const pair_result& low = sorted.front();
    const pair_result& high = sorted.back();
    const bool written = !std::ferror(stdout) &&
                         say("pairs:  %zu of %d\n", n, all_pairs_count(cpus.size())) &&
                         say("min:    %.1f ns (CPUs %d and %d)\n", low.ns, low.a, low.b) &&
                         say("median: %.1f ns\n", median) &&
                         say("max:    %.1f ns (CPUs %d and %d)\n", high.ns, high.a, high.b);
    if (!written || std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "handoff: cannot write standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
