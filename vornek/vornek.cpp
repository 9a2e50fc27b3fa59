// vornek: runs the three estimators and the two baselines on the same points, one after another,
// checks every run's hits against an independent recount, and prints what each guard costs.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/args.hpp"
#include "core/output.hpp"
#include "support/recount.hpp"
#include "support/run_program.hpp"

namespace {

// The defaults quoted here are typed by hand; the ones in force are the initializers in settings,
// so change both together.
const char* const usage_text =
    "usage: vornek [--runs N] [--format table|csv|json] [num_samples] [threads]\n"
    "  num_samples   points per run (default 10000000)\n"
    "  threads       worker threads of every program (default 4)\n"
    "  --runs N      runs of each program, each figure the median over them (default 1)\n"
    "  --format F    table (default), csv or json\n"
    "  -h, --help    print this text\n";

// One fixed row of the comparison. The name is both the label printed and the file name
// find_program looks for, and first_worker picks the part of the recount that measure holds the
// program to.
struct program_entry {
    const char* name;
    const char* guard;
    int first_worker;  // the OpenMP team numbers its workers from 0, the others from 1
    bool baseline;     // installed in libexec/vornek, not on PATH
};

// The floors first, so that every guard's row can be read against them as it appears.
const program_entry programs[] = {
    {"baseline_tally", "private tally", 1, true},
    {"baseline_atomic", "one atomic add", 1, true},
    {"pthreads_vornek_locking", "one mutex", 1, false},
    {"pthreads_vornek_condvar", "mutex + condvar + flag", 1, false},
    {"omp_vornek_critical", "OpenMP critical", 0, false},
};
// Taken from the array, so a new row needs no count changed. Order does matter: main divides by
// the wall time of "baseline_tally", so a row placed ahead of it would show no multiple of the
// floor.
constexpr int program_count = sizeof programs / sizeof programs[0];

// The bound also keeps sums such as threads + 1 and first_worker + threads far from the top of
// int.
constexpr int max_threads = 100000;

enum class output_format { table, csv, json };

// parse_arguments overwrites these in place and may have changed some of them before it refuses;
// main then exits without using them.
struct settings {
    int samples = 10000000;
    int threads = 4;
    int runs = 1;
    output_format format = output_format::table;
};

// The outcome of all runs of one program. When error is set the timing figures stay 0 and mean
// nothing, so test error before reading them.
struct row {
    const program_entry* program = nullptr;
    std::string error;  // empty when every run was exact
    // Summed from the recount, not read from the program's output; every run has to print this
    // number.
    int hits = 0;
    double wall_s = 0;
    double user_s = 0;
    double sys_s = 0;
    double vcsw_per_hit = 0;
    double ivcsw_per_hit = 0;
    double x_floor = 0;  // 0 when the floor is unknown
};

// An argument as a refusal line may show it: one line, control characters escaped, long text cut.
std::string shown(const std::string& text) {
    return quote_arg(text.c_str()).text;
}

// Returns the status so that a caller can refuse and leave in one statement. 2 marks a bad command
// line, 1 a failed run or failed output.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "vornek: %s (see vornek --help)\n", message.c_str());
    return 2;
}

// A whole decimal number from `low` to 2147483647, nothing else.
bool parse_count(const std::string& text, int low, int* value) {
    // 2147483647 has ten digits, so longer text is refused before any arithmetic, and ten digits
    // cannot overflow the long long below. Leading zeros count towards the ten.
    if (text.empty() || text.size() > 10) {
        return false;
    }
    long long v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    // The result is stored only past this test, so a refused number leaves the caller's value as
    // it was.
    if (v < low || v > 2147483647LL) {
        return false;
    }
    *value = static_cast<int>(v);
    return true;
}

