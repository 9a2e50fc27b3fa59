// checked_run [--usage FILE] [--cap SECONDS] HITS PROGRAM [ARGS...]: runs PROGRAM, passes its
// output through, and fails unless its report shows exactly HITS hits. The sweep times every run
// through it, so that no figure comes from a run that counted wrong.
//
// --usage FILE appends one line per run to FILE: the outcome (ok, over_cap or failed), then the
// run's wall, user and system seconds and its voluntary and involuntary context switches, as
// wait4 reported them for PROGRAM alone. A failed run also leaves its error line there, behind
// a '#': a timing tool that runs checked_run may discard its standard error.
// --cap SECONDS stops PROGRAM with SIGKILL once it has run that long (at most a day), with all
// it started: the cap bounds the run whatever PROGRAM does with its output. Ending checked_run
// with SIGINT, SIGTERM or SIGHUP ends PROGRAM first.
//
// Exit status: 0 for a run with the right hits, 1 for a wrong or failed run or a failed write,
// 2 for bad arguments, 3 for a run stopped at the cap.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/args.hpp"
#include "core/escape.hpp"
#include "support/run_program.hpp"

namespace {

const char* const usage_text =
    "usage: checked_run [--usage FILE] [--cap SECONDS] HITS PROGRAM [ARGS...]\n";

// A count of hits as the programs print one: decimal digits without leading zeros, at most the
// largest int (every program takes its sample count as an int).
bool is_count(const char* text) {
    const size_t length = std::strlen(text);
    // Leading zeros are refused: the count is compared with the report's digits.
    if (length == 0 || length > 10 || (length > 1 && text[0] == '0')) {
        return false;
    }
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
    }
    return std::strtoll(text, nullptr, 10) <= 2147483647;
}

// The value of the report's "hits:" line, or "" when there is none. The count is right-aligned
// in a field of 8.
std::string reported_hits(const std::string& out) {
    size_t at = out.compare(0, 5, "hits:") == 0 ? 0 : out.find("\nhits:");
    if (at == std::string::npos) {
        return "";
    }
    at += at == 0 ? 0 : 1;
    const size_t end = out.find('\n', at);
    std::string value = out.substr(at + 5, end == std::string::npos ? end : end - at - 5);
    value.erase(0, value.find_first_not_of(' '));
    return value;
}

bool write_all(FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    return std::fflush(stream) == 0 && std::ferror(stream) == 0;
}

bool append_usage(const char* path, const std::string& line) {
    FILE* file = std::fopen(path, "a");
    if (file == nullptr) {
        std::fprintf(stderr, "checked_run: cannot open %s: %s\n", path, std::strerror(errno));
        return false;
    }
    const bool written = write_all(file, line);
    const int write_errno = errno;
    if (std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "checked_run: cannot write %s: %s\n", path,
                     std::strerror(written ? errno : write_errno));
        return false;
    }
    return true;
}

}  // namespace

