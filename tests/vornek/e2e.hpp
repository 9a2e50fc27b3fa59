#pragma once

// What the vornek command's end-to-end tests share: the rows of the build as vornek shows them,
// a private copy of the command beside its programs (any of them swappable for a stand-in), every
// run of it bounded, and the CSV read back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sched.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/recount.hpp"
#include "support/run_program.hpp"

namespace fs = std::filesystem;

inline const std::string build_bin = VORNEK_BUILD_BIN;  // where the build put vornek and the programs
inline const std::string fake_estimator = VORNEK_FAKE_ESTIMATOR;

struct compared_row {
    std::string row;
    std::string binary;
    int first_worker;
    bool in_libexec;
    bool exclusive;    // an exclusive section: its owner changes are traced
    bool timed_entry;  // a guard entered at every hit: its waits are traced
    bool condvar;      // sleepers on a condition variable: its futile wake-ups are counted
    bool in_turn;      // the counter goes to the next in line, running or not
};

namespace listed {
constexpr bool flat = false;
constexpr bool wakes = false;
constexpr bool spins = false;
constexpr bool in_turn = true;
}  // namespace listed

// Every row vornek shows, in its order: the rows of the build (vornek_rows.inc).
inline const std::vector<compared_row> compared = {
#define VORNEK_ROW(row, program, family, guard, group, first_worker, installed, setting,      \
                   owner_changes, waits, futile_wakeups, reached_by, crowd)                   \
    {row, program, first_worker, std::string(installed) != "bin", owner_changes != 0,        \
     waits != 0, futile_wakeups != 0, listed::crowd},
#include "vornek_rows.inc"
#undef VORNEK_ROW
};

inline const std::vector<std::string> why_fields = {
    "traced_wall_s", "first_done", "last_done", "full_concurrency_share", "cpu_wait_share"};

inline std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, sep)) {
        parts.push_back(part);
    }
    return parts;
}

// One CSV line: fields with a comma or a quote are quoted, with quotes doubled.
inline std::vector<std::string> csv_cells(const std::string& line) {
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            cells.back() += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            cells.emplace_back();
        } else {
            cells.back() += c;
        }
    }
    return cells;
}

// vornek's CSV as one map per row, looked up by the header's names.
inline std::vector<std::map<std::string, std::string>> csv_rows(const std::string& out) {
    const std::vector<std::string> lines = split(out, '\n');
    std::vector<std::map<std::string, std::string>> rows;
    if (lines.empty()) {
        return rows;
    }
    const std::vector<std::string> names = csv_cells(lines[0]);
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> cells = csv_cells(lines[i]);
        std::map<std::string, std::string> row;
        for (size_t k = 0; k < names.size() && k < cells.size(); ++k) {
            row[names[k]] = cells[k];
        }
        rows.push_back(row);
    }
    return rows;
}

// The rows of a timed run whose --only did not name the private tally, without it: it runs
// first, as the unit of their multiples of the floor.
inline std::vector<std::map<std::string, std::string>> rows_named(const std::string& out) {
    std::vector<std::map<std::string, std::string>> rows = csv_rows(out);
    if (rows.empty() || rows[0]["row"] != "baseline_tally") {
        ADD_FAILURE() << "no private tally first:\n" << out;
        return rows;
    }
    rows.erase(rows.begin());
    return rows;
}

// Whether some line of `out` matches the regular expression `pattern` whole.
inline bool any_line(const std::string& out, const std::string& pattern) {
    const std::regex re(pattern);
    for (const std::string& line : split(out, '\n')) {
        if (std::regex_match(line, re)) {
            return true;
        }
    }
    return false;
}

inline int recount(const compared_row& p, int threads, int samples) {
    return reference_total_hits(p.first_worker, threads, samples);
}

// A private copy of the command with the programs and their traced twins beside it (or laid out
// as installed), in which any of them can be swapped for the stand-in.
class fixture_dir {
public:
    // Each program named in `swapped` is the fake estimator; each in `replaced`, the file given.
    explicit fixture_dir(bool installed, const std::vector<std::string>& swapped = {},
                         const std::map<std::string, std::string>& replaced = {}) {
        char pattern[] = "/tmp/vornek_test_XXXXXX";
        root_ = mkdtemp(pattern);
        bin_ = installed ? root_ / "bin" : root_;
        libexec_ = installed ? root_ / "libexec" / "vornek" : root_;
        fs::create_directories(bin_);
        fs::create_directories(libexec_);
        // A copy, not a link: vornek looks for the programs beside the file it runs from.
        fs::copy_file(build_bin + "/vornek", bin_ / "vornek");
        for (const compared_row& p : compared) {
            std::vector<std::string> names = {p.binary, p.binary + "_traced"};
            if (p.timed_entry) {
                names.push_back(p.binary + "_path");
                names.push_back(p.binary + "_path_traced");
            }
            for (const std::string& name : names) {
                const fs::path dir = p.in_libexec || name != p.binary ? libexec_ : bin_;
                if (fs::exists(dir / name)) {
                    continue;
                }
                bool fake = false;
                for (const std::string& s : swapped) {
                    fake = fake || s == name;
                }
                const auto other = replaced.find(name);
                fs::create_symlink(fake                      ? fs::path(fake_estimator)
                                   : other != replaced.end() ? fs::path(other->second)
                                                             : fs::path(build_bin) / name,
                                   dir / name);
            }
        }
        command_ = (bin_ / "vornek").string();
    }
    ~fixture_dir() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    fixture_dir(const fixture_dir&) = delete;
    fixture_dir& operator=(const fixture_dir&) = delete;
    const std::string& command() const { return command_; }
    const fs::path& root() const { return root_; }
    const fs::path& bin() const { return bin_; }
    void remove(const std::string& name) const {
        fs::remove(root_ / name);
    }

private:
    fs::path root_;
    fs::path bin_;
    fs::path libexec_;
    std::string command_;
};