// Returns -1 when the arguments are good, else the exit status (0 after --help).
int parse_arguments(int argc, char** argv, settings* s) {
    // Options and plain arguments may come in any order: the plain ones are collected here and
    // read as num_samples and threads after the loop.
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string name = arg;
        std::string value;
        // Tells "--runs=" from "--runs": the first has an empty value, which is refused, while the
        // second takes the next argument.
        bool has_value = false;
        const size_t eq = arg.find('=');
        // Only long options split at the first '=': "--runs=5" becomes name "--runs" and value
        // "5". Anything else keeps its '=' and is judged whole.
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_value = true;
        }
        if (name == "-h" || name == "--help") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        if (name == "--runs" || name == "--format") {
            if (!has_value) {
                if (i + 1 >= argc) {
                    return usage_error(name + " needs a value");
                }
                // Stepping i past the value keeps the loop from reading it again as a plain
                // argument. The next argument is taken whatever it looks like, so in "--runs
                // --format" the second word is the value, and is refused.
                value = argv[++i];
            }
            if (name == "--runs") {
                if (!parse_count(value, 1, &s->runs) || s->runs > 1000) {
                    return usage_error("--runs must be a whole number from 1 to 1000, got " +
                                       shown(value));
                }
            } else if (value == "table") {
                s->format = output_format::table;
            } else if (value == "csv") {
                s->format = output_format::csv;
            } else if (value == "json") {
                s->format = output_format::json;
            } else {
                return usage_error("--format must be table, csv or json, got " + shown(value));
            }
        } else if (arg == "--") {
            // After "--" everything is plain, even text that starts with '-'.
            positional.insert(positional.end(), argv + i + 1, argv + argc);
            break;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" does not come here; it is kept as a plain argument and refused later as a
            // number. A negative count such as "-5" is reported as an unknown option.
            return usage_error("unknown option " + shown(arg));
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() > 2) {
        return usage_error("at most two arguments (num_samples and threads), got " +
                           std::to_string(positional.size()));
    }
    // With no first argument the test stops at empty(), and the default in settings stands.
    if (!positional.empty() && !parse_count(positional[0], 1, &s->samples)) {
        return usage_error("num_samples must be a whole number from 1 to 2147483647, got " +
                           shown(positional[0]));
    }
    // More threads than any system here runs at once; it also bounds the recount's table.
    if (positional.size() > 1 &&
        (!parse_count(positional[1], 1, &s->threads) || s->threads > max_threads)) {
        return usage_error("threads must be a whole number from 1 to " +
                           std::to_string(max_threads) + ", got " + shown(positional[1]));
    }
    // -1 cannot be mistaken for an exit status, and main tells the three outcomes apart by sign.
    return -1;
}

// Follows the link to the running binary, so the programs are found whatever the current directory
// and however vornek was called. If the link cannot be read, the current directory stands in.
std::string own_directory() {
    char path[4096];
    // readlink writes no terminator; the byte held back here leaves room for the one added below.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return ".";
    }
    path[n] = '\0';
    std::string dir(path);
    // For a binary in the root directory this gives "", which still works because find_program
    // puts "/" before the name.
    return dir.substr(0, dir.rfind('/'));
}

// Beside vornek in the build tree; in the installed layout the programs share its bin/ and the
// baselines live in ../libexec/vornek.
std::string find_program(const std::string& dir, const program_entry& p) {
    std::vector<std::string> candidates = {dir + "/" + p.name};
    if (p.baseline) {
        candidates.push_back(dir + "/../libexec/vornek/" + p.name);
    }
    for (const std::string& c : candidates) {
        // The first match wins, so a baseline beside vornek is preferred to one in libexec.
        if (access(c.c_str(), X_OK) == 0) {
            return c;
        }
    }
    // measure turns the empty path into a failed row, so one absent program does not stop the
    // others.
    return "";
}

// Counts the CPUs this process may run on, so a run confined by taskset reports its own share and
// not the whole machine. The count of online CPUs is used only if the affinity call fails.
int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return CPU_COUNT(&set);
    }
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

