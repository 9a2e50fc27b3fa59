// Building a user's guard: the compiler is run directly, never through a shell, with the flags
// the suite's own programs are built with, on the file and the driver sources that the source
// tree and the installed package both carry. The builds go into a cache entry named by a hash of
// everything that goes into them: the file, the driver sources, the compiler (its words and what
// it says its version is) and the flags.
#include "vornek/own/own.hpp"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "core/escape.hpp"
#include "support/run_program.hpp"

#ifndef VORNEK_SOURCE_DIR
#define VORNEK_SOURCE_DIR ""
#endif

namespace {

const char* const suite_flags[] = {
#include "vornek_guard_flags.inc"
};

// A compile may take this long before it is stopped.
constexpr double compile_limit_s = 300;
// The compiler's lines shown when it refuses the file.
constexpr int compiler_lines_shown = 12;

bool is_file(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool read_whole(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    return !in.bad();
}

std::string self_directory() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return ".";
    }
    path[n] = '\0';
    const std::string file(path);
    return file.substr(0, file.rfind('/'));
}

// The driver's sources: beside an installed bin/ in share/vornek/source, else the source tree
// this vornek was built from.
std::string driver_sources() {
    const std::string dir = self_directory();
    for (const std::string& root :
         {dir.substr(0, dir.rfind('/')) + "/share/vornek/source", std::string(VORNEK_SOURCE_DIR)}) {
        if (!root.empty() && is_file(root + "/pthreads/thread_driver.cpp")) {
            return root;
        }
    }
    return "";
}

