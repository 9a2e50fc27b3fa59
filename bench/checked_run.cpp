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

int main(int argc, char** argv) {
    const char* usage_path = nullptr;
    double cap_s = 0;
    int next = 1;
    while (next < argc && std::strncmp(argv[next], "--", 2) == 0) {
        const std::string option = argv[next];
        if (option == "--") {
            ++next;
            break;
        }
        if ((option != "--usage" && option != "--cap") || next + 1 >= argc) {
            std::fputs(usage_text, stderr);
            return 2;
        }
        const char* value = argv[next + 1];
        if (option == "--usage") {
            usage_path = value;
        } else {
            char* end = nullptr;
            errno = 0;
            cap_s = std::strtod(value, &end);
            // A day at most: the runner waits in whole milliseconds held in an int.
            if (end == value || *end != '\0' || errno != 0 || !(cap_s > 0 && cap_s <= 86400)) {
                std::fprintf(stderr,
                             "checked_run: --cap needs seconds above 0 and at most 86400, got "
                             "%s\n",
                             quote_arg(value).text);
                return 2;
            }
        }
        next += 2;
    }
    if (argc - next < 2) {
        std::fputs(usage_text, stderr);
        return 2;
    }
    const char* expected = argv[next];
    const char* program = argv[next + 1];
    if (!is_count(expected)) {
        std::fprintf(stderr,
                     "checked_run: HITS must be a count of hits from 0 to 2147483647, got %s\n",
                     quote_arg(expected).text);
        return 2;
    }
    end_children_on_signals();

    run_options options;
    options.time_limit_s = cap_s;
    const std::vector<std::string> args(argv + next + 2, argv + argc);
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
                     quote_arg(program).text, r.out_cut, r.err_cut);
    }

    const std::string value = reported_hits(r.out);
    // One line, always: it is also a record of the usage file, which is read line by line.
    const std::string name = quote_arg(program).text;
    std::string problem;
    int status = 0;
    const char* outcome = "ok";
    if (r.timed_out) {
        char cap[64];
        std::snprintf(cap, sizeof cap, "%g", cap_s);
        problem = "checked_run: " + name + " ran past the cap of " + cap + " s and was stopped\n";
        status = 3;
        outcome = "over_cap";
    } else if (!r.started || r.status != 0 || value != expected) {
        if (!r.started) {
            problem = "checked_run: " + one_line(r.err);
        } else if (r.signal != 0) {
            problem = "checked_run: " + name + " was ended by signal " +
                      std::to_string(r.signal) + ", expected " + expected + " hits\n";
        } else {
            problem = "checked_run: " + name + " printed hits " + quote_arg(value.c_str()).text +
                      " (status " + std::to_string(r.status) + "), expected " + expected + "\n";
        }
        status = 1;
        outcome = "failed";
    }
    if (status != 0 && !write_all(stderr, problem)) {
        return 1;
    }
    if (usage_path != nullptr) {
        char line[256];
        std::snprintf(line, sizeof line, "%s %.6f %.6f %.6f %ld %ld\n", outcome, r.wall_s,
                      r.user_s, r.sys_s, r.voluntary_switches, r.involuntary_switches);
        std::string text = line;
        if (status != 0) {
            text += "# " + problem;
        }
        if (!append_usage(usage_path, text)) {
            return 1;
        }
    }
    return status;
}