std::string cpu_model() {
    std::FILE* f = std::fopen("/proc/cpuinfo", "r");
    std::string model = "unknown CPU";
    if (f == nullptr) {
        return model;
    }
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // The file repeats this line for each logical CPU; the first is enough. Where there is
        // none, "unknown CPU" stays.
        if (std::strncmp(line, "model name", 10) == 0) {
            const char* colon = std::strchr(line, ':');
            if (colon != nullptr) {
                model.clear();
                for (const char* c = colon + 1; *c != '\0'; ++c) {
                    // Drops the spaces after the colon, the newline fgets keeps, and every byte
                    // outside printable ASCII, so the model fits on one line of output.
                    if (*c >= 0x20 && *c < 0x7f && !(model.empty() && *c == ' ')) {
                        model += *c;
                    }
                }
            }
            break;
        }
    }
    std::fclose(f);
    return model;
}

// The hits of workers 0 to t, each on its own quota: the OpenMP numbering sums workers 0 to t-1,
// the POSIX-threads numbering 1 to t. The recount is spread over the cores; each worker's count is
// still the plain single-threaded loop.
std::vector<int> recount_workers(const settings& s) {
    // The remainder of the division is dropped: 10 points on 4 threads make a quota of 2, so 8 are
    // counted. The programs must divide the same way, or check_run will report a miscount.
    const int quota = s.samples / s.threads;
    // One slot more than there are threads, so that one table serves both numberings: with 4
    // threads, workers 0 to 3 and workers 1 to 4.
    std::vector<int> hits(static_cast<size_t>(s.threads) + 1, 0);
    // At least one helper even if the CPU count is unusable, and no more than there are workers to
    // recount.
    const int helpers = std::max(1, std::min(usable_cores(), s.threads + 1));
    std::vector<std::thread> pool;
    for (int h = 0; h < helpers; ++h) {
        // h is captured by value because the loop goes on changing it. hits and s are captured by
        // reference, which holds because every helper is joined before this function returns.
        pool.emplace_back([&hits, h, helpers, quota, &s] {
            // Helpers take workers in strides: with 4 threads and 2 helpers, one counts workers 0,
            // 2 and 4, the other 1 and 3. No two write the same element and the vector is never
            // resized meanwhile, so no lock is needed.
            for (int w = h; w <= s.threads; w += helpers) {
                hits[static_cast<size_t>(w)] = reference_worker_hits(w, quota);
            }
        });
    }
    for (std::thread& t : pool) {
        t.join();
    }
    return hits;
}

// Takes a copy, so sorting leaves the caller's order alone. The vector must not be empty; measure
// calls it only after at least one good run. {3, 1, 2} gives 2, and {1, 2, 3, 4} gives 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The first line of what a program said, as one line of ours: control characters escaped, cut
// at 200 characters.
std::string first_line(const std::string& text) {
    std::string line;
    // The length is tested before each byte, so an escape of four characters added at 199 brings
    // the line to 203.
    for (size_t i = 0; i < text.size() && text[i] != '\n' && line.size() < 200; ++i) {
        // Where char is signed, a byte of UTF-8 text would be negative and pass for a control
        // character; as unsigned it is copied unchanged.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            line += hex;
        } else {
            line += static_cast<char>(c);
        }
    }
    return line;
}

// What went wrong with one run, or "" when it printed exactly the expected report.
std::string check_run(const run_result& r, const std::string& expected, int expected_hits) {
    // The tests run from the most basic failure up: signal and status are looked at only for a
    // program that started, and output only after a clean exit. The reason in err must not be
    // empty here, since "" means the run was exact.
    if (!r.started) {
        return r.err;
    }
    if (r.signal != 0) {
        return std::string("killed by signal ") + std::to_string(r.signal) + " (" +
               strsignal(r.signal) + ")";
    }
    if (r.status != 0) {
        std::string what = "exited with status " + std::to_string(r.status);
        if (!r.err.empty()) {
            what += ": " + first_line(r.err);
        }
        return what;
    }
    // The whole output has to match byte for byte. What follows only decides whether to call the
    // difference a wrong count or an odd report.
    if (r.out != expected) {
        const size_t at = r.out.find("\nhits:");
        // The pattern is six characters long with its newline, so the search for the number starts
        // just past the colon. In "x\nhits:  42\n" the pattern is at 1, the number starts at 9,
        // and printed becomes "42".
        const size_t start = at == std::string::npos ? at : r.out.find_first_not_of(' ', at + 6);
        const std::string printed =
            start == std::string::npos ? "" : r.out.substr(start, r.out.find('\n', start) - start);
        if (printed != std::to_string(expected_hits)) {
            return "miscounted: printed " + (printed.empty() ? "no hit count" : shown(printed)) +
                   ", the recount gives " + std::to_string(expected_hits);
        }
        // The count is right, so something else in the text differs, and the report itself is
        // shown.
        return "printed an unexpected report: " + shown(r.out);
    }
    return "";
}

