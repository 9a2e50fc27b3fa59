// Many workers hammering one counter: every run must end, and end exact.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/programs.hpp"
#include "support/recount.hpp"

namespace {

constexpr int samples = VORNEK_STRESS_SAMPLES;
constexpr int repeats = 3;

// Up to the program's thread cap, and the cap itself in place of the counts beyond it. Only the
// ticket lock has one: on these 15 shared cores it took 34 s for the stress sample count on 15
// threads, more than 120 s for 100000 points on 64 or 256, and 1.3 s on 4. The spin lock needs
// none: a holder is rarely preempted inside its few instructions, and it took 1.4 to 2.3 s on
// 64 threads and 5.3 to 7.4 s on 256.
std::vector<int> thread_counts(const program_info& p) {
    const int cores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    std::vector<int> counts;
    for (int threads : {1, 2, cores, 64, 256}) {
        if (p.thread_cap == 0 || threads < p.thread_cap) {
            counts.push_back(threads);
        }
    }
    if (p.thread_cap != 0) {
        counts.push_back(p.thread_cap);
    }
    return counts;
}

int expected_hits(int first_worker, int threads) {
    static std::map<std::pair<int, int>, int> known;
    const auto key = std::make_pair(first_worker, threads);
    const auto found = known.find(key);
    if (found != known.end()) {
        return found->second;
    }
    return known[key] = reference_total_hits(first_worker, threads, samples);
}

class Contention : public testing::TestWithParam<program_info> {};

TEST_P(Contention, EveryRunEndsExact) {
    const program_info& p = GetParam();
    for (int threads : thread_counts(p)) {
        const std::string report = expected_report(samples, expected_hits(p.first_worker, threads));
        for (int i = 0; i < repeats; ++i) {
            const run_result r = run(p, {std::to_string(samples), std::to_string(threads)});
            ASSERT_EQ(r.status, 0) << threads << " threads, run " << i << ": " << r.err;
            ASSERT_EQ(r.out, report) << threads << " threads, run " << i;
            ASSERT_EQ(r.err, "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Contention, testing::ValuesIn(all_programs), program_name);

}  // namespace
