// Building a user's guard: the compiler is run directly, never through a shell, with the flags
// the suite's own programs are built with, on the file and the driver sources that the source
// tree and the installed package both carry. The file is read once; its copy, and the driver's
// sources, are preprocessed in a build directory of this vornek's own, and only that text is
// compiled. The builds go into a cache entry named by a hash of everything that goes into them:
// that text (so every header the file includes), the compiler (its words and what it says its
// version is) and the flags. An entry is put in place whole, by a rename, with the digest of
// each build beside it, and each is checked against its digest before it is used.
#include "vornek/own/own.hpp"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

// The compiler's words: $CXX (or $CC for C), a file's path or else words split at blanks (a
// launcher and its compiler), or c++ (cc); the first found on PATH where it has no slash.
std::vector<std::string> compiler_words(const char* variable, const char* fallback,
                                        const char* kind, std::string* error) {
    const char* cxx = std::getenv(variable);
    std::vector<std::string> words;
    if (cxx != nullptr && is_file(cxx)) {
        words.push_back(cxx);
    }
    std::istringstream in(words.empty() && cxx != nullptr ? cxx : "");
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    if (words.empty()) {
        words.push_back(fallback);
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
            *error = "cannot find the compiler " + quote_text(words[0]) + " on PATH (set " +
                     variable + " to a " + kind + " compiler)";
            return {};
        }
        words[0] = found;
    }
    return words;
}

std::string first_line_of(const std::string& text) {
    return text.substr(0, text.find('\n'));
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
                         std::string* said, bool* refused = nullptr) {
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
        if (refused != nullptr) {
            *refused = true;
        }
        return printable(words[0]) + " exited with status " + std::to_string(r.status);
    }
    return "";
}

// The builds, each run on a thread of its own: the compiler runs them side by side.
struct build_step {
    const std::vector<std::string>* words;  // the compiler's
    std::vector<std::string> args;
    std::string error;
    std::string said;
    bool refused = false;  // the compiler ran and refused its input
    bool driver = false;   // of the driver's sources
};

build_step step(const std::vector<std::string>& words, std::vector<std::string> args, bool driver = false) {
    build_step s;
    s.words = &words;
    s.args = std::move(args);
    s.driver = driver;
    return s;
}

