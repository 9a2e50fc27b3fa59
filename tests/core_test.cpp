#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "core/estimator_core.hpp"
#include "omp/team_limit.hpp"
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

struct quote_case {
    std::string name;
    std::string text;
    std::string shown;
};

void PrintTo(const quote_case& c, std::ostream* os) {
    *os << c.name;
}

class QuoteArg : public testing::TestWithParam<quote_case> {};

std::string repeated(const std::string& piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) {
        s += piece;
    }
    return s;
}

std::string quote_case_name(const testing::TestParamInfo<quote_case>& row) {
    return row.param.name;
}

// A refusal shows its argument on one line, without control characters, at bounded length.
TEST_P(QuoteArg, ShowsTheArgumentOnOneBoundedLine) {
    const quote_case& c = GetParam();
    EXPECT_EQ(std::string(quote_arg(c.text.c_str()).text), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, QuoteArg,
    testing::Values(
        quote_case{"Plain", "12x", "'12x'"}, quote_case{"Empty", "", "''"},
        quote_case{"NamedEscapes", "a\nb\tc\rd", "'a\\nb\\tc\\rd'"},
        quote_case{"Backslash", "a\\nb", "'a\\\\nb'"},
        quote_case{"OtherControls", "\x1b[31m\x01\x7f", "'\\x1b[31m\\x01\\x7f'"},
        quote_case{"BytesBeyondAscii", "\xc3\xa9\xff", "'\\xc3\\xa9\\xff'"},
        quote_case{"FortyShownWhole", std::string(40, '5'), "'" + std::string(40, '5') + "'"},
        quote_case{"FortyOneCut", std::string(41, '5'),
                   "'" + std::string(32, '5') + "\u2026' (41 characters)"},
        quote_case{"LongControlsCut", std::string(100, '\n'),
                   "'" + repeated("\\n", 32) + "\u2026' (100 characters)"},
        quote_case{"ArgumentOfMaximalLength", std::string(131071, '9'),
                   "'" + std::string(32, '9') + "\u2026' (131071 characters)"}),
    quote_case_name);

struct team_setting_case {
    std::string text;
    bool valid;  // what the OpenMP runtime accepts as a team size
    unsigned long first;
    bool negative;
};

void PrintTo(const team_setting_case& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class ReadTeamSetting : public testing::TestWithParam<team_setting_case> {};

// The rows are what GNU libgomp 12 was seen to do with each OMP_NUM_THREADS value: the team it
// started (omp_get_max_threads before its 32-bit cut) or its "Invalid value" warning.
TEST_P(ReadTeamSetting, AcceptsWhatTheRuntimeAccepts) {
    const team_setting_case& c = GetParam();
    unsigned long first = 12345;
    bool negative = false;
    ASSERT_EQ(read_team_setting(c.text.c_str(), &first, &negative), c.valid);
    if (c.valid) {
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(negative, c.negative);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadTeamSetting,
    testing::Values(team_setting_case{"4", true, 4, false},
                    team_setting_case{" 4 ", true, 4, false},
                    team_setting_case{"\n4\t", true, 4, false},
                    team_setting_case{"4,2", true, 4, false},
                    team_setting_case{"4 , 2", true, 4, false},
                    team_setting_case{"+4", true, 4, false},
                    team_setting_case{"04", true, 4, false},
                    team_setting_case{"4294967296", true, 4294967296UL, false},
                    team_setting_case{"4294967297,2", true, 4294967297UL, false},
                    team_setting_case{"9223372036854775807", true, 9223372036854775807UL, false},
                    team_setting_case{"-18446744073709551615", true, 1, true},
                    team_setting_case{"-9223372036854775809", true, 9223372036854775807UL, true},
                    team_setting_case{"", false, 0, false}, team_setting_case{" ", false, 0, false},
                    team_setting_case{"0", false, 0, false},
                    team_setting_case{"-0", false, 0, false},
                    team_setting_case{"-4", false, 0, false},
                    team_setting_case{"abc", false, 0, false},
                    team_setting_case{"4x", false, 0, false},
                    team_setting_case{"4,", false, 0, false},
                    team_setting_case{"4,x", false, 0, false},
                    team_setting_case{"4294967297,x", false, 0, false},
                    team_setting_case{"9223372036854775808", false, 0, false},
                    team_setting_case{"18446744073709551615", false, 0, false},
                    team_setting_case{"18446744073709551616", false, 0, false}));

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
