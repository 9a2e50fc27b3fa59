// handoff [--round-trips N] [--each]: the hardware floor under every guard of a shared counter,
// the time one cache line takes to move from one core to another. For each pair of CPUs this
// process may run on (all pairs up to 16 CPUs, a fixed sample of 120 pairs beyond), two threads
// pinned to the pair bounce one atomic word back and forth; a one-way handoff is the time of a
// round trip halved, the best of three tries. Prints the minimum, median and maximum over the
// pairs, with --each every pair first.
//
// Exit status: 0, 1 when it cannot run (fewer than two CPUs, pinning refused) or cannot write
// its output, 2 for bad arguments.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Relative: handoff links nothing of the project's, so it has no include path into it.
#include "../core/args.hpp"

namespace {

// The bounced word, alone on its cache line.
struct alignas(64) shared_line {
    std::atomic<unsigned long> value{0};
};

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

bool pin(std::thread& t, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<size_t>(cpu), &set);
    return pthread_setaffinity_np(t.native_handle(), sizeof set, &set) == 0;
}

// One-way handoff in ns between CPUs a and b, or a negative value when pinning is refused.
double measure(int a, int b, long trips) {
    const long warm = trips / 10 + 1;
    const long total = warm + trips;
    shared_line line;
    std::atomic<int> go{0};  // 1: bounce, 2: give up
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point end;

    // The first thread writes the odd values, the second the even ones; each store hands the
    // line to the other core, which is spinning on it. The first also times the round trips.
    const auto bounce = [&](unsigned long parity) {
        while (go.load() == 0) {
            std::this_thread::yield();  // leave the CPU to main, which is pinning us
        }
        if (go.load() != 1) {
            return;
        }
        for (long i = 0; i < total; ++i) {
            const unsigned long mine = 2 * static_cast<unsigned long>(i) + parity;
            while (line.value.load(std::memory_order_acquire) != mine) {
            }
            if (parity == 0 && i == warm) {
                start = std::chrono::steady_clock::now();
            }
            line.value.store(mine + 1, std::memory_order_release);
        }
        if (parity == 0) {
            while (line.value.load(std::memory_order_acquire) !=
                   2 * static_cast<unsigned long>(total)) {
            }
            end = std::chrono::steady_clock::now();
        }
    };
    std::thread first(bounce, 0UL);
    std::thread second(bounce, 1UL);
    const bool pinned = pin(first, a) && pin(second, b);
    go.store(pinned ? 1 : 2);
    first.join();
    second.join();
    if (!pinned) {
        return -1;
    }
    const double ns = std::chrono::duration<double, std::nano>(end - start).count();
    return ns / (2.0 * static_cast<double>(trips));
}

std::vector<std::pair<int, int>> pairs_of(const std::vector<int>& cpus) {
    std::vector<std::pair<int, int>> pairs;
    const size_t n = cpus.size();
    if (n <= 16) {
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = i + 1; j < n; ++j) {
                pairs.emplace_back(cpus[i], cpus[j]);
            }
        }
        return pairs;
    }
    // The same sample on every run: a fixed linear congruential sequence.
    unsigned long long state = 12345;
    const auto next = [&state, n] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<size_t>((state >> 33) % n);
    };
    while (pairs.size() < 120) {
        size_t i = next();
        size_t j = next();
        if (i == j) {
            continue;
        }
        if (i > j) {
            std::swap(i, j);
        }
        const std::pair<int, int> p(cpus[i], cpus[j]);
        if (std::find(pairs.begin(), pairs.end(), p) == pairs.end()) {
            pairs.push_back(p);
        }
    }
    return pairs;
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

    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        std::fprintf(stderr, "handoff: cannot read the CPUs it may run on: %s\n",
                     std::strerror(errno));
        return 1;
    }
    std::vector<int> cpus;
    for (size_t c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &allowed)) {
            cpus.push_back(static_cast<int>(c));
        }
    }
    if (cpus.size() < 2) {
        std::fprintf(stderr, "handoff: needs at least two CPUs to run on, has %zu\n",
                     cpus.size());
        return 1;
    }

    std::vector<pair_result> results;
    for (const auto& [a, b] : pairs_of(cpus)) {
        pair_result r{a, b, 0};
        for (int attempt = 0; attempt < 3; ++attempt) {
            const double ns = measure(a, b, trips);
            if (ns < 0) {
                std::fprintf(stderr, "handoff: cannot pin a thread to CPU %d or %d\n", a, b);
                return 1;
            }
            r.ns = attempt == 0 ? ns : std::min(r.ns, ns);
        }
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