void run_steps(std::vector<build_step>* steps) {
    std::vector<std::thread> threads;
    const auto run = [](build_step* step) {
        step->error = run_compiler(*step->words, step->args, &step->said, &step->refused);
    };
    for (build_step& step : *steps) {
        try {
            threads.emplace_back(run, &step);
        } catch (const std::system_error&) {
            run(&step);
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

// Removes `dir`, its files and the directories in it down to `depth` below.
void remove_tree(const std::string& dir, int depth = 2) {
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            const std::string path = dir + "/" + name;
            if (name != "." && name != ".." && unlink(path.c_str()) != 0 && errno == EISDIR && depth > 0) {
                remove_tree(path, depth - 1);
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

bool write_whole(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    return !out.fail();
}

std::string hash_of(const std::string& text) {
    key_hash h;
    h.add(text);
    return h.hex();
}

// The flags a guard's file asks for, on lines of their own: "// vornek-flags: -Idir -DNAME -lname".
// Each is a word that names its value joined (-Idir, not -I dir; a relative directory is the
// file's own directory's), of the kinds that say where
// headers and libraries are, what is defined, which language standard, warning, optimisation
// or machine: none that names an output, a plug-in or what the assembler or linker is told.
bool flag_allowed(const std::string& f) {
    static const char* const allowed[] = {"-I", "-D", "-U", "-std=", "-O", "-W", "-f", "-m", "-l", "-L",
                                          "-isystem"};
    static const char* const refused[] = {"-Wl,", "-Wa,", "-Wp,", "-fplugin", "-fdump", "-fprofile",
                                          "-fsave"};
    const auto starts = [&f](const char* p) { return f.rfind(p, 0) == 0; };
    if (std::any_of(std::begin(refused), std::end(refused), starts)) {
        return false;
    }
    for (const char* k : allowed) {
        if (starts(k) && (f.size() > std::strlen(k) || std::strcmp(k, "-O") == 0)) {
            return true;
        }
    }
    return f == "-pthread";
}

// Reads the file's "// vornek-flags:" lines: "" or why a flag is refused.
std::string guard_flags(const std::string& text, const std::string& dir, std::vector<std::string>* compile,
                        std::vector<std::string>* link) {
    std::istringstream lines(text);
    const std::string mark = "// vornek-flags:";
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos || line.compare(at, mark.size(), mark) != 0) {
            continue;
        }
        std::istringstream words(line.substr(at + mark.size()));
        for (std::string w; words >> w;) {
            if (!flag_allowed(w)) {
                return "the flag " + quote_text(w) + " on its vornek-flags line is not one vornek passes "
                       "on (-I, -D, -U, -std=, -O, -W, -f, -m, -l, -L, -isystem, each joined to its value)";
            }
            // A directory it names is found from the file's own, as its includes are.
            for (const char* named : {"-I", "-L", "-isystem"}) {
                const size_t n = std::strlen(named);
                if (w.rfind(named, 0) == 0 && w[n] != '/') {
                    w = named + dir + "/" + w.substr(n);
                    break;
                }
            }
            (w.rfind("-l", 0) == 0 || w.rfind("-L", 0) == 0 ? link : compile)->push_back(w);
        }
    }
    return "";
}

// Text as a C string literal's contents, for a #line directive.
std::string c_literal(const std::string& text) {
    std::string out;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A guard file as it is built: its bytes, read once, and what they ask for.
struct guard_file {
    bool c = false;     // written in C
    std::string text;   // the bytes read, the only ones ever compiled
    std::string path;   // its absolute path: where its messages and the sanitizer's lines point
    std::vector<std::string> flags, link_flags;
};

// A C guard's four functions, called from the driver's C++ under names of their own.
const char* const c_exports =
    "\n#line 1 \"(vornek: the calls into a C guard)\"\n"
    "int vornek_c_setup(void) { return critical_setup(); }\n"
    "int vornek_c_teardown(void) { return critical_teardown(); }\n"
    "void vornek_c_enter(int worker) { critical_enter(worker); }\n"
    "void vornek_c_leave(int worker) { critical_leave(worker); }\n";

const char* const c_glue =
    "#include \"pthreads/thread_driver.hpp\"\n"
    "extern \"C\" {\n"
    "int vornek_c_setup(void);\nint vornek_c_teardown(void);\n"
    "void vornek_c_enter(int worker);\nvoid vornek_c_leave(int worker);\n"
    "}\n"
    "int critical_setup() { return vornek_c_setup(); }\n"
    "int critical_teardown() { return vornek_c_teardown(); }\n"
    "static inline void critical_enter(int worker) { vornek_c_enter(worker); }\n"
    "static inline void critical_leave(int worker) { vornek_c_leave(worker); }\n"
    "#include \"pthreads/thread_driver_worker.hpp\"\n";

// The copy that is compiled: the file's bytes, its lines numbered as in the file, with the
// driver's headers around them where it includes none (a C guard's always, as calls).
std::string copy_text(const guard_file& g) {
    const std::string line = "#line 1 \"" + c_literal(g.path) + "\"\n";
    if (g.c) {
        return "#include <pthread.h>\n#include <stdatomic.h>\n#include <stdbool.h>\n" + line + g.text +
               c_exports;
    }
    if (g.text.find("thread_driver_worker.hpp") != std::string::npos) {
        return line + g.text;
    }
    return "#include <atomic>\n#include <pthread.h>\n#include \"pthreads/thread_driver.hpp\"\n" + line +
           g.text + "\n#line 1 \"(vornek: the driver's worker routine)\"\n"
           "#include \"pthreads/thread_driver_worker.hpp\"\n";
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

// The builds of a guard, in three sets, each kept in a cache entry of its own and built only
// for a run that needs it: the program and its path twin, always; its traced and traced path
// twins, for a run that traces; the thread-sanitizer build, for the race check.
enum class build_set { plain, traced, race };
struct build_kind {
    const char* suffix;  // of the program's name
    bool traced, path;
    build_set set;
};
constexpr build_kind kinds[] = {{"", false, false, build_set::plain},
                                {"_traced", true, false, build_set::traced},
                                {"_path", false, true, build_set::plain},
                                {"_path_traced", true, true, build_set::traced},
                                {"_tsan", false, false, build_set::race}};
constexpr size_t race_kind = 4;
const std::vector<std::string> race_flags = {"-fsanitize=thread", "-g"};

// Whether the build is the first of its set to link its driver, which is made once for all.
bool links_driver_first(const build_kind& k) {
    return !k.path;
}

// The driver a build links: plain, with the tracer's hooks, or with the sanitizer.
std::string driver_of(const build_kind& k) {
    return k.set == build_set::race ? "driver_tsan" : k.traced ? "driver_traced" : "driver";
}

// The names of a set's builds.
std::vector<std::string> names_of(const std::string& program, build_set set) {
    std::vector<std::string> names;
    for (const build_kind& k : kinds) {
        if (k.set == set) {
            names.push_back(program + k.suffix);
        }
    }
    return names;
}

// The C guard's flags: the suite's, but for its C++ standard.
std::vector<std::string> c_args(const guard_file& g, bool race) {
    std::vector<std::string> args;
    for (const char* f : suite_flags) {
        if (std::strncmp(f, "-std=", 5) != 0) {
            args.push_back(f);
        }
    }
    return plus(plus(args, race ? race_flags : std::vector<std::string>{}), g.flags);
}

// What a build is made of, besides the cache: the guard, the driver's sources, the compilers.
struct build_context {
    guard_file g;
    std::string root;                 // the driver's sources
    std::vector<std::string> cxx, cc;  // the compilers' words (cc for a C guard alone)
    std::string program;
    std::string tmp;  // this build's own directory in the cache
    key_hash key;     // of everything but the preprocessed text
};

std::string in_tmp(const build_context& b, const std::string& name) {
    return b.tmp + "/" + name;
}

std::string unit_of(const build_context& b, const build_kind& k) {
    return in_tmp(b, "unit" + std::string(k.suffix) + ".ii");
}

std::string c_unit_of(const build_context& b, build_set set, const char* ext) {
    const char* name = set == build_set::race ? "guard_tsan" : set == build_set::traced ? "guard_traced" : "guard";
    return in_tmp(b, name + std::string(ext));
}

// The runs of the preprocessor that make the text every later compile reads: the copy's (or a C
// guard's glue), once for each build, and the driver's; without the working directory in its
// marks (which -g would add), so that the same sources give the same text from anywhere.
std::vector<build_step> preprocess_steps(const build_context& b, build_set set) {
    const bool race = set == build_set::race;
    std::vector<build_step> steps;
    const std::string dir = b.g.path.substr(0, b.g.path.rfind('/'));
    const std::vector<std::string> extra = race ? race_flags : std::vector<std::string>{};
    for (const build_kind& k : kinds) {
        if (k.set != set) {
            continue;
        }
        std::vector<std::string> defines = {"VORNEK_PROGRAM=\"" + b.program + (race ? "" : k.suffix) + "\""};
        if (k.path) {
            defines.push_back("VORNEK_PATH");
        }
        if (k.traced) {
            defines.push_back("VORNEK_TRACE");
        }
        const std::vector<std::string> own = b.g.c ? std::vector<std::string>{} : b.g.flags;
        steps.push_back(step(b.cxx, plus(plus(plus(compile_args(b.root, defines), extra), own),
                                         {"-iquote", dir, "-fno-working-directory", "-E",
                                          in_tmp(b, b.g.c ? "glue.cpp" : "guard.cpp"),
                                          "-o", unit_of(b, k)})));
        if (links_driver_first(k)) {
            const std::vector<std::string> d =
                k.traced ? std::vector<std::string>{"VORNEK_TRACE"} : std::vector<std::string>{};
            steps.push_back(step(b.cxx, plus(plus(compile_args(b.root, d), extra),
                                             {"-fno-working-directory", "-E",
                                              b.root + "/pthreads/thread_driver.cpp", "-o",
                                              in_tmp(b, driver_of(k) + ".ii")}),
                                 true));
        }
    }
    if (b.g.c) {
        steps.push_back(step(b.cc, plus(c_args(b.g, race), {"-iquote", dir, "-fno-working-directory", "-E",
                                                            in_tmp(b, "guard.c"), "-o",
                                                            c_unit_of(b, set, ".i")})));
    }
    return steps;
}

// The compiles and links of the preprocessed text into `out`: each object first, then the builds.
std::vector<std::vector<build_step>> compile_steps(const build_context& b, build_set set, const std::string& out) {
    const bool race = set == build_set::race;
    std::vector<std::vector<build_step>> stages(2);
    const std::vector<std::string> extra = race ? race_flags : std::vector<std::string>{};
    const std::vector<std::string> cxx_args = plus(plus(compile_args(b.root, {}), extra),
                                                   b.g.c ? std::vector<std::string>{} : b.g.flags);
    for (const build_kind& k : kinds) {
        if (k.set != set) {
            continue;
        }
        const std::string driver = in_tmp(b, driver_of(k));
        if (links_driver_first(k)) {
            stages[0].push_back(step(b.cxx, plus(plus(compile_args(b.root, {}), extra),
                                                 {"-c", driver + ".ii", "-o", driver + ".o"}),
                                     true));
        }
        std::vector<std::string> inputs = {unit_of(b, k), driver + ".o"};
        if (b.g.c) {
            inputs.push_back(c_unit_of(b, set, ".o"));
        }
        inputs.insert(inputs.end(), {"-o", out + "/" + b.program + k.suffix, "-pthread"});
        stages[1].push_back(step(b.cxx, plus(plus(cxx_args, inputs), b.g.link_flags)));
    }
    if (b.g.c) {
        stages[0].push_back(step(b.cc, plus(c_args(b.g, race), {"-c", c_unit_of(b, set, ".i"), "-o",
                                                                c_unit_of(b, set, ".o")})));
    }
    return stages;
}

// Runs the steps: "" or what the first that failed says, with its lines in `said` and whether
// the compiler refused its input.
std::string run_all(std::vector<build_step> steps, std::string* said, bool* refused) {
    run_steps(&steps);
    for (const build_step& s : steps) {
        if (!s.error.empty()) {
            *said = first_lines(s.said, compiler_lines_shown);
            *refused = s.refused;
            return (s.driver ? "the driver's sources do not compile: " : "does not compile: ") + s.error;
        }
    }
    return "";
}

// Reads back what the preprocessor wrote, as the compiles will read it, with the build
// directory's name taken out of its line marks (the same sources give the same text), and adds
// it to the key.
bool settle(const std::vector<build_step>& steps, const std::string& tmp, key_hash* key) {
    for (const build_step& s : steps) {
        const std::string& path = s.args.back();
        std::string text;
        if (!read_whole(path, &text)) {
            return false;
        }
        const std::string mark = tmp + "/";
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
            text.erase(at, mark.size());
        }
        if (!write_whole(path, text)) {
            return false;
        }
        key->add(path.substr(tmp.size()));
        key->add(text);
    }
    return true;
}

// An entry's builds, each as its digest beside it says: none changed since it was kept.
bool entry_whole(const std::string& entry, const std::vector<std::string>& names) {
    std::string listed;
    if (!read_whole(entry + "/digests", &listed)) {
        return false;
    }
    for (const std::string& name : names) {
        std::string bytes;
        if (!is_file(entry + "/" + name) || !read_whole(entry + "/" + name, &bytes) ||
            listed.find(hash_of(bytes) + " " + name + "\n") == std::string::npos) {
            return false;
        }
    }
    return true;
}

bool write_digests(const std::string& dir, const std::vector<std::string>& names) {
    std::string listed;
    for (const std::string& name : names) {
        std::string bytes;
        if (!read_whole(dir + "/" + name, &bytes)) {
            return false;
        }
        listed += hash_of(bytes) + " " + name + "\n";
    }
    return write_whole(dir + "/digests", listed);
}

// Puts the staged entry in its place whole, by a rename: where another vornek put a whole one
// there first, that one is kept; one not whole is moved out of the way first.
std::string publish(const build_context& b, const std::string& staged, const std::string& entry,
                    const std::vector<std::string>& names) {
    if (rename(staged.c_str(), entry.c_str()) == 0) {
        return "";
    }
    if (errno != EEXIST && errno != ENOTEMPTY) {
        return "cannot keep the builds in the cache entry " + printable(entry) + ": " + std::strerror(errno);
    }
    if (entry_whole(entry, names)) {
        return "";
    }
    if (rename(entry.c_str(), in_tmp(b, "old-" + entry.substr(entry.rfind('/') + 1)).c_str()) != 0) {
        return "the cache entry " + printable(entry) + " does not match its digests and cannot be replaced: " +
               std::strerror(errno);
    }
    if (rename(staged.c_str(), entry.c_str()) != 0) {
        return "cannot keep the builds in the cache entry " + printable(entry) + ": " + std::strerror(errno);
    }
    return "";
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Reads the file once: its bytes, its language by its name, the flags it asks for.
std::string read_guard(const std::string& file, guard_file* g) {
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
        return "cannot read " + quote_text(file) + ": " + std::strerror(errno);
    }
    if (!S_ISREG(st.st_mode) || !read_whole(file, &g->text)) {
        return "cannot read " + quote_text(file) + ": not a readable file";
    }
    g->c = file.size() > 2 && file.compare(file.size() - 2, 2, ".c") == 0;
    char absolute[PATH_MAX];
    g->path = realpath(file.c_str(), absolute) != nullptr ? absolute : file;
    return guard_flags(g->text, g->path.substr(0, g->path.rfind('/')), &g->flags, &g->link_flags);
}

// The driver's sources and the compilers, each with its version in the key.
std::string find_tools(build_context* b) {
    b->root = driver_sources();
    if (b->root.empty()) {
        return "cannot find the driver's sources (share/vornek/source beside vornek's bin/)";
    }
    std::string error;
    b->cxx = compiler_words("CXX", "c++", "C++", &error);
    if (b->cxx.empty()) {
        return error;
    }
    if (b->g.c && (b->cc = compiler_words("CC", "cc", "C", &error)).empty()) {
        return error;
    }
    for (const std::vector<std::string>* words : {&b->cxx, &b->cc}) {
        if (words->empty()) {
            continue;
        }
        std::string version;
        error = run_compiler(*words, {"--version"}, &version);
        if (!error.empty()) {
            return "cannot ask the compiler its version: " + error;
        }
        for (const std::string& w : *words) {
            b->key.add(w);
        }
        b->key.add(version);
    }
    for (const char* f : suite_flags) {
        b->key.add(f);
    }
    for (const std::string& f : plus(b->g.flags, b->g.link_flags)) {
        b->key.add(f);
    }
    b->key.add(b->g.c ? "C" : "C++");
    b->key.add(b->program);
    return "";
}

// The copy of the file's bytes, and the preprocessed text of the builds of one set, in the
// build's directory; adds that text to `key`.
std::string prepare(const build_context& b, build_set set, key_hash* key, std::string* said, bool* refused) {
    const std::vector<build_step> steps = preprocess_steps(b, set);
    std::string error = run_all(steps, said, refused);
    if (error.empty() && !settle(steps, b.tmp, key)) {
        error = "cannot read back the preprocessed text in " + printable(b.tmp);
    }
    return error;
}

// Compiles one set into `out`, its digests beside the builds.
std::string compile_into(const build_context& b, build_set set, const std::string& out,
                         const std::vector<std::string>& names, std::string* said, bool* refused) {
    if (mkdir(out.c_str(), 0700) != 0) {
        return "cannot make " + printable(out) + ": " + std::strerror(errno);
    }
    for (const std::vector<build_step>& stage : compile_steps(b, set, out)) {
        const std::string error = run_all(stage, said, refused);
        if (!error.empty()) {
            return error;
        }
    }
    return write_digests(out, names) ? "" : "cannot write the digests in " + printable(out);
}


// Whether a header is the compiler's own (its intrinsics, its C++ library) or the driver's.
bool not_the_guards(const std::string& file, const std::string& root) {
    for (const char* dir : {"/lib/gcc/", "/include/c++/", "/lib/clang/", "/lib/llvm"}) {
        if (file.find(dir) != std::string::npos) {
            return true;
        }
    }
    return !root.empty() && file.rfind(root + "/", 0) == 0;
}

// Where "asm" at `at` in `line` starts an asm statement (asm, __asm or __asm__ as a word, then
// only volatile before its parenthesis): the parenthesis, else npos.
size_t asm_open(const std::string& line, size_t at) {
    size_t begin = at;
    while (begin > 0 && line[begin - 1] == '_') {
        --begin;
    }
    const size_t open = line.find('(', at);
    if (open == std::string::npos || (begin > 0 && std::isalnum(static_cast<unsigned char>(line[begin - 1])))) {
        return std::string::npos;
    }
    const bool qualified = line.find_first_not_of(" \t_volatile", at + 3) >= open;
    return qualified ? open : std::string::npos;
}

// Where preprocessed text holds inline assembly with a memory clobber, the ordering the thread
// sanitizer cannot see: the file it was written in, or "". The compiler's own headers and the
// driver's are left out.
std::string asm_ordering(const std::string& text, const std::string& root) {
    std::istringstream lines(text);
    std::string file, statement;
    int depth = -1;  // inside an asm statement: the depth of its parentheses, else -1
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("# ", 0) == 0 && line.find(" \"") != std::string::npos) {
            const size_t q = line.find('"');
            file = line.substr(q + 1, line.find('"', q + 1) - q - 1);
            continue;
        }
        for (size_t i = 0; i < line.size() && !not_the_guards(file, root); ++i) {
            if (depth < 0) {
                const size_t at = line.find("asm", i);
                const size_t open = at == std::string::npos ? at : asm_open(line, at);
                if (at == std::string::npos) {
                    break;
                }
                i = open == std::string::npos ? at + 2 : open - 1;
                depth = open == std::string::npos ? -1 : 0;
                statement.clear();
                continue;
            }
            statement += line[i];
            depth += line[i] == '(' ? 1 : line[i] == ')' ? -1 : 0;
            if (depth == 0) {
                depth = -1;
                if (statement.find("\"memory\"") != std::string::npos) {
                    return file;
                }
            }
        }
    }
    return "";
}

// The thread-sanitizer build, in an entry of its own: a compiler that refuses it leaves a note
// there, which is a warning; any other failure is the row's.
void build_race(const build_context& b, const std::string& cache, key_hash key, guard_build* out) {
    std::string said;
    bool refused = false;
    const std::string name = names_of(b.program, build_set::race).front();
    std::string error = prepare(b, build_set::race, &key, &said, &refused);
    std::string text;
    if (error.empty() && read_whole(b.g.c ? c_unit_of(b, build_set::race, ".i") : unit_of(b, kinds[race_kind]), &text)) {
        out->asm_ordering = asm_ordering(text, b.root);
    }
    const std::string entry = cache + "/" + key.hex();
    std::string note;
    if (error.empty() && read_whole(entry + "/note", &note) && !note.empty()) {
        out->no_race_twin = note;
        return;
    }
    if (error.empty() && !entry_whole(entry, {name})) {
        error = compile_into(b, build_set::race, in_tmp(b, "race"), {name}, &said, &refused);
        if (error.empty()) {
            error = publish(b, in_tmp(b, "race"), entry, {name});
        }
    }
    if (!error.empty() && refused) {
        // Kept, where it can be, so that the next run does not try again.
        out->no_race_twin = printable(b.cxx[0]) + " cannot build with the thread sanitizer: " +
                            (said.empty() ? error : first_line_of(said));
        if (exists(in_tmp(b, "race")) && write_whole(in_tmp(b, "race/note"), out->no_race_twin) &&
            write_digests(in_tmp(b, "race"), {})) {
            publish(b, in_tmp(b, "race"), entry, {});
        }
    } else if (!error.empty()) {
        out->race_error = "the thread-sanitizer build failed: " + error;
    } else {
        out->race_twin = entry + "/" + name;
    }
}
// One set of builds, from the copy of the file's bytes alone: the entry its preprocessed text
// names if it is whole, else built afresh and put in its place whole. `key` holds what the
// builds are made of; the set's text is added to it. The entry is `*entry`.
std::string build_set_in(const build_context& b, const std::string& cache, build_set set, key_hash* key,
                         std::string* entry, guard_build* out, std::string* said, bool* refused) {
    std::string error = prepare(b, set, key, said, refused);
    const std::vector<std::string> names = names_of(b.program, set);
    *entry = cache + "/" + key->hex();
    if (error.empty() && !entry_whole(*entry, names)) {
        if (exists(*entry)) {
            out->note = "the cached builds in " + printable(*entry) + " do not match their digests: built again";
        }
        const std::string staged = in_tmp(b, set == build_set::traced ? "out_traced" : "out");
        error = compile_into(b, set, staged, names, said, refused);
        if (error.empty()) {
            error = publish(b, staged, *entry, names);
            out->compiled = true;
        }
    }
    return error;
}

// The builds a run needs: the program and its path twin; the traced twins with `traced`; the
// race twin with `race_twin`.
std::string build_in(const build_context& b, const std::string& cache, bool traced, bool race_twin,
                     guard_build* out, std::string* compiler_said) {
    const bool copied = b.g.c ? write_whole(in_tmp(b, "guard.c"), copy_text(b.g)) &&
                                    write_whole(in_tmp(b, "glue.cpp"), c_glue)
                              : write_whole(in_tmp(b, "guard.cpp"), copy_text(b.g));
    if (!copied) {
        return "cannot copy the file into " + printable(b.tmp) + ": " + std::strerror(errno);
    }
    key_hash key = b.key;
    std::string said;
    bool refused = false;
    std::string error = build_set_in(b, cache, build_set::plain, &key, &out->dir, out, &said, &refused);
    if (error.empty() && traced) {
        key_hash traced_key = key;
        error = build_set_in(b, cache, build_set::traced, &traced_key, &out->traced_dir, out, &said, &refused);
    }
    if (!error.empty()) {
        *compiler_said = said;
        return error;
    }
    if (race_twin) {
        build_race(b, cache, key, out);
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

std::string build_guard(const std::string& file, const std::string& program, bool traced, bool race_twin,
                        guard_build* out, std::string* compiler_said) {
    build_context b;
    b.program = program;
    std::string error = read_guard(file, &b.g);
    if (error.empty()) {
        error = find_tools(&b);
    }
    const std::string cache = error.empty() ? guard_cache_dir(&error) : "";
    if (!error.empty()) {
        return error;
    }
    remove_stale_builds(cache);
    b.tmp = cache + "/build-XXXXXX";
    if (mkdtemp(b.tmp.data()) == nullptr) {
        return "cannot make a directory in the cache " + printable(cache) + ": " + std::strerror(errno);
    }
    // Interrupted, vornek leaves no half-made build behind.
    remove_on_signal(b.tmp.c_str());
    out->traces_wakes = b.g.text.find("VORNEK_TRACE_WOKEN") != std::string::npos;
    out->program = program;
    out->source = b.g.path;
    error = build_in(b, cache, traced, race_twin, out, compiler_said);
    remove_tree(b.tmp);
    forget_on_signal(b.tmp.c_str());
    return error;
}
