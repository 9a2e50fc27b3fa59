// vornek --predict: the model against a stand-in whose wall is known in closed form, the rows it
// must refuse to put a number on, the unit costs it measures, and one short run of the command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/handoff.hpp"
#include "support/run_program.hpp"
#include "vornek/predict/contention.hpp"
#include "vornek/predict/model.hpp"
#include "vornek/predict/predict.hpp"
#include "vornek/options.hpp"
#include "vornek/vornek.hpp"

namespace {

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// A closed system of n workers, each thinking `think` ns (drawing) and then served `service` ns
// by the one counter, plus the line handed on with n - 1 spinners while it is contended: its
// wall over `hits` hits is hits x max((think + service) / n, service + line(n - 1)), every time
// fixed; one worker alone meets no one, and takes hits x (think + service). With `delay` more in
// each service, every term grows by it.
struct stand_in {
    const char* name;
    double service_ns;
    double think_ns;
    double delay_ns;
    int base_threads;
    int threads;
};

const cost_curve line = {{1, 100}, {2, 160}, {4, 250}, {8, 400}};
constexpr double hits = 1e6;
constexpr double start_s = 0.002;

double closed_form_s(const stand_in& c, int n, double delay_ns) {
    const double contended =
        n > 1 ? c.service_ns + delay_ns + cost_at(line, std::max(1, n - 1)) : 0;
    return start_s + hits * 1e-9 * std::max((c.think_ns + c.service_ns + delay_ns) / n, contended);
}

// What the stand-in's base run measures: its wall and timeline, every take a handoff whose mean
// interval is the service and the line.
model_input stand_in_input(const stand_in& c) {
    model_input in;
    in.kind = row_kind::section;
    in.hits = hits;
    in.draw_all_s = hits * c.think_ns * 1e-9;
    in.path_ns = c.service_ns;
    in.start_s = start_s;
    in.base_threads = c.base_threads;
    in.base_wall_s = closed_form_s(c, c.base_threads, 0);
    in.has_base_mix = true;
    in.base_mix = {0, 1, 0};
    in.base_mean_ns = {-1, c.service_ns + cost_at(line, std::max(1, c.base_threads - 1)), -1};
    in.cpus = 16;
    return in;
}

void PrintTo(const stand_in& c, std::ostream* os) {
    *os << c.name;
}

class ClosedForm : public testing::TestWithParam<stand_in> {};

TEST_P(ClosedForm, PredictedWithinOnePercent) {
    const stand_in& c = GetParam();
    const model_costs costs{line, {}, 3000};
    const model_prediction p = predict_wall(stand_in_input(c), costs, c.threads, c.delay_ns);
    ASSERT_TRUE(p.predicted) << p.not_predicted;
    const double expected = closed_form_s(c, c.threads, c.delay_ns);
    EXPECT_NEAR(p.wall_s / expected, 1, 0.01) << p.wall_s << " s against " << expected << " s";
}

INSTANTIATE_TEST_SUITE_P(
    Model, ClosedForm,
    testing::Values(stand_in{"bound_by_the_counter_to_more_workers", 100, 300, 0, 4, 8},
                    stand_in{"bound_by_the_workers_to_the_counter", 50, 2000, 0, 2, 12},
                    stand_in{"bound_by_the_counter_to_fewer", 80, 400, 0, 8, 2},
                    stand_in{"one_worker", 80, 400, 0, 4, 1},
                    stand_in{"one_worker_with_little_to_draw", 100, 50, 0, 4, 1},
                    stand_in{"longer_section_bound_by_the_counter", 100, 300, 200, 4, 4},
                    stand_in{"longer_section_bound_by_the_workers", 50, 5000, 1000, 4, 4}),
    case_name<stand_in>);

// A longer section adds its time to every take, whatever its class.
TEST(Model, EveryClassTakesTheDelay) {
    model_input in = stand_in_input({"", 100, 300, 0, 4, 8});
    in.base_mix = {0.5, 0.3, 0.2};
    in.base_mean_ns = {150, 300, 4000};
    const model_costs costs{line, {}, 3000};
    const model_prediction plain = predict_wall(in, costs, 4, 0);
    const model_prediction longer = predict_wall(in, costs, 4, 100);
    ASSERT_TRUE(plain.counter_bound && longer.counter_bound);
    EXPECT_NEAR(longer.service_ns - plain.service_ns, 100, 1e-6);
}

// An atomic add: its take costs what the contended add costs with n threads adding.
TEST(Model, AtomicPricedByTheAddUnderContention) {
    model_input in;
    in.kind = row_kind::atomic;
    in.hits = hits;
    in.draw_all_s = hits * 100e-9;
    in.path_ns = 10;
    in.base_threads = 4;
    in.base_wall_s = hits * 1e-9 * std::max(110.0 / 4, 30.0);
    in.cpus = 16;
    const model_costs costs{{}, {{1, 5}, {4, 30}, {8, 60}}, -1};
    const model_prediction p = predict_wall(in, costs, 8, 0);
    ASSERT_TRUE(p.predicted) << p.not_predicted;
    EXPECT_NEAR(p.wall_s, hits * 60e-9, hits * 60e-9 * 0.01);
}

// A row the model cannot put a number on gets a reason and no figure.
struct refused_case {
    const char* name;
    void (*spoil)(model_input*);
    int threads;
    const char* reason;  // a part of it
};

void PrintTo(const refused_case& c, std::ostream* os) {
    *os << c.name;
}

class NotPredicted : public testing::TestWithParam<refused_case> {};

TEST_P(NotPredicted, GivesAReasonAndNoNumber) {
    const refused_case& c = GetParam();
    model_input in = stand_in_input({"", 100, 300, 0, 4, 8});
    c.spoil(&in);
    const model_prediction p = predict_wall(in, model_costs{line, {}, 3000}, c.threads, 0);
    EXPECT_FALSE(p.predicted);
    EXPECT_EQ(p.wall_s, 0);
    EXPECT_NE(p.not_predicted.find(c.reason), std::string::npos) << p.not_predicted;
}

INSTANTIATE_TEST_SUITE_P(
    Model, NotPredicted,
    testing::Values(
        refused_case{"no_timeline", [](model_input* in) { in->has_base_mix = false; }, 8,
                     "no timeline"},
        refused_case{"two_modes", [](model_input* in) { in->two_modes = true; }, 8, "two modes"},
        refused_case{"more_workers_than_cpus", [](model_input*) {}, 17,
                     "more workers than CPUs"},
        refused_case{"no_base_wall", [](model_input* in) { in->base_wall_s = -1; }, 8,
                     "no wall time"},
        refused_case{"no_floor", [](model_input* in) { in->draw_all_s = -1; }, 8,
                     "private tally"}),
    case_name<refused_case>);

// The mix along log2 of the count, through the light run and the base run; kept in [0, 1].
TEST(Model, MixCarriedAlongTheCount) {
    model_input in;
    in.base_threads = 4;
    in.base_mix = {0.7, 0.27, 0.03};
    in.has_light_mix = true;
    in.light_threads = 2;
    in.light_mix = {0.86, 0.13, 0.01};
    const class_mix at8 = carried_mix(in, 8);
    EXPECT_NEAR(at8.handoff, 0.41, 1e-9);
    EXPECT_NEAR(at8.woken, 0.05, 1e-9);
    EXPECT_NEAR(at8.again, 0.54, 1e-9);
    const class_mix at1024 = carried_mix(in, 1024);
    EXPECT_NEAR(at1024.handoff + at1024.woken, 1, 1e-9);
    EXPECT_GE(at1024.again, 0);
    in.has_light_mix = false;
    EXPECT_NEAR(carried_mix(in, 8).handoff, 0.27, 1e-12);
}

TEST(Model, CostBetweenCountsIsLinearInTheirLog) {
    const cost_curve c = {{1, 100}, {4, 300}};
    EXPECT_NEAR(cost_at(c, 2), 200, 1e-9);
    EXPECT_EQ(cost_at(c, 1), 100);
    EXPECT_EQ(cost_at(c, 16), 300);
    EXPECT_EQ(cost_at({}, 2), -1);
}

// Sized from the CPUs this process may use: on one CPU there is no line to hand on. On a busy
// machine a count may not be reached in time: the counts measured are then the first ones, and
// an error line names the next.
TEST(Contention, MeasuresTheCountsInOrderWithTheirSpread) {
    const std::vector<int> cpus = allowed_cpus();
    ASSERT_FALSE(cpus.empty());
    const contention_costs c = measure_contention(cpus);
    const int n = static_cast<int>(cpus.size());
    const std::vector<std::pair<const char*, const std::vector<std::pair<int, spread>>*>> curves = {
        {"line.", &c.line}, {"atomic.", &c.atomic}};
    for (const auto& [key, curve] : curves) {
        const std::vector<int> counts = contention_counts(key[0] == 'l' ? n - 1 : n);
        ASSERT_LE(curve->size(), counts.size());
        for (size_t i = 0; i < curve->size(); ++i) {
            const auto& [count, s] = (*curve)[i];
            EXPECT_EQ(count, counts[i]);
            EXPECT_GT(s.median, 0) << key << count;
            EXPECT_LE(s.q1, s.median);
            EXPECT_GE(s.q3, s.median);
        }
        if (curve->size() < counts.size()) {
            const std::string next = key + std::to_string(counts[curve->size()]) + ":";
            EXPECT_TRUE(std::any_of(c.errors.begin(), c.errors.end(), [&next](const std::string& e) {
                return e.rfind(next, 0) == 0;
            })) << next;
        }
    }
    // The first count is one thread adding alone; on a machine too busy to measure even that in
    // time, the error above names it instead of a figure.
    if (!c.atomic.empty()) {
        EXPECT_EQ(c.atomic.front().first, 1);
    }
    EXPECT_LT(c.seconds, 2.0);
}

TEST(Contention, CountsArePowersOfTwoAndTheLargest) {
    EXPECT_EQ(contention_counts(0), std::vector<int>{});
    EXPECT_EQ(contention_counts(1), std::vector<int>{1});
    EXPECT_EQ(contention_counts(4), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(contention_counts(14), (std::vector<int>{1, 2, 4, 8, 14}));
}

// The JSON carries, for a row not predicted, the reason and no predicted figure.
TEST(PredictJson, NotPredictedHasItsReasonAndNoFigure) {
    row_check k;
    k.row = "test_row";
    k.threads = 12;
    k.p.not_predicted = "more workers than CPUs";
    settings s;
    context c;
    const std::string text = predict_json({k}, {model_input{}}, {"test_row"}, s, predict_costs{}, c);
    EXPECT_NE(text.find("\"predictions\": [{\"threads\": 12, \"not_predicted\": \"more workers than CPUs\""),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("predicted_wall_s"), std::string::npos) << text;
}

// The page's prediction table: each check a row with the terminal's figures and words, a row's
// name and a reason HTML-escaped, the detail under its line; a count not predicted has its
// reason and no figure.
TEST(PredictPage, TableHasEveryCheckEscaped) {
    row_check measured;
    measured.row = "own<&\"x\">";
    measured.threads = 4;
    measured.p.predicted = true;
    measured.p.wall_s = 0.15;
    measured.p.service_ns = 120;
    measured.p.counter_bound = true;
    measured.predicted_x_floor = 2.5;
    measured.measured = true;
    measured.wall_s = 0.12;
    measured.wall_min_s = 0.11;
    measured.wall_max_s = 0.14;
    measured.x_floor = 2;
    measured.ratio = 1.25;
    measured.verdict = "within the runs' range";
    row_check over;
    over.row = "pthreads_vornek_locking";
    over.threads = 9;
    over.p.not_predicted = "more workers than CPUs";
    over.measured = true;
    over.wall_s = 0.3;
    settings s;
    s.threads = 4;
    s.runs = 3;
    const std::string page = prediction_section({measured, over}, s, 2, predict_costs{});
    for (const char* want : {
             "<tr data-row=\"own&lt;&amp;&quot;x&quot;&gt;\" data-workers=\"4\" data-delay=\"0\">"
             "<td class=\"text row\">own&lt;&amp;&quot;x&quot;&gt;</td><td>4</td><td>0</td>"
             "<td>0.1500</td><td>0.1200</td><td>1.250</td><td>0.0300</td><td>2.50/2.00</td>"
             "<td class=\"text\">within the runs&#39; range</td></tr>",
             "colspan=\"8\">service 120 ns a hit (from the unit costs), bound by the counter</td>",
             "<td>9</td><td>0</td><td>-</td><td>0.3000</td><td>-</td>",
             "<td class=\"text\">not predicted: more workers than CPUs</td>",
             "Predicted from 4 and 2 workers", "(3 runs each)"}) {
        EXPECT_NE(page.find(want), std::string::npos) << want << "\n" << page;
    }
    EXPECT_EQ(page.find("own<"), std::string::npos) << page;
}

struct refused_option {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const refused_option& c, std::ostream* os) {
    *os << c.name;
}

class PredictOptions : public testing::TestWithParam<refused_option> {};

TEST_P(PredictOptions, Refused) {
    std::vector<std::string> args = {"vornek"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    settings s;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse_arguments(static_cast<int>(argv.size()), argv.data(), &s), 2);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Options, PredictOptions,
    testing::Values(refused_option{"zero_workers", {"--predict", "0"}},
                    refused_option{"empty_count", {"--predict", "8,,12"}},
                    refused_option{"delay_alone", {"--section-delay", "200"}},
                    refused_option{"delay_too_long", {"--predict", "8", "--section-delay", "2000000"}},
                    refused_option{"without_the_unit_costs", {"--predict", "8", "--no-calibrate"}}),
    case_name<refused_option>);

TEST(PredictOptions, ListsRead) {
    std::vector<std::string> args = {"vornek", "--predict", "8,12", "--section-delay", "50,200"};
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    settings s;
    ASSERT_EQ(parse_arguments(static_cast<int>(argv.size()), argv.data(), &s), -1);
    EXPECT_EQ(s.predict_threads, (std::vector<int>{8, 12}));
    EXPECT_EQ(s.section_delays_ns, (std::vector<int>{50, 200}));
}

// One short run of the command: every row asked for gets its predictions, measured, with the
// hits checked; a count past the CPUs is measured and not predicted.
TEST(PredictRun, EveryRowHasItsPredictions) {
    const int over = static_cast<int>(allowed_cpus().size()) + 1;
    const run_result r = run_program(
        std::string(VORNEK_BUILD_BIN) + "/vornek",
        {"--predict", "1," + std::to_string(over), "--section-delay", "100", "--only",
         "locking,baseline_atomic", "--runs", "1", "--format", "json", "20000", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* row : {"\"row\": \"baseline_tally\"", "\"row\": \"pthreads_vornek_locking\"",
                            "\"row\": \"baseline_atomic\"", "\"delay_ns\": 100",
                            "\"not_predicted\": \"more workers than CPUs\"",
                            "\"predicted_wall_s\"", "\"line_by_spinners\""}) {
        EXPECT_NE(r.out.find(row), std::string::npos) << row << "\n" << r.out;
    }
}

// --predict with --html, in one short run: the page holds the base run's tables and, after its
// header, a prediction row for every row at every count, each with the figures and words the
// terminal's table gives it, a count past the CPUs with its reason.
TEST(PredictRun, ThePageHasTheTerminalsPredictions) {
    const int over = static_cast<int>(allowed_cpus().size()) + 1;
    const std::filesystem::path page =
        std::filesystem::path(testing::TempDir()) / "predict page <&>.html";
    const run_result r = run_program(
        std::string(VORNEK_BUILD_BIN) + "/vornek",
        {"--predict", "1," + std::to_string(over), "--only", "locking", "--runs", "1", "--html",
         page.string(), "20000", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(page);
    const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(page);
    const size_t section = html.find("<section id=\"predict\">");
    ASSERT_NE(section, std::string::npos) << html;
    EXPECT_LT(html.find("<section id=\"run\">"), section);
    EXPECT_LT(section, html.find("<section id=\"cost\">"));
    // The terminal's lines after "Predicted against measured", cell by cell, as the page has them.
    const size_t table = r.out.find("Predicted against measured");
    ASSERT_NE(table, std::string::npos) << r.out;
    std::istringstream lines(r.out.substr(table));
    std::string text;
    std::getline(lines, text);
    std::getline(lines, text);
    int rows = 0;
    const std::regex cells(
        R"(^  (\S+) +(\d+) +(\d+) +(\S+) +(\S+) +(\S+) +(\S+) +(\S+)  (.*?) *$)");
    while (std::getline(lines, text)) {
        std::smatch m;
        if (text.rfind("      ", 0) == 0 || !std::regex_match(text, m, cells)) {
            continue;
        }
        std::string want = "<td class=\"text row\">" + m[1].str() + "</td>";
        for (size_t i = 2; i <= 8; ++i) {
            want += "<td>" + m[i].str() + "</td>";
        }
        std::string verdict = m[9].str();
        for (size_t at = verdict.find('\''); at != std::string::npos; at = verdict.find('\'', at)) {
            verdict.replace(at, 1, "&#39;");
        }
        want += "<td class=\"text\">" + verdict + "</td>";
        EXPECT_NE(html.find(want, section), std::string::npos)
            << want << "\n" << html.substr(section);
        ++rows;
    }
    EXPECT_EQ(rows, 4) << r.out;  // the floor and the mutex, at 1 and past the CPUs
    EXPECT_NE(html.find("not predicted: more workers than CPUs</td>", section), std::string::npos);
    EXPECT_NE(html.find("data-row=\"pthreads_vornek_locking\" data-workers=\"" +
                        std::to_string(over) + "\""),
              std::string::npos);
}

}  // namespace
