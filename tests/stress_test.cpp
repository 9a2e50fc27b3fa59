// Many workers hammering one counter: every run must end, and end exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/programs.hpp"
#include "support/recount.hpp"

namespace {

constexpr int samples = VORNEK_STRESS_SAMPLES;
constexpr int repeats = 3;

// One, two, as many as the CPUs, and far more than any machine's CPUs; for the ticket lock also
// the most workers it gets on many points. The CPUs are those this process may use, which a
// taskset or a cpuset narrows (usable_cpus): the machine's count would put more workers than
// CPUs where this count means as many, on the points of a run within them.
std::vector<int> thread_counts(const program_info& p) {
    std::vector<int> counts = {1, 2, usable_cpus(), 64, 256};
    if (p.crowd == crowding::in_turn) {
        counts.push_back(ticket_workers());
    }
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    return counts;
}

class Contention : public testing::TestWithParam<program_info> {};

TEST_P(Contention, EveryRunEndsExact) {
    const program_info& p = GetParam();
    for (int threads : thread_counts(p)) {
        const int points = points_for(p, threads, samples);
        const std::string report =
            expected_report(points, reference_total_hits(p.first_worker, threads, points));
        for (int i = 0; i < repeats; ++i) {
            const run_result r = run(p, {std::to_string(points), std::to_string(threads)});
            ASSERT_EQ(r.status, 0) << threads << " threads, run " << i << ": " << r.err;
            ASSERT_EQ(r.out, report) << threads << " threads, " << points << " points, run " << i;
            ASSERT_EQ(r.err, "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Contention, testing::ValuesIn(all_programs), program_name);

}  // namespace
