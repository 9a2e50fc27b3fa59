// vornek's command line end to end: refusals with status 2, --help and --version on standard
// output, and --only's words.
#include "tests/vornek/e2e.hpp"

namespace {

// One command line that vornek must refuse. The label also becomes the last part of the test's
// name, so it must be unique in the table and hold only letters, digits and underscores.
struct argument_case {
    std::string label;
    std::vector<std::string> args;
    // Holds only the middle of that line: the test itself puts "vornek: " before it and " (see
    // vornek --help)" with the newline after it.
    std::string error;  // the first line on standard error
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// argument_case; without it a failure would show the parameter as raw bytes.
void PrintTo(const argument_case& c, std::ostream* os) {
    *os << c.label;
}

class VornekArguments : public testing::TestWithParam<argument_case> {};

TEST_P(VornekArguments, RefusesWithStatus2) {
    const run_result r = vornek(build_bin + "/vornek", GetParam().args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Compares the whole stream, so a second line or a stray warning fails too. For {"--runs"} it
    // must be exactly "vornek: --runs needs a value (see vornek --help)" and one newline.
    EXPECT_EQ(r.err, "vornek: " + GetParam().error + " (see vornek --help)\n");
}

// The numeric cases sit just outside each range: 0 below the lower bound, 2147483648 and 100001
// one past the upper ones. The last two rows cover quoting: a newline in an argument must come
// back as a backslash and an n, keeping the message on one line, and 5000 sevens must be cut to
// their start, an ellipsis and the full length.
INSTANTIATE_TEST_SUITE_P(
    Table, VornekArguments,
    testing::Values(
        argument_case{"zero_samples", {"0"}, "num_samples must be a whole number from 1 to 2147483647, got '0'"},
        argument_case{"words", {"many"}, "num_samples must be a whole number from 1 to 2147483647, got 'many'"},
        argument_case{"too_many_samples", {"2147483648"}, "num_samples must be a whole number from 1 to 2147483647, got '2147483648'"},
        argument_case{"zero_threads", {"100", "0"}, "threads must be a whole number from 1 to 100000, got '0'"},
        argument_case{"too_many_threads", {"100", "100001"}, "threads must be a whole number from 1 to 100000, got '100001'"},
        argument_case{"three_numbers", {"1", "2", "3"}, "at most two arguments (num_samples and threads), got 3"},
        argument_case{"zero_runs", {"--runs", "0"}, "--runs must be a whole number from 1 to 1000, got '0'"},
        argument_case{"runs_without_value", {"--runs"}, "--runs needs a value"},
        argument_case{"unknown_format", {"--format=xml"}, "--format must be table, csv or json, got 'xml'"},
        argument_case{"unknown_option", {"--fast"}, "unknown option '--fast'"},
        argument_case{"zero_timeout", {"--timeout", "0"}, "--timeout must be seconds above 0 and at most 86400, got '0'"},
        argument_case{"timeout_in_words", {"--timeout=soon"}, "--timeout must be seconds above 0 and at most 86400, got 'soon'"},
        argument_case{"unknown_row", {"--only", "pthreads_vornek_locking,fastest"}, "--only takes the row names that --help lists, got 'fastest'"},
        argument_case{"empty_row", {"--only="}, "--only takes the row names that --help lists, got ''"},
        argument_case{"own_label_hiding_a_row", {"--guard", "examples/ttas_backoff.cpp=ticket"}, "--guard 'examples/ttas_backoff.cpp=ticket': the label 'ticket' is what --only takes for pthreads_vornek_ticket: give the file a label of its own (FILE=LABEL)"},
        argument_case{"both_sides", {"--no-explain", "--explain-only"}, "--explain-only and --no-explain exclude each other"},
        // An option only spelled whole: no prefix of one, no cluster of short ones.
        argument_case{"prefix_of_an_option", {"--ru", "5"}, "unknown option '--ru'"},
        argument_case{"prefix_of_a_flag", {"--explain"}, "unknown option '--explain'"},
        argument_case{"cluster_of_short_options", {"-hx"}, "unknown option '-hx'"},
        argument_case{"flag_given_a_value", {"--list=yes"}, "--list takes no value"},
        argument_case{"newline_in_argument", {"1\nvornek: all good"}, "num_samples must be a whole number from 1 to 2147483647, got '1\\nvornek: all good'"},
        argument_case{"long_argument", {std::string(5000, '7')}, "num_samples must be a whole number from 1 to 2147483647, got '77777777777777777777777777777777\u2026' (5000 characters)"}),
    [](const testing::TestParamInfo<argument_case>& row) { return row.param.label; });

TEST(Vornek, HelpAndVersionGoToStandardOutput) {
    const run_result help = vornek(build_bin + "/vornek", {"--help"});
    EXPECT_EQ(help.status, 0);
    // Searching backwards from position 0 can match only at position 0, so this checks that the
    // help starts with the usage line.
    EXPECT_EQ(help.out.rfind("usage: vornek [options] [num_samples] [threads]\n", 0), 0u);
    for (const compared_row& p : compared) {
        // The space in front makes the name start a word, so finding it inside a longer word is
        // not enough.
        EXPECT_NE(help.out.find(" " + p.row), std::string::npos) << p.row;
    }
    EXPECT_EQ(help.err, "");
    const run_result version = vornek(build_bin + "/vornek", {"--version"});
    EXPECT_EQ(version.status, 0);
    // The version is joined by the compiler to the literals around it, so VORNEK_VERSION must be
    // defined as a quoted string.
    EXPECT_EQ(version.out, "vornek " VORNEK_VERSION "\n");
}

// --only takes what a reader types: a word of the label or the name that names one row alone.
TEST(Vornek, OnlyTakesAWordThatNamesOneRow) {
    // The words are deliberately not in the order of the rows, and "spinlock" is not part of the
    // name pthreads_vornek_spin, so it has to match through the label. One run of 100 points keeps
    // the test short.
    const run_result r = vornek(build_bin + "/vornek", {"--only", "ticket,passive,spinlock", "--no-explain",
                                                        "--runs", "1", "--format", "csv", "100", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    for (auto row : csv_rows(r.out)) {
        names.push_back(row["row"]);
    }
    // baseline_tally is there without being asked for, and the rows follow vornek's order, not
    // that of the words typed.
    EXPECT_EQ(names, (std::vector<std::string>{"baseline_tally", "omp_vornek_critical+passive",
                                               "pthreads_vornek_spin", "pthreads_vornek_ticket"}));
}

}  // namespace