// The files a build reads besides the guard's: the driver and every shared header.
std::vector<std::string> driver_files(const std::string& root) {
    std::vector<std::string> files = {"pthreads/thread_driver.cpp", "pthreads/thread_driver.hpp",
                                      "pthreads/thread_driver_worker.hpp"};
    if (DIR* d = opendir((root + "/core").c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".hpp") == 0) {
                files.push_back("core/" + name);
            }
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Two 64-bit FNV-1a hashes from different starts, each field ended by its length.
struct key_hash {
    std::uint64_t a = 14695981039346656037ULL;
    std::uint64_t b = 1099511628211ULL * 31;
    void add(const std::string& text) {
        const std::string field = text + '\0' + std::to_string(text.size()) + '\0';
        for (const char c : field) {
            a = (a ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
            b = (b ^ static_cast<unsigned char>(c)) * 1099511628211ULL + 0x9e3779b97f4a7c15ULL;
        }
    }
    std::string hex() const {
        char text[33];
        std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(a),
                      static_cast<unsigned long long>(b));
        return text;
    }
};

// The compiler's words: $CXX, a file's path or else words split at blanks (a launcher and its
// compiler), or c++; the first found on PATH where it has no
// slash.
std::vector<std::string> compiler_words(std::string* error) {
    const char* cxx = std::getenv("CXX");
    std::vector<std::string> words;
    if (cxx != nullptr && is_file(cxx)) {
        words.push_back(cxx);
    }
    std::istringstream in(words.empty() && cxx != nullptr ? cxx : "");
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    if (words.empty()) {
        words.push_back("c++");
    }
    if (words[0].find('/') == std::string::npos) {
        const char* path = std::getenv("PATH");
        std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
        std::string found;
        for (std::string d; found.empty() && std::getline(dirs, d, ':');) {
            const std::string candidate = (d.empty() ? "." : d) + "/" + words[0];
            if (is_file(candidate) && access(candidate.c_str(), X_OK) == 0) {
                found = candidate;
            }
        }
        if (found.empty()) {
            *error = "cannot find the compiler " + quote_text(words[0]) +
                     " on PATH (set CXX to a C++ compiler)";
            return {};
        }
        words[0] = found;
    }
    return words;
}

// The first lines the compiler printed, as printable lines.
std::string first_lines(const std::string& text, int count) {
    std::string shown;
    std::istringstream in(text);
    int n = 0;
    for (std::string line; n < count && std::getline(in, line); ++n) {
        shown += printable(line) + "\n";
    }
    return shown;
}

// One run of the compiler: "" or what went wrong, and all it said.
std::string run_compiler(const std::vector<std::string>& words, std::vector<std::string> args,
                         std::string* said) {
    args.insert(args.begin(), words.begin() + 1, words.end());
    run_options o;
    o.time_limit_s = compile_limit_s;
    // Its messages in plain ASCII, quotes included, which vornek shows as they are.
    o.env = {"LC_ALL=C"};
    const run_result r = run_program(words[0], args, o);
    *said = r.err + r.out;
    if (!r.started) {
        return printable(r.err);
    }
    if (r.timed_out) {
        return printable(words[0]) + " ran past " + std::to_string(static_cast<int>(compile_limit_s)) +
               " s and was stopped";
    }
    if (r.signal != 0) {
        return printable(words[0]) + " was killed by signal " + std::to_string(r.signal);
    }
    if (r.status != 0) {
        return printable(words[0]) + " exited with status " + std::to_string(r.status);
    }
    return "";
}

// The builds, each run on a thread of its own: the compiler runs them side by side.
struct build_step {
    std::vector<std::string> args;
    std::string error;
    std::string said;
};

void run_steps(const std::vector<std::string>& words, std::vector<build_step>* steps) {
    std::vector<std::thread> threads;
    for (build_step& step : *steps) {
        try {
            threads.emplace_back([&words, &step] { step.error = run_compiler(words, step.args, &step.said); });
        } catch (const std::system_error&) {
            step.error = run_compiler(words, step.args, &step.said);
        }
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

bool make_private_dir(const std::string& dir, std::string* error) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot make " + printable(dir) + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void remove_tree(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                unlink((dir + "/" + name).c_str());
            }
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

// A build a vornek that was killed while compiling left behind, a day old: no build takes that
// long, so none is still under way.
void remove_stale_builds(const std::string& cache) {
    std::vector<std::string> stale;
    if (DIR* d = opendir(cache.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            struct stat st {};
            if (name.rfind("build-", 0) == 0 && lstat((cache + "/" + name).c_str(), &st) == 0 &&
                S_ISDIR(st.st_mode) && st.st_mtime < time(nullptr) - 86400) {
                stale.push_back(cache + "/" + name);
            }
        }
        closedir(d);
    }
    for (const std::string& dir : stale) {
        remove_tree(dir);
    }
}

// The sources' flags for a build: the suite's flags, the driver's include root and the defines.
std::vector<std::string> compile_args(const std::string& root, std::vector<std::string> defines) {
    std::vector<std::string> args(std::begin(suite_flags), std::end(suite_flags));
    args.push_back("-I" + root);
    for (std::string& d : defines) {
        args.push_back("-D" + d);
    }
    return args;
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The thread-sanitizer build into `dir`: its path, or "" with why it cannot be had in `note`.
// A compiler that builds the file but not with the sanitizer lacks the sanitizer's runtime.
std::string build_race_twin(const std::vector<std::string>& words, const std::string& root,
                            const std::string& file, const std::string& dir,
                            const std::string& program, std::string* note) {
    const std::string twin = dir + "/" + program + "_tsan";
    const std::string note_file = twin + ".note";
    if (is_file(twin)) {
        return twin;
    }
    if (read_whole(note_file, note) && !note->empty()) {
        return "";
    }
    const std::vector<std::string> tsan = {"-fsanitize=thread", "-g"};
    std::vector<build_step> steps(1);
    steps[0].args = plus(compile_args(root, {}), tsan);
    steps[0].args = plus(steps[0].args, {"-c", root + "/pthreads/thread_driver.cpp", "-o", twin + ".driver.o"});
    run_steps(words, &steps);
    if (steps[0].error.empty()) {
        steps[0].args = plus(compile_args(root, {"VORNEK_PROGRAM=\"" + program + "\""}), tsan);
        steps[0].args = plus(steps[0].args, {file, twin + ".driver.o", "-o", twin + ".new", "-pthread"});
        run_steps(words, &steps);
    }
    unlink((twin + ".driver.o").c_str());
    if (steps[0].error.empty() && rename((twin + ".new").c_str(), twin.c_str()) == 0) {
        return twin;
    }
    unlink((twin + ".new").c_str());
    const std::string said = first_lines(steps[0].said, 1);
    *note = printable(words[0]) + " cannot build with the thread sanitizer" +
            (said.empty() ? "" : ": " + said.substr(0, said.size() - 1));
    std::ofstream(note_file) << *note;
    return "";
}

// The cache entry's name: a hash of everything a build depends on, the file, the driver's
// sources, the compiler and its version, the flags and the program's name. "" or what failed.
std::string cache_key(const std::string& source, const std::string& root,
                      const std::vector<std::string>& words, const std::string& version,
                      const std::string& program, std::string* hex) {
    key_hash key;
    key.add(source);
    for (const std::string& f : driver_files(root)) {
        std::string text;
        if (!read_whole(root + "/" + f, &text)) {
            return "cannot read the driver's source " + printable(root + "/" + f);
        }
        key.add(f);
        key.add(text);
    }
    for (const std::string& w : words) {
        key.add(w);
    }
    key.add(version);
    for (const char* f : suite_flags) {
        key.add(f);
    }
    key.add(program);
    *hex = key.hex();
    return "";
}

// The three builds of the guard into a new directory in the cache, published whole as `dir` by
// a rename: "" or what failed, and where the compiler refused, the first lines it printed.
std::string build_entry(const std::vector<std::string>& words, const std::string& root,
                        const std::string& file_path, const std::string& cache,
                        const std::string& program, const std::string& dir,
                        std::string* compiler_said) {
    const std::string built = dir + "/" + program;
    remove_stale_builds(cache);
    std::string tmp = cache + "/build-XXXXXX";
    if (mkdtemp(tmp.data()) == nullptr) {
        return "cannot make a directory in the cache " + printable(cache) + ": " + std::strerror(errno);
    }
    // The driver once plain and once traced, then the guard's three builds on them.
    std::vector<build_step> drivers(2);
    drivers[0].args = plus(compile_args(root, {}), {"-c", root + "/pthreads/thread_driver.cpp", "-o", tmp + "/driver.o"});
    drivers[1].args = plus(compile_args(root, {"VORNEK_TRACE"}),
                           {"-c", root + "/pthreads/thread_driver.cpp", "-o", tmp + "/driver_traced.o"});
    run_steps(words, &drivers);
    for (const build_step& d : drivers) {
        if (!d.error.empty()) {
            remove_tree(tmp);
            *compiler_said = first_lines(d.said, compiler_lines_shown);
            return "the driver's sources do not compile: " + d.error;
        }
    }
    const std::string name = "VORNEK_PROGRAM=\"" + program + "\"";
    std::vector<build_step> builds(4);
    builds[0].args = plus(compile_args(root, {name}), {file_path, tmp + "/driver.o", "-o", tmp + "/" + program, "-pthread"});
    builds[1].args = plus(compile_args(root, {name, "VORNEK_TRACE"}),
                          {file_path, tmp + "/driver_traced.o", "-o", tmp + "/" + program + "_traced", "-pthread"});
    builds[2].args = plus(compile_args(root, {"VORNEK_PROGRAM=\"" + program + "_path\"", "VORNEK_PATH"}),
                          {file_path, tmp + "/driver.o", "-o", tmp + "/" + program + "_path", "-pthread"});
    builds[3].args = plus(compile_args(root, {"VORNEK_PROGRAM=\"" + program + "_path_traced\"",
                                              "VORNEK_PATH", "VORNEK_TRACE"}),
                          {file_path, tmp + "/driver_traced.o", "-o",
                           tmp + "/" + program + "_path_traced", "-pthread"});
    run_steps(words, &builds);
    unlink((tmp + "/driver.o").c_str());
    unlink((tmp + "/driver_traced.o").c_str());
    for (const build_step& b : builds) {
        if (!b.error.empty()) {
            remove_tree(tmp);
            *compiler_said = first_lines(b.said, compiler_lines_shown);
            // The worker routine is the driver's, around the file's guard.
            const bool no_worker = b.said.find("compute_pi") != std::string::npos;
            return "does not compile: " + b.error +
                   (no_worker ? " (a guard file includes pthreads/thread_driver_worker.hpp last)" : "");
        }
    }
    // Whole or not at all: a vornek that built the same entry meanwhile keeps its own.
    if (rename(tmp.c_str(), dir.c_str()) != 0) {
        const int err = errno;
        remove_tree(tmp);
        if (!is_file(built)) {
            return "cannot keep the builds in " + printable(dir) + ": " + std::strerror(err);
        }
    }
    return "";
}

}  // namespace

std::string guard_cache_dir(std::string* error) {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    std::string base;
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') {
            *error = "no cache for the builds: neither XDG_CACHE_HOME nor HOME is an absolute path";
            return "";
        }
        base = std::string(home) + "/.cache";
    }
    if (!make_private_dir(base, error)) {
        return "";
    }
    const std::string dir = base + "/vornek";
    if (!make_private_dir(dir, error)) {
        return "";
    }
    // Another user's directory, or a link to one, is not where vornek runs programs from.
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
        *error = "the cache " + printable(dir) + " is not a directory of this user's";
        return "";
    }
    if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
        *error = "cannot make the cache " + printable(dir) + " private: " + std::strerror(errno);
        return "";
    }
    return dir;
}

