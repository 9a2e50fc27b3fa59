// The rows vornek runs, where it finds their programs, the machine they run on, and the
// independent recount that every run must match.
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/escape.hpp"
#include "support/calibrate.hpp"
#include "support/recount.hpp"
#include "vornek/run/run.hpp"

extern char** environ;

// The rows as the build declares them beside the programs (cmake/programs.cmake): the floors
// first, so that every guard's row can be read against them as it appears, then the suite's
// programs and the alternatives.
namespace {
namespace listed {
constexpr unsigned none = 0;
constexpr unsigned glibc = reach_glibc;
constexpr unsigned openmp = reach_openmp;
constexpr bool same(const char* a, const char* b) {
    return *a == *b && (*a == '\0' || same(a + 1, b + 1));
}
}  // namespace listed
}  // namespace

// The loader's settings reach a guard only through a library's function: a guard made of the
// program's own atomics has none they could replace.
const std::vector<program_entry> all_rows = {
#define VORNEK_ROW(row, program, family, guard, group, first_worker, installed, setting,      \
                   owner_changes, waits, futile_wakeups, reached_by, crowd)                   \
    {row, program, guard, row_group::group, first_worker, !listed::same(installed, "bin"),   \
     setting[0] != '\0' ? setting : nullptr, owner_changes != 0, waits != 0,                  \
     futile_wakeups != 0, listed::reached_by | (listed::reached_by != 0 ? reach_all : 0)},
#include "vornek_rows.inc"
#undef VORNEK_ROW
};

namespace {

std::string own_directory() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return ".";
    }
    path[n] = '\0';
    std::string dir(path);
    return dir.substr(0, dir.rfind('/'));
}

// A program is a regular file that may be run: a directory of the same name is not one.
bool runnable(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return CPU_COUNT(&set);
    }
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

namespace {

// Beside vornek in the build tree; in the installed layout the programs share its bin/ and the
// rest live in ../libexec/vornek. A twin (a suffix to the name) always lives with the rest.
std::string find_binary(const program_entry& p, const char* twin_suffix) {
    static const std::string dir = own_directory();
    const std::string name = std::string(p.binary) + twin_suffix;
    const bool traced = std::strstr(twin_suffix, "_traced") != nullptr;
    const char* own_dir = traced && p.traced_dir != nullptr ? p.traced_dir : p.dir;
    std::vector<std::string> candidates = {(own_dir != nullptr ? own_dir : dir) + "/" + name};
    if (p.dir == nullptr && (p.in_libexec || *twin_suffix != '\0')) {
        candidates.push_back(dir + "/../libexec/vornek/" + name);
    }
    for (const std::string& c : candidates) {
        if (runnable(c)) {
            return c;
        }
    }
    return "";
}

}  // namespace

std::string find_program(const program_entry& p, bool traced) {
    return find_binary(p, traced ? "_traced" : "");
}

std::string find_path_twin(const program_entry& p) {
    return p.timed_entry ? find_binary(p, "_path") : "";
}

std::string find_count_twin(const program_entry& p) {
    return p.timed_entry ? find_binary(p, "_count") : "";
}

std::string find_traced_path_twin(const program_entry& p) {
    return p.timed_entry ? find_binary(p, "_path_traced") : "";
}

// Settings that would change the OpenMP team, so that its hits would no longer be those of the
// thread count asked for: taken out of the programs' environment.
const char* const team_settings[] = {"OMP_NUM_THREADS", "OMP_THREAD_LIMIT", "OMP_DYNAMIC",
                                     "OMP_MAX_ACTIVE_LEVELS"};

context read_context() {
    context c;
    c.cpus = usable_cpus();
    c.cpu = cpu_model();
    // The thread count overrides OMP_NUM_THREADS anyway.
    for (const char* name : team_settings) {
        const char* value = std::getenv(name);
        if (value != nullptr) {
            c.removed.push_back(std::string(name) + "=" + printable(value));
        }
    }
    // Settings passed on that reach a guard: the OpenMP runtime's (how the team waits, where it
    // runs), the C library's tunables (a mutex's spinning, lock elision), and the loader's,
    // which can replace any function; the allocator's are named too, though no guard uses it.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        unsigned reach = 0;
        if ((name.rfind("OMP_", 0) == 0 || name.rfind("GOMP_", 0) == 0) &&
            std::find(std::begin(team_settings), std::end(team_settings), name) ==
                std::end(team_settings)) {
            reach = reach_openmp;
        } else if (name == "GLIBC_TUNABLES") {
            reach = reach_glibc;
        } else if (name == "LD_PRELOAD" || name == "LD_LIBRARY_PATH") {
            reach = reach_all;
        } else if (name.rfind("MALLOC_", 0) != 0) {
            continue;
        }
        c.inherited.push_back(printable(entry));
        c.reaches |= reach;
    }
    return c;
}

// The OpenMP numbering sums workers 0 to t-1, the POSIX-threads numbering 1 to t. The recount is
// spread over the CPUs; each worker's count is still the plain single-threaded loop. Where no
// helper thread can be had, this thread counts the rest.
std::vector<int> recount_workers(const settings& s) {
    const int quota = s.samples / s.threads;
    std::vector<int> hits(static_cast<size_t>(s.threads) + 1, 0);
    const int helpers = std::max(1, std::min(usable_cpus(), s.threads + 1));
    std::vector<char> done(hits.size(), 0);
    std::vector<std::thread> pool;
    for (int h = 0; h < helpers; ++h) {
        try {
            pool.emplace_back([&hits, &done, h, helpers, quota, &s] {
                for (int w = h; w <= s.threads; w += helpers) {
                    hits[static_cast<size_t>(w)] = reference_worker_hits(w, quota);
                    done[static_cast<size_t>(w)] = 1;
                }
            });
        } catch (const std::system_error&) {
            break;
        }
    }
    for (std::thread& t : pool) {
        t.join();
    }
    for (size_t w = 0; w < hits.size(); ++w) {
        if (done[w] == 0) {
            hits[w] = reference_worker_hits(static_cast<int>(w), quota);
        }
    }
    return hits;
}
