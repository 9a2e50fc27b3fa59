/*
 * Checks the helpers that read and quote command-line text, the reader of OpenMP team settings and
 * the sampling loop, by calling them directly. The text helpers are driven by tables: a struct
 * holds input and expected result, a parameterised test makes the call, and the case's name labels
 * it in the report. The sampling loop is held against fixed counts and against a separate recount,
 * so that a mistake in one of them shows as a difference. The cases cluster at limits, where a
 * number stops fitting its type or a text its line.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "core/estimator_core.hpp"
#include "omp/team_limit.hpp"
#include "support/recount.hpp"

namespace {

// Every table names its rows, so that a failing case reads as what it is.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& row) {
    // gtest takes only letters, digits and underscores here, and a name may occur once per table.
    return row.param.name;
}

struct parse_case {
    std::string name;
    std::string text;
    // When this is false the value is not looked at; the rows put 0 there as a filler.
    bool accepted;
    int value;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of its type.
// Without it a failure would print the struct as raw bytes.
void PrintTo(const parse_case& c, std::ostream* os) {
    *os << c.name;
}

class ParseIntArg : public testing::TestWithParam<parse_case> {};

// In range the reader must agree with atoi; out of range it must refuse rather than wrap.
TEST_P(ParseIntArg, ReadsLikeAtoiAndRefusesOutOfRange) {
    const parse_case& c = GetParam();
    // A value that no row expects, so that a store on refusal, or none on success, is noticed.
    int value = -12345;
    ASSERT_EQ(parse_int_arg(c.text.c_str(), &value), c.accepted);
    if (c.accepted) {
        EXPECT_EQ(value, c.value);
        // Asked only for accepted text: atoi has no defined result for a number outside int.
        EXPECT_EQ(value, std::atoi(c.text.c_str()));
    } else {
        EXPECT_EQ(value, -12345) << "a refused value must not be stored";
    }
}

// Text without digits is accepted as 0, as atoi has it. Range goes by value, not length: 24
// characters of zeros and 42 pass, while 2147483648, one above the largest int, does not. Letters
// after a number that is too large do not rescue it. The smallest int is written as a subtraction
// because 2147483648 is no int literal.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseIntArg,
    testing::Values(parse_case{"plain_digits", "100", true, 100}, parse_case{"empty", "", true, 0},
                    parse_case{"only_blanks", "   ", true, 0}, parse_case{"leading_white_space", " \t\n\v\f\r42", true, 42},
                    parse_case{"plus_sign", "+7", true, 7}, parse_case{"minus_zero", "-0", true, 0},
                    parse_case{"trailing_letters", " 12abc", true, 12}, parse_case{"no_digits", "abc", true, 0},
                    parse_case{"hex_prefix_stops_at_x", "0x10", true, 0}, parse_case{"exponent_stops_at_e", "1e6", true, 1},
                    parse_case{"sign_then_blank", "- 5", true, 0}, parse_case{"double_minus", "--5", true, 0},
                    parse_case{"plus_then_minus", "+-5", true, 0}, parse_case{"stops_at_inner_blank", "5 6", true, 5},
                    parse_case{"leading_zeros", "000000000000000000000042", true, 42},
                    parse_case{"int_max", "2147483647", true, 2147483647},
                    parse_case{"int_min", "-2147483648", true, -2147483647 - 1},
                    parse_case{"above_int_max", "2147483648", false, 0}, parse_case{"below_int_min", "-2147483649", false, 0},
                    parse_case{"three_billion", "3000000000", false, 0},
                    parse_case{"twenty_nines", "99999999999999999999", false, 0},
                    parse_case{"minus_twenty_nines", "-99999999999999999999", false, 0},
                    parse_case{"too_long_then_letters", "21474836470abc", false, 0}),
    case_name<parse_case>);

struct quote_case {
    std::string name;
    std::string text;
    std::string shown;
};

void PrintTo(const quote_case& c, std::ostream* os) {
    *os << c.name;
}

class QuoteArg : public testing::TestWithParam<quote_case> {};

// For pieces of more than one character, which std::string's own repeating constructor cannot
// take. A count of zero or less gives an empty string.
std::string repeated(const std::string& piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) {
        s += piece;
    }
    return s;
}

// A refusal shows its argument on one line, without control characters, at bounded length.
TEST_P(QuoteArg, ShowsTheArgumentOnOneBoundedLine) {
    const quote_case& c = GetParam();
    // Made a std::string so that the characters are compared, and printed on failure.
    EXPECT_EQ(std::string(quote_arg(c.text.c_str()).text), c.shown);
}

// The limit counts characters of the argument, not of its escaped form. 40 are shown whole; 41 are
// cut to the first 32, with an ellipsis and the full count. A hundred newlines therefore show 32
// escapes, 64 characters wide. Bytes beyond ASCII are escaped one by one, so an accented letter in
// UTF-8 gives two escapes. 131071 is the longest single argument Linux passes with 4 KiB pages,
// 128 KiB less the terminator.
INSTANTIATE_TEST_SUITE_P(
    Table, QuoteArg,
    testing::Values(
        quote_case{"plain", "12x", "'12x'"}, quote_case{"empty", "", "''"},
        quote_case{"named_escapes", "a\nb\tc\rd", "'a\\nb\\tc\\rd'"},
        quote_case{"backslash", "a\\nb", "'a\\\\nb'"},
        quote_case{"other_controls", "\x1b[31m\x01\x7f", "'\\x1b[31m\\x01\\x7f'"},
        quote_case{"bytes_beyond_ascii", "\xc3\xa9\xff", "'\\xc3\\xa9\\xff'"},
        quote_case{"forty_shown_whole", std::string(40, '5'), "'" + std::string(40, '5') + "'"},
        quote_case{"forty_one_cut", std::string(41, '5'),
                   "'" + std::string(32, '5') + "\u2026' (41 characters)"},
        quote_case{"long_controls_cut", std::string(100, '\n'),
                   "'" + repeated("\\n", 32) + "\u2026' (100 characters)"},
        quote_case{"argument_of_maximal_length", std::string(131071, '9'),
                   "'" + std::string(32, '9') + "\u2026' (131071 characters)"}),
    case_name<quote_case>);

struct team_setting_case {
    std::string name;
    std::string text;
    bool valid;  // what the OpenMP runtime accepts as a team size
    // The first list element at full width, before any cut to 32 bits: 4294967297 is kept as it
    // is, not as 1.
    unsigned long first;
    // Whether a minus sign was written, which the wrapped value no longer tells.
    bool negative;
};

void PrintTo(const team_setting_case& c, std::ostream* os) {
    *os << c.name;
}

class ReadTeamSetting : public testing::TestWithParam<team_setting_case> {};

// The rows are what GNU libgomp 12 was seen to do with each OMP_NUM_THREADS value: the team it
// started (omp_get_max_threads before its 32-bit cut) or its "Invalid value" warning.
TEST_P(ReadTeamSetting, AcceptsWhatTheRuntimeAccepts) {
    const team_setting_case& c = GetParam();
    unsigned long first = 12345;
    bool negative = false;
    // Stops at a wrong verdict. For refused text nothing is asked of the two outputs, unlike in
    // ParseIntArg.
    ASSERT_EQ(read_team_setting(c.text.c_str(), &first, &negative), c.valid);
    if (c.valid) {
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(negative, c.negative);
    }
}

// A minus sign wraps modulo 2^64, and the result must lie from 1 to the largest long. So
// -18446744073709551615 becomes 1 and is accepted, while -4 becomes 2^64 - 4 and is refused. Only
// the first element is returned, yet a bad later one spoils the whole list.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadTeamSetting,
    testing::Values(team_setting_case{"plain", "4", true, 4, false},
                    team_setting_case{"blanks_around", " 4 ", true, 4, false},
                    team_setting_case{"newline_and_tab_around", "\n4\t", true, 4, false},
                    team_setting_case{"list_takes_first", "4,2", true, 4, false},
                    team_setting_case{"list_with_blanks", "4 , 2", true, 4, false},
                    team_setting_case{"plus_sign", "+4", true, 4, false},
                    team_setting_case{"leading_zero", "04", true, 4, false},
                    team_setting_case{"two_to_the_32", "4294967296", true, 4294967296UL, false},
                    team_setting_case{"wraps_to_one_in_a_list", "4294967297,2", true, 4294967297UL, false},
                    team_setting_case{"long_max", "9223372036854775807", true, 9223372036854775807UL, false},
                    team_setting_case{"negative_wraps_to_one", "-18446744073709551615", true, 1, true},
                    team_setting_case{"negative_wraps_to_long_max", "-9223372036854775809", true, 9223372036854775807UL, true},
                    team_setting_case{"empty", "", false, 0, false}, team_setting_case{"only_blank", " ", false, 0, false},
                    team_setting_case{"zero", "0", false, 0, false},
                    team_setting_case{"minus_zero", "-0", false, 0, false},
                    team_setting_case{"negative", "-4", false, 0, false},
                    team_setting_case{"no_digits", "abc", false, 0, false},
                    team_setting_case{"trailing_letter", "4x", false, 0, false},
                    team_setting_case{"empty_list_element", "4,", false, 0, false},
                    team_setting_case{"bad_list_element", "4,x", false, 0, false},
                    team_setting_case{"bad_element_after_wrap", "4294967297,x", false, 0, false},
                    team_setting_case{"above_long_max", "9223372036854775808", false, 0, false},
                    team_setting_case{"unsigned_long_max", "18446744073709551615", false, 0, false},
                    team_setting_case{"above_unsigned_long_max", "18446744073709551616", false, 0, false}),
    case_name<team_setting_case>);

// Counts how often sample_points calls back. The lambda refers to the local counter, so this
// relies on the calls being over when sample_points returns.
int count_hits(int worker_id, int quota) {
    int hits = 0;
    sample_points(worker_id, quota, [&hits] { ++hits; });
    return hits;
}

// The per-worker counts that glibc's rand_r gives for 25 points each.
TEST(SamplePoints, MatchesKnownCountsForWorkersZeroToFour) {
    // Both the loop and the recount are held to these constants; agreeing with each other alone
    // would not reveal a mistake they shared.
    const int expected[5] = {15, 17, 21, 19, 18};
    for (int worker = 0; worker < 5; ++worker) {
        EXPECT_EQ(count_hits(worker, 25), expected[worker]) << "worker " << worker;
        EXPECT_EQ(reference_worker_hits(worker, 25), expected[worker]) << "worker " << worker;
    }
}

TEST(SamplePoints, MatchesTheIndependentRecount) {
    // The seed is the worker number times 123456789. Worker 34 gives 4197530826, the last product
    // to fit 32 bits, and 35 is the first to wrap; the largest int wraps many times over.
    const int workers[] = {0, 1, 2, 34, 35, 36, 64, 255, 1000, 2147483647};
    for (int worker : workers) {
        EXPECT_EQ(count_hits(worker, 20000), reference_worker_hits(worker, 20000))
            << "worker " << worker;
    }
}

// 35 x 123456789 overflows 32 bits once; the seed must wrap, not saturate or trap.
TEST(SamplePoints, LargeWorkerNumbersWrapTheSeed) {
    // Worked in 64 bits, where the product 4320987615 is exact; taking off 2^32 once leaves
    // 26020319.
    const unsigned int wrapped = static_cast<unsigned int>(35ULL * 123456789ULL - 4294967296ULL);
    EXPECT_EQ(wrapped, 26020319u);
    EXPECT_EQ(count_hits(35, 5000), reference_hits_from_seed(wrapped, 5000));
    // Worker 0 must start from seed 0 itself, with no offset added.
    EXPECT_EQ(count_hits(0, 5000), reference_hits_from_seed(0u, 5000));
}

TEST(SamplePoints, NoQuotaDrawsNothing) {
    // The negative quotas catch a loop that counts down until it meets zero, which would run on
    // past it.
    for (int quota : {0, -1, -2147483647 - 1}) {
        EXPECT_EQ(count_hits(1, quota), 0) << "quota " << quota;
    }
}

}  // namespace