// Every run of vornek in these tests is bounded: none may hang the suite.
inline run_result vornek(const std::string& command, const std::vector<std::string>& args,
                  run_options options = {}) {
    if (options.time_limit_s == 0) {
        options.time_limit_s = 120;
    }
    return run_program(command, args, options);
}

// The CPUs this process may use: its affinity mask, which taskset narrows.
inline int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// The cap of the runs of every row. A ticket lock with more workers than free CPUs falls off its
// cliff (on 2 CPUs, 3 workers on 200003 points ran past 5 s); the cap keeps that to a few seconds
// a run on a small machine.
inline const char* const cap = "2";

// A lock that hands the counter on in turn (a ticket lock's row) may be over the cap wherever a
// waiter in line can lose its CPU: where its workers outnumber the free CPUs, and within them
// beside other work. With the whole suite on the same 4 CPUs, the MCS or the ticket lock on 2
// workers passed a cap of 2 s in 4 of 40 runs of vornek at 200003 points, in 2 of 40 at 100003
// (a row over the cap is a result, never a failure).
inline bool may_pass_the_cap(const compared_row& p, int threads) {
    return p.in_turn && (threads > 1 || usable_cpus() < 2 * threads);
}

// Every row names itself, shows the recounted hits and has all its figures, timed and traced.
inline void expect_exact_csv(const std::string& out, int samples, int threads) {
    const auto rows = csv_rows(out);
    ASSERT_EQ(rows.size(), compared.size()) << out;
    for (size_t i = 0; i < compared.size(); ++i) {
        const compared_row& p = compared[i];
        auto row = rows[i];
        EXPECT_EQ(row["row"], p.row);
        EXPECT_EQ(row["program"], p.binary);
        EXPECT_EQ(row["points"], std::to_string(samples));
        EXPECT_EQ(row["threads"], std::to_string(threads));
        EXPECT_EQ(row["hits"], std::to_string(recount(p, threads, samples))) << p.row;
        EXPECT_EQ(row["error"], "") << p.row;
        const bool timed_capped = may_pass_the_cap(p, threads) && row["status"] == "over_cap";
        const bool traced_capped =
            may_pass_the_cap(p, threads) && row["traced_status"] == "over_cap";
        EXPECT_EQ(row["status"], timed_capped ? "over_cap" : "exact") << p.row;
        EXPECT_EQ(row["traced_status"], traced_capped ? "over_cap" : "exact") << p.row;
        if (!timed_capped) {
            for (const char* name : {"wall_s", "wall_min_s", "wall_max_s", "user_s", "sys_s",
                                     "x_floor"}) {
                EXPECT_FALSE(row[name].empty()) << p.row << " " << name;
            }
        }
        if (traced_capped) {
            continue;
        }
        for (const std::string& name : why_fields) {
            EXPECT_FALSE(row[name].empty() && (name != "traced_wall_s" || !timed_capped))
                << p.row << " " << name;
        }
        EXPECT_EQ(row["owner_changes_per_hit"].empty(), !p.timed_entry) << p.row;
        EXPECT_EQ(row["futile_wakeups_per_hit"].empty(), !p.condvar) << p.row;
        EXPECT_EQ(row["wait_p99_ns"].empty(), !p.timed_entry) << p.row;
    }
    EXPECT_EQ(rows[0].at("x_floor"), "1.0000") << "the floor is its own unit";
}

// The hits of 1000 points on 4 workers, as the recount gives them, and the refusal of one more.
inline const int hits_1000_4 = reference_total_hits(1, 4, 1000);
inline const std::string all_hits = std::to_string(hits_1000_4);
inline const std::string miscounted = "miscounted: printed '" + std::to_string(hits_1000_4 + 1) +
                               "', the recount gives " + std::to_string(hits_1000_4);