namespace {

struct checked_options {
    const char* usage_path = nullptr;
    double cap_s = 0;
    int next = 1;  // the first argument after the options: HITS
};

// The options before HITS; 0, or the exit status of a refusal, which it has printed.
int read_options(int argc, char** argv, checked_options* o) {
    while (o->next < argc && std::strncmp(argv[o->next], "--", 2) == 0) {
        const std::string option = argv[o->next];
        if (option == "--") {
            ++o->next;
            break;
        }
        if ((option != "--usage" && option != "--cap") || o->next + 1 >= argc) {
            std::fputs(usage_text, stderr);
            return 2;
        }
        const char* value = argv[o->next + 1];
        if (option == "--usage") {
            o->usage_path = value;
        } else {
            char* end = nullptr;
            errno = 0;
            o->cap_s = std::strtod(value, &end);
            // A day at most: the runner waits in whole milliseconds held in an int.
            if (end == value || *end != '\0' || errno != 0 || !(o->cap_s > 0 && o->cap_s <= 86400)) {
                std::fprintf(stderr,
                             "checked_run: --cap needs seconds above 0 and at most 86400, got "
                             "%s\n",
                             quote_arg(value).text);
                return 2;
            }
        }
        o->next += 2;
    }
    if (argc - o->next < 2) {
        std::fputs(usage_text, stderr);
        return 2;
    }
    if (!is_count(argv[o->next])) {
        std::fprintf(stderr,
                     "checked_run: HITS must be a count of hits from 0 to 2147483647, got %s\n",
                     quote_arg(argv[o->next]).text);
        return 2;
    }
    return 0;
}

struct verdict {
    std::string problem;  // one line, empty when the run was right
    int status = 0;
    const char* outcome = "ok";
};

// The program as a message names it: whole, as one line of printable text. A path is no argument
// typed by hand, and cut it no longer says which program it was.
std::string program_name(const char* program) {
    return "'" + printable(program) + "'";
}

// Whether the run printed the expected hits, and if not, one line that says why.
verdict judge(const run_result& r, const char* program, const char* expected, double cap_s) {
    const std::string value = reported_hits(r.out);
    const std::string name = program_name(program);
    verdict v;
    if (r.timed_out) {
        char cap[64];
        std::snprintf(cap, sizeof cap, "%g", cap_s);
        v.problem = "checked_run: " + name + " ran past the cap of " + cap + " s and was stopped\n";
        v.status = 3;
        v.outcome = "over_cap";
    } else if (!r.started || r.status != 0 || value != expected) {
        if (!r.started) {
            v.problem = "checked_run: " + one_line(r.err);
        } else if (r.signal != 0) {
            v.problem = "checked_run: " + name + " was ended by signal " +
                        std::to_string(r.signal) + ", expected " + expected + " hits\n";
        } else {
            v.problem = "checked_run: " + name + " printed hits " + quote_arg(value.c_str()).text +
                        " (status " + std::to_string(r.status) + "), expected " + expected + "\n";
        }
        v.status = 1;
        v.outcome = "failed";
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    checked_options o;
    if (const int refused = read_options(argc, argv, &o); refused != 0) {
        return refused;
    }
    const char* expected = argv[o.next];
    const char* program = argv[o.next + 1];
    end_children_on_signals();

    run_options options;
    options.time_limit_s = o.cap_s;
    const std::vector<std::string> args(argv + o.next + 2, argv + argc);
    const run_result r = run_program(program, args, options);
    if (!write_all(stdout, r.out)) {
        std::fprintf(stderr, "checked_run: cannot write standard output: %s\n",
                     std::strerror(errno));
        return 1;
    }
    // The runner's own message when PROGRAM did not start is reported below, as checked_run's.
    if (r.started && !write_all(stderr, r.err)) {
        return 1;
    }
    // Output beyond what the runner keeps lost its middle: said, not hidden.
    if (r.out_cut > 0 || r.err_cut > 0) {
        std::fprintf(stderr,
                     "checked_run: %s printed more than it keeps; %zu bytes of its output and "
                     "%zu of its errors were dropped from the middle\n",
                     program_name(program).c_str(), r.out_cut, r.err_cut);
    }
    // One line, always: it is also a record of the usage file, which is read line by line.
    const verdict v = judge(r, program, expected, o.cap_s);
    if (v.status != 0 && !write_all(stderr, v.problem)) {
        return 1;
    }
    if (o.usage_path != nullptr) {
        char line[256];
        std::snprintf(line, sizeof line, "%s %.6f %.6f %.6f %ld %ld\n", v.outcome, r.wall_s,
                      r.user_s, r.sys_s, r.voluntary_switches, r.involuntary_switches);
        std::string text = line;
        if (v.status != 0) {
            text += "# " + v.problem;
        }
        if (!append_usage(o.usage_path, text)) {
            return 1;
        }
    }
    return v.status;
}
