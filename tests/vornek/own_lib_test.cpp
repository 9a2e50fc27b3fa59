// The own room's library called directly on figures made by hand: whether a --preload row's
// library reached its guard.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "vornek/explain/explain.hpp"
#include "vornek/own/own.hpp"
#include "vornek/run/run.hpp"
#include "vornek/show/show.hpp"
#include "vornek/vornek.hpp"


namespace {

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// A preloaded row is said not to reach its guard where the loader bound its calls elsewhere;
// where the loader said nothing, only where both its uncontended path and its kernel share stayed
// those of the row it runs again, within their noise.
struct reach_case {
    const char* label;
    spread base_path;
    spread preloaded_path;
    double base_sys_share;       // of the CPU time; negative: the row did not run timed
    double preloaded_sys_share;
    const char* bound_to;        // where the loader bound pthread_mutex_lock; null: it did not say
    bool said;
};

void PrintTo(const reach_case& c, std::ostream* os) {
    *os << c.label;
}

class PreloadReach : public testing::TestWithParam<reach_case> {};

TEST_P(PreloadReach, IsSaidOnlyWhereNothingMoved) {
    const reach_case& c = GetParam();
    program_entry preloaded = all_rows[0];
    preloaded.row = "base+lib";
    preloaded.preloaded_from = &all_rows[0];
    preloaded.preload = "/nonexistent/libmine.so";
    unit_costs costs;
    costs.path[all_rows[0].row] = c.base_path;
    costs.path["base+lib"] = c.preloaded_path;
    std::vector<row_result> rows(2);
    rows[0].program = &all_rows[0];
    rows[1].program = &preloaded;
    for (size_t i = 0; i < 2; ++i) {
        const double share = i == 0 ? c.base_sys_share : c.preloaded_sys_share;
        rows[i].timed = share >= 0;
        rows[i].sys_s = share;
        rows[i].user_s = 1 - share;
    }
    mutex_binding bound;
    bound.known = c.bound_to != nullptr;
    bound.object = c.bound_to != nullptr ? c.bound_to : "";
    const std::string said = preload_reach(rows[1], rows, costs, bound);
    EXPECT_EQ(said.rfind("did not reach the guard", 0) == 0, c.said) << said;
    EXPECT_EQ(preload_reach(rows[0], rows, costs, bound), "") << "a row of its own is no preload";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreloadReach,
    testing::Values(
        reach_case{"nothing_moved", {5.0, 4.9, 5.1, 21}, {5.1, 5.0, 5.2, 21}, 0.52, 0.50, nullptr, true},
        reach_case{"within_the_wider_quartiles", {5.0, 4.0, 6.0, 21}, {5.9, 5.8, 6.0, 21}, 0.52, 0.52, nullptr, true},
        reach_case{"path_moved", {5.0, 4.9, 5.1, 21}, {13.0, 12.9, 13.1, 21}, 0.52, 0.52, nullptr, false},
        reach_case{"kernel_share_fell", {5.0, 4.9, 5.1, 21}, {5.0, 4.9, 5.1, 21}, 0.52, 0.01, nullptr, false},
        reach_case{"no_timed_runs_path_alone", {5.0, 4.9, 5.1, 21}, {5.0, 4.9, 5.1, 21}, -1, -1, nullptr, true},
        // A lock that costs what the C library's does, bound to: nothing moved, and it reached.
        reach_case{"bound_to_the_library", {5.0, 4.0, 30.0, 21}, {5.1, 5.0, 5.2, 21}, 1.0, 1.0,
                   "/nonexistent/libmine.so", false},
        reach_case{"bound_elsewhere", {5.0, 4.9, 5.1, 21}, {13.0, 12.9, 13.1, 21}, 0.52, 0.01,
                   "/lib/x86_64-linux-gnu/libc.so.6", true}),
    [](const testing::TestParamInfo<reach_case>& row) { return row.param.label; });

}  // namespace
