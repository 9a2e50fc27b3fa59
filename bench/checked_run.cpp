// checked_run HITS PROGRAM [ARGS...]: runs PROGRAM, passes its output through, and fails unless
// its report shows exactly HITS hits. The sweep times every run through it, so that no figure
// comes from a run that counted wrong.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/run_program.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: checked_run HITS PROGRAM [ARGS...]\n");
        return 2;
    }
    const std::vector<std::string> args(argv + 3, argv + argc);
    const run_result r = run_program(argv[2], args);
    std::fputs(r.out.c_str(), stdout);
    std::fputs(r.err.c_str(), stderr);
    const size_t at = r.out.find("\nhits:");
    const size_t end = r.out.find('\n', at + 1);
    std::string line = at == std::string::npos ? "" : r.out.substr(at + 1, end - at - 1);
    // The count is right-aligned in a field of 8.
    std::string value = line.size() > 5 ? line.substr(5) : "";
    value.erase(0, value.find_first_not_of(' '));
    if (r.status != 0 || value != argv[1]) {
        std::fprintf(stderr, "checked_run: %s printed hits '%s' (status %d), expected %s\n",
                     argv[2], value.c_str(), r.status, argv[1]);
        return 1;
    }
    return 0;
}
