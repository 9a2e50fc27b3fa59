// The path twins: one thread through each guard's hit step alone. Every twin of the build's rows
// whose guard is entered at every hit, with the row's own setting, runs to a well-formed line
// whose counter came out at exactly the rounds it ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "support/run_program.hpp"

namespace {

struct path_row {
    std::string row;
    std::string path;
    std::string setting;
};

// Names the row in gtest's messages.
void PrintTo(const path_row& r, std::ostream* os) {
    *os << r.row;
}

const bool omp_family[] = {false, true};
namespace family {
constexpr int pthreads = 0;
constexpr int OpenMP = 1;
constexpr int baseline = 0;
}  // namespace family

std::vector<path_row> path_rows() {
    std::vector<path_row> rows;
#define VORNEK_ROW(row, program, fam, guard, group, first_worker, installed, setting, \
                   owner_changes, waits, futile_wakeups, reached_by, crowd)            \
    if (waits) {                                                                       \
        rows.push_back({row,                                                           \
                        std::string(omp_family[family::fam] ? VORNEK_OMP_BIN           \
                                                            : VORNEK_PTHREADS_BIN) +   \
                            "/" + program + "_path",                                   \
                        setting});                                                     \
    }
#include "vornek_rows.inc"
#undef VORNEK_ROW
    return rows;
}

class PathTwin : public testing::TestWithParam<path_row> {
protected:
    run_result run_twin(const std::vector<std::string>& args) const {
        run_options options;
        if (!GetParam().setting.empty()) {
            options.env.push_back(GetParam().setting);
        }
        options.time_limit_s = 60;  // against a hang only
        return run_program(GetParam().path, args, options);
    }
};

// 21 blocks of 1000 rounds: the counter must reach 21000, and the figures be ordered and
// plausible for one uncontended enter and leave (well under 100 us).
TEST_P(PathTwin, CountsEveryRoundAndPrintsOrderedFigures) {
    const run_result r = run_twin({"21", "1000"});
    ASSERT_TRUE(r.started) << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.err, "");
    const std::regex line(R"(path_ns ([0-9]+\.[0-9]+) ([0-9]+\.[0-9]+) ([0-9]+\.[0-9]+) ([0-9]+) ([0-9]+)\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m, line)) << r.out;
    const double median = std::stod(m[1]);
    const double q1 = std::stod(m[2]);
    const double q3 = std::stod(m[3]);
    EXPECT_GT(q1, 0.0) << r.out;
    EXPECT_LE(q1, median) << r.out;
    EXPECT_LE(median, q3) << r.out;
    EXPECT_LT(median, 100000.0) << r.out;
    EXPECT_EQ(m[4], "21000") << r.out;
    EXPECT_EQ(m[5], "21000") << r.out;
}

// A refused count: status 255, one line naming the problem, no figures.
TEST_P(PathTwin, RefusesCountsItCannotRun) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"0"}, {"5", "-3"}, {"65536", "65536"}}) {
        const run_result r = run_twin(args);
        EXPECT_EQ(r.status, 255) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PathTwin, testing::ValuesIn(path_rows()),
                         [](const testing::TestParamInfo<path_row>& param_info) {
                             std::string name = param_info.param.row;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

}  // namespace