std::string build_guard(const std::string& file, const std::string& program, bool race_twin,
                        guard_build* out, std::string* compiler_said) {
    std::string source;
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
        return "cannot read " + quote_text(file) + ": " + std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode) || !read_whole(file, &source)) {
        return "cannot read " + quote_text(file) + ": not a readable file";
    }
    const std::string root = driver_sources();
    if (root.empty()) {
        return "cannot find the driver's sources (share/vornek/source beside vornek's bin/)";
    }
    std::string error;
    const std::vector<std::string> words = compiler_words(&error);
    if (words.empty()) {
        return error;
    }
    std::string version;
    error = run_compiler(words, {"--version"}, &version);
    if (!error.empty()) {
        return "cannot ask the compiler its version: " + error;
    }
    const std::string cache = guard_cache_dir(&error);
    if (cache.empty()) {
        return error;
    }
    std::string hex;
    error = cache_key(source, root, words, version, program, &hex);
    if (!error.empty()) {
        return error;
    }
    char absolute[PATH_MAX];
    const std::string file_path = realpath(file.c_str(), absolute) != nullptr ? absolute : file;

    out->dir = cache + "/" + hex;
    out->program = program;
    const std::string built = out->dir + "/" + program;
    if (!(is_file(built) && is_file(built + "_traced") && is_file(built + "_path") &&
          is_file(built + "_path_traced"))) {
        error = build_entry(words, root, file_path, cache, program, out->dir, compiler_said);
        if (!error.empty()) {
            return error;
        }
        out->compiled = true;
    }
    if (race_twin) {
        out->race_twin = build_race_twin(words, root, file_path, out->dir, program, &out->no_race_twin);
    }
    return "";
}
