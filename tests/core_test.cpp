#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/estimator_core.hpp"
#include "support/recount.hpp"

namespace {

struct parse_case {
    std::string text;
    bool accepted;
    int value;
};

class ParseIntArg : public testing::TestWithParam<parse_case> {};

// In range the reader must agree with atoi; out of range it must refuse rather than wrap.
TEST_P(ParseIntArg, ReadsLikeAtoiAndRefusesOutOfRange) {
    const parse_case& c = GetParam();
    int value = -12345;
    ASSERT_EQ(parse_int_arg(c.text.c_str(), &value), c.accepted);
    if (c.accepted) {
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(value, std::atoi(c.text.c_str()));
    } else {
        EXPECT_EQ(value, -12345) << "a refused value must not be stored";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseIntArg,
    testing::Values(parse_case{"100", true, 100}, parse_case{"", true, 0},
                    parse_case{"   ", true, 0}, parse_case{" \t\n\v\f\r42", true, 42},
                    parse_case{"+7", true, 7}, parse_case{"-0", true, 0},
                    parse_case{" 12abc", true, 12}, parse_case{"abc", true, 0},
                    parse_case{"0x10", true, 0}, parse_case{"1e6", true, 1},
                    parse_case{"- 5", true, 0}, parse_case{"--5", true, 0},
                    parse_case{"+-5", true, 0}, parse_case{"5 6", true, 5},
                    parse_case{"000000000000000000000042", true, 42},
                    parse_case{"2147483647", true, 2147483647},
                    parse_case{"-2147483648", true, -2147483647 - 1},
                    parse_case{"2147483648", false, 0}, parse_case{"-2147483649", false, 0},
                    parse_case{"3000000000", false, 0},
                    parse_case{"99999999999999999999", false, 0},
                    parse_case{"-99999999999999999999", false, 0},
                    parse_case{"21474836470abc", false, 0}));

int count_hits(int worker_id, int quota) {
    int hits = 0;
    sample_points(worker_id, quota, [&hits] { ++hits; });
    return hits;
}

// The per-worker counts that glibc's rand_r gives for 25 points each.
TEST(SamplePoints, MatchesKnownCountsForWorkersZeroToFour) {
    const int expected[5] = {15, 17, 21, 19, 18};
    for (int worker = 0; worker < 5; ++worker) {
        EXPECT_EQ(count_hits(worker, 25), expected[worker]) << "worker " << worker;
        EXPECT_EQ(reference_worker_hits(worker, 25), expected[worker]) << "worker " << worker;
    }
}

TEST(SamplePoints, MatchesTheIndependentRecount) {
    const int workers[] = {0, 1, 2, 34, 35, 36, 64, 255, 1000, 2147483647};
    for (int worker : workers) {
        EXPECT_EQ(count_hits(worker, 20000), reference_worker_hits(worker, 20000))
            << "worker " << worker;
    }
}

// 35 x 123456789 overflows 32 bits once; the seed must wrap, not saturate or trap.
TEST(SamplePoints, LargeWorkerNumbersWrapTheSeed) {
    const unsigned int wrapped = static_cast<unsigned int>(35ULL * 123456789ULL - 4294967296ULL);
    EXPECT_EQ(wrapped, 26020319u);
    EXPECT_EQ(count_hits(35, 5000), reference_hits_from_seed(wrapped, 5000));
    EXPECT_EQ(count_hits(0, 5000), reference_hits_from_seed(0u, 5000));
}

TEST(SamplePoints, NoQuotaDrawsNothing) {
    for (int quota : {0, -1, -2147483647 - 1}) {
        EXPECT_EQ(count_hits(1, quota), 0) << "quota " << quota;
    }
}

}  // namespace