// Runs one program s.runs times, stops at the first run that is not exact, and gives figures only
// when all of them were. One bad run therefore fails the whole row.
row measure(const program_entry& p, const std::string& path, const settings& s,
            const std::vector<int>& worker_hits, bool show_progress) {
    row result;
    result.program = &p;
    int hits = 0;
    // Sums the slice of the recount that matches the program's own numbering: with 4 threads,
    // slots 0 to 3 from first_worker 0, slots 1 to 4 from 1.
    for (int w = p.first_worker; w < p.first_worker + s.threads; ++w) {
        hits += worker_hits[static_cast<size_t>(w)];
    }
    result.hits = hits;
    if (path.empty()) {
        result.error = std::string("cannot find ") + p.name + " beside vornek";
        return result;
    }
    const std::string expected = expected_report(s.samples, hits);
    std::vector<double> wall, user, sys, vcsw, ivcsw;
    for (int i = 0; i < s.runs; ++i) {
        if (show_progress) {
            // Returns to the start of the line and erases it, so a shorter name leaves nothing of
            // a longer one. Progress goes to stderr and never mixes with the results.
            std::fprintf(stderr, "\r\033[Krunning %s (run %d of %d)", p.name, i + 1, s.runs);
            std::fflush(stderr);
        }
        const run_result r =
            run_program(path, {std::to_string(s.samples), std::to_string(s.threads)});
        // Overwritten by each run, but the loop ends at the first failure, so the last value
        // speaks for all the runs.
        result.error = check_run(r, expected, hits);
        if (!result.error.empty()) {
            break;
        }
        // With no hits there is nothing to divide by; the rates become 0 and print_row shows them
        // as absent. Otherwise 500 switches over 2000 hits give 0.25.
        const double per_hit = hits > 0 ? 1.0 / hits : 0.0;
        wall.push_back(r.wall_s);
        user.push_back(r.user_s);
        sys.push_back(r.sys_s);
        vcsw.push_back(static_cast<double>(r.voluntary_switches) * per_hit);
        ivcsw.push_back(static_cast<double>(r.involuntary_switches) * per_hit);
    }
    if (show_progress) {
        // Clears the progress line, after a failure too, so that the next row or message starts on
        // an empty one.
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    if (result.error.empty()) {
        // Each median is taken on its own, so a row's wall, user and system times may come from
        // different runs.
        result.wall_s = median(wall);
        result.user_s = median(user);
        result.sys_s = median(sys);
        result.vcsw_per_hit = median(vcsw);
        result.ivcsw_per_hit = median(ivcsw);
    }
    return result;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Unsigned, so that bytes from 0x80 up are not taken for control characters; they are
        // copied as they are.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// A CSV field: quoted, with quotes doubled, whenever it holds a comma, a quote or a line break.
std::string csv_field(const std::string& text) {
    // Plain text goes out bare. The text a "b", c becomes "a ""b"", c" with its outer quotes.
    if (text.find_first_of(",\"\n\r") == std::string::npos) {
        return text;
    }
    std::string out = "\"";
    for (const char c : text) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

// The format must hold exactly one conversion for a double. Callers use c_str() on the returned
// temporary, which lives until the end of their printf statement.
std::string number(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Prints one result in the chosen format. `last` matters only to JSON, where it leaves out the
// comma after the final object.
void print_row(const row& r, const settings& s, bool last) {
    const program_entry& p = *r.program;
    const bool ok = r.error.empty();
    // Keeps "no hits to divide by" apart from a true rate of 0: the first prints as "-", an empty
    // field or null.
    const bool per_hit = ok && r.hits > 0;
    if (s.format == output_format::table) {
        if (!ok) {
            std::printf("%-24s %-24s  failed: %s\n", p.name, p.guard, r.error.c_str());
            return;
        }
        // The column widths repeat those of the header line in main; change them together.
        std::printf("%-24s %-24s %10d %9.3f %8.3f %8.3f %10s %10s %8s\n", p.name, p.guard, r.hits,
                    r.wall_s, r.user_s, r.sys_s,
                    per_hit ? number("%.3g", r.vcsw_per_hit).c_str() : "-",
                    per_hit ? number("%.3g", r.ivcsw_per_hit).c_str() : "-",
                    r.x_floor > 0 ? number("%.2f", r.x_floor).c_str() : "-");
    } else if (s.format == output_format::csv) {
        if (!ok) {
            // The columns from hits to x_floor are left empty, so the error still lands under its
            // own heading.
            std::printf("%s,%s,%d,%d,%d,,,,,,,,%s\n", p.name, csv_field(p.guard).c_str(),
                        s.samples, s.threads, s.runs, csv_field(r.error).c_str());
            return;
        }
        // The comma at the end is the empty error field, which keeps good and failed rows at the
        // same number of columns.
        std::printf("%s,%s,%d,%d,%d,%d,%.6f,%.6f,%.6f,%s,%s,%s,\n", p.name,
                    csv_field(p.guard).c_str(), s.samples, s.threads, s.runs, r.hits, r.wall_s,
                    r.user_s, r.sys_s, per_hit ? number("%.6g", r.vcsw_per_hit).c_str() : "",
                    per_hit ? number("%.6g", r.ivcsw_per_hit).c_str() : "",
                    r.x_floor > 0 ? number("%.4f", r.x_floor).c_str() : "");
    } else {
        // Both outcomes share this opening, and each branch below closes the object itself.
        std::printf("    {\"program\": %s, \"guard\": %s, ", json_string(p.name).c_str(),
                    json_string(p.guard).c_str());
        if (!ok) {
            std::printf("\"error\": %s}%s\n", json_string(r.error).c_str(), last ? "" : ",");
            return;
        }
        std::printf("\"hits\": %d, \"wall_s\": %.6f, \"user_s\": %.6f, \"sys_s\": %.6f, "
                    "\"vcsw_per_hit\": %s, \"ivcsw_per_hit\": %s, \"x_floor\": %s}%s\n",
                    r.hits, r.wall_s, r.user_s, r.sys_s,
                    per_hit ? number("%.6g", r.vcsw_per_hit).c_str() : "null",
                    per_hit ? number("%.6g", r.ivcsw_per_hit).c_str() : "null",
                    r.x_floor > 0 ? number("%.4f", r.x_floor).c_str() : "null", last ? "" : ",");
    }
}

// Written output must reach its reader: a table lost to a full disk is not a success. Each row is
// flushed as it is written, so that a failure is seen, with its reason, when it happens.
int write_errno = 0;

// Flushes what is buffered and also reads the stream's error flag, which stays set after an
// earlier failed write even when this flush succeeds.
bool output_ok() {
    // Cleared first, so that a leftover value from some other call is not reported as the reason.
    errno = 0;
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) {
        return true;
    }
    // Saved at once, before a later call can change errno. It is still 0 when only the flag told
    // of the failure, and EIO then stands in.
    write_errno = errno != 0 ? errno : EIO;
    return false;
}

// Call it only after output_ok has returned false, which is what sets the reason printed here.
int write_failure() {
    std::fprintf(stderr, "vornek: cannot write the results: %s\n", std::strerror(write_errno));
    return 1;
}

}  // namespace

// Settles the arguments, recounts the hits once, then measures the programs in turn. The exit
// status is 0 when every run was exact and the output was written, 1 when either failed, and 2 for
// a refused command line.
int main(int argc, char** argv) {
    settings s;
    const int parsed = parse_arguments(argc, argv, &s);
    if (parsed == 0) {
        return output_ok() ? (finish_stdout("vornek", "the results") ? 0 : 1) : write_failure();
    }
    if (parsed > 0) {
        return parsed;
    }
    const std::string dir = own_directory();
    const int cores = usable_cores();
    const std::string cpu = cpu_model();
    // When stderr is a file or a pipe, no progress is written, so a log gets no escape sequences.
    const bool show_progress = isatty(2) != 0;

    // JSON prints nothing yet: its document is written in one piece after the last row.
    if (s.format == output_format::table) {
        std::printf("%d points, %d threads, %s; %d cores, %s\n", s.samples, s.threads,
                    s.runs == 1 ? "1 run each" : (std::to_string(s.runs) + " runs each, medians").c_str(),
                    cores, cpu.c_str());
        std::printf("%-24s %-24s %10s %9s %8s %8s %10s %10s %8s\n", "program", "guard", "hits",
                    "wall s", "user s", "sys s", "vcsw/hit", "ivcsw/hit", "x floor");
    } else if (s.format == output_format::csv) {
        std::puts("program,guard,points,threads,runs,hits,wall_s,user_s,sys_s,vcsw_per_hit,"
                  "ivcsw_per_hit,x_floor,error");
    }
    // Tested before the recount and the runs, so that unwritable output ends the command before
    // the long work.
    if (!output_ok()) {
        return write_failure();
    }

    if (show_progress) {
        // No newline, because the progress line measure writes next erases this one.
        std::fputs("recounting the hits on one thread per worker...", stderr);
        std::fflush(stderr);
    }
    // Finished, with its threads joined, before the first timed run, so the recount takes no CPU
    // from what is measured. The one table serves every row.
    const std::vector<int> worker_hits = recount_workers(s);

    std::vector<row> rows;
    // Stays 0 if the private tally fails; the other rows then still run, but without a multiple of
    // the floor.
    double floor_s = 0;
    bool all_exact = true;
    for (int i = 0; i < program_count; ++i) {
        const program_entry& p = programs[i];
        row r = measure(p, find_program(dir, p), s, worker_hits, show_progress);
        // Set before the division below, so the tally's own row shows 1.00. With a floor of 0.5 s,
        // a program that takes 2 s shows 4.00.
        if (r.error.empty() && std::strcmp(p.name, "baseline_tally") == 0) {
            floor_s = r.wall_s;
        }
        if (r.error.empty() && floor_s > 0) {
            r.x_floor = r.wall_s / floor_s;
        }
        // A failed row does not end the comparison: it is reported on stderr in every format, and
        // remembered for the exit status.
        if (!r.error.empty()) {
            all_exact = false;
            std::fprintf(stderr, "vornek: %s: %s\n", p.name, r.error.c_str());
        }
        // Table and CSV rows go out as soon as they are known, so x_floor has to be settled above
        // this point.
        if (s.format != output_format::json) {
            print_row(r, s, false);
            if (!output_ok()) {
                return write_failure();
            }
        }
        rows.push_back(r);
    }

    if (s.format == output_format::json) {
        std::printf("{\n  \"points\": %d,\n  \"threads\": %d,\n  \"runs\": %d,\n  \"cores\": %d,\n"
                    "  \"cpu\": %s,\n  \"programs\": [\n",
                    s.samples, s.threads, s.runs, cores, json_string(cpu).c_str());
        for (size_t i = 0; i < rows.size(); ++i) {
            print_row(rows[i], s, i + 1 == rows.size());
        }
        std::puts("  ]\n}");
    }
    if (!output_ok()) {
        return write_failure();
    }
    if (!finish_stdout("vornek", "the results")) {
        return 1;
    }
    // Results written in full still end in status 1 if any program failed, so a script need not
    // read the rows to know.
    return all_exact ? 0 : 1;
}
