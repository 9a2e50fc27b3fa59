// The user's rows: a guard file (--guard) built into the three builds of a built-in guard and
// race-checked, and a library (--preload) that replaces pthread_mutex_* in the rows whose guard
// is one, for those rows' processes alone. Each joins the run as a row like a built-in one.
#include <elf.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/escape.hpp"
#include "support/run_program.hpp"
#include "vornek/own/own.hpp"
#include "vornek/run/run.hpp"

namespace {

// The rows' entries and their texts, for as long as vornek runs: settings hold pointers to them.
std::deque<program_entry> own_entries;
std::deque<std::string> own_texts;

const char* kept(const std::string& text) {
    own_texts.push_back(text);
    return own_texts.back().c_str();
}

// The race check: this many points on this many workers, under this limit.
constexpr int race_points = 200000;
constexpr int race_threads = 4;
constexpr double race_limit_s = 60;

const char* const race_message =
    "data race on the counter: the guard does not order the increment (thread sanitizer)";

// A label names a row and its programs' files: letters, digits, '_' and '-'.
bool label_ok(const std::string& label) {
    if (label.empty() || label.size() > 64) {
        return false;
    }
    for (const char c : label) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) {
            return false;
        }
    }
    return true;
}

// FILE[=LABEL]: the label is what follows the last '=' where that is a label, else the file's
// name without its directory, its extension and (for a library) its "lib".
void split_file_and_label(const std::string& value, bool library, std::string* file,
                          std::string* label) {
    const size_t eq = value.rfind('=');
    if (eq != std::string::npos && eq > 0 && label_ok(value.substr(eq + 1))) {
        *file = value.substr(0, eq);
        *label = value.substr(eq + 1);
        return;
    }
    *file = value;
    std::string name = value.substr(value.rfind('/') + 1);
    name = name.substr(0, name.find('.'));
    if (library && name.rfind("lib", 0) == 0 && name.size() > 3) {
        name = name.substr(3);
    }
    for (char& c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) {
            c = '_';
        }
    }
    *label = name.empty() ? "own" : name;
}

bool row_taken(const std::string& name) {
    for (const program_entry& p : all_rows) {
        if (name == p.row) {
            return true;
        }
    }
    for (const program_entry& p : own_entries) {
        if (name == p.row) {
            return true;
        }
    }
    return false;
}

// Whether a row of the user's runs: every one, unless --only names some and not it.
bool chosen(const settings& s, const std::string& name, const std::string& label = "") {
    if (!s.only_given) {
        return true;
    }
    for (const std::string& n : s.only_own) {
        if (n == name || n == label) {
            return true;
        }
    }
    return false;
}

int refuse(const std::string& what, const std::string& why, int status) {
    std::fprintf(stderr, "vornek: %s: %s\n", what.c_str(), why.c_str());
    return status;
}

// Runs the race twin briefly under contention: the row's refusal, or nullptr; a check that
// could not be made is said on standard error and refuses nothing.
const char* race_check(const std::string& twin, const std::string& label) {
    run_options o;
    o.time_limit_s = race_limit_s;
    o.env = {"TSAN_OPTIONS=exitcode=66 halt_on_error=1", "-LD_PRELOAD"};
    const run_result r = run_program(twin, {std::to_string(race_points), std::to_string(race_threads)}, o);
    if (r.err.find("ThreadSanitizer: data race") != std::string::npos) {
        if (r.err.find("'total_hits'") != std::string::npos) {
            return race_message;
        }
        // A race elsewhere, in the guard's own state: the first thing the report says of it.
        const size_t at = r.err.find("ThreadSanitizer: data race");
        return kept("data race in the guard (thread sanitizer): " +
                    first_line(r.err.substr(r.err.find('\n', at) + 1)));
    }
    if (!r.started || r.timed_out || r.signal != 0 || r.status != 0) {
        const std::string why = !r.started    ? printable(r.err)
                                : r.timed_out ? "it ran past " + std::to_string(static_cast<int>(race_limit_s)) + " s"
                                              : first_line(r.err);
        std::fprintf(stderr, "vornek: %s: the race check could not be made: %s\n", label.c_str(),
                     why.c_str());
    }
    return nullptr;
}

int add_guard(const std::string& value, settings* s) {
    std::string file, label;
    split_file_and_label(value, false, &file, &label);
    if (row_taken(label)) {
        return refuse("--guard " + quote_text(value), "the row " + label +
                      " is taken: give the file a label of its own (FILE=LABEL)", 2);
    }
    const bool progress = isatty(2) != 0;
    if (progress) {
        std::fprintf(stderr, "building %s...", label.c_str());
        std::fflush(stderr);
    }
    guard_build build;
    std::string said;
    const std::string error = build_guard(file, "pthreads_" + label, s->race_check, &build, &said);
    if (progress) {
        std::fputs("\r\033[K", stderr);
    }
    if (!error.empty()) {
        std::fputs(said.c_str(), stderr);
        return refuse(printable(file), error + "; no row", 1);
    }
    std::string source;
    std::ifstream in(file);
    std::getline(in, source, '\0');
    program_entry p{kept(label), kept(build.program), kept(label),
                    row_group::alternative, 1, true, nullptr, true, true,
                    source.find("VORNEK_TRACE_WOKEN") != std::string::npos,
                    // Its guard may call into any library; the C library's tunables reach it if
                    // it takes the C library's locks.
                    reach_glibc | reach_all};
    p.dir = kept(build.dir);
    if (s->race_check && !s->list) {
        if (build.race_twin.empty()) {
            std::fprintf(stderr, "vornek: %s: no race check: %s\n", label.c_str(), build.no_race_twin.c_str());
        } else {
            p.refused = race_check(build.race_twin, label);
        }
    }
    own_entries.push_back(p);
    if (chosen(*s, label)) {
        s->rows.push_back(&own_entries.back());
    }
    return -1;
}

// Whether the ELF library at `path` defines both functions in its dynamic symbols; "" or why
// it cannot be read as one.
std::string defines_mutex(const std::string& path, bool* both) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    *both = false;
    Elf64_Ehdr eh{};
    if (bytes.size() < sizeof eh || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0 ||
        bytes[EI_CLASS] != ELFCLASS64) {
        return "not a 64-bit ELF shared library";
    }
    std::memcpy(&eh, bytes.data(), sizeof eh);
    const auto section = [&](size_t i, Elf64_Shdr* sh) {
        const size_t at = eh.e_shoff + i * sizeof(Elf64_Shdr);
        if (eh.e_shentsize != sizeof(Elf64_Shdr) || at + sizeof *sh > bytes.size()) {
            return false;
        }
        std::memcpy(sh, bytes.data() + at, sizeof *sh);
        return sh->sh_offset + sh->sh_size <= bytes.size();
    };
    bool lock = false, unlock = false;
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh{}, strings{};
        if (!section(i, &sh) || sh.sh_type != SHT_DYNSYM || !section(sh.sh_link, &strings)) {
            continue;
        }
        for (size_t k = 0; k + sizeof(Elf64_Sym) <= sh.sh_size; k += sizeof(Elf64_Sym)) {
            Elf64_Sym sym{};
            std::memcpy(&sym, bytes.data() + sh.sh_offset + k, sizeof sym);
            if (sym.st_shndx == SHN_UNDEF || sym.st_name >= strings.sh_size) {
                continue;
            }
            const char* name = bytes.data() + strings.sh_offset + sym.st_name;
            const size_t room = strings.sh_size - sym.st_name;
            lock = lock || strncmp(name, "pthread_mutex_lock", room) == 0;
            unlock = unlock || strncmp(name, "pthread_mutex_unlock", room) == 0;
        }
    }
    *both = lock && unlock;
    return "";
}

// The rows a preload replaces the guard of: those whose guard is a pthread_mutex.
bool mutex_row(const program_entry& p) {
    const std::string guard = p.guard;
    return p.reached_by & reach_glibc && p.preload == nullptr && p.dir == nullptr &&
           (guard.find("mutex ") == 0 || guard.find(" mutex") != std::string::npos);
}

int add_preload(const std::string& value, settings* s) {
    std::string file, label;
    split_file_and_label(value, true, &file, &label);
    const std::string what = "--preload " + quote_text(file);
    char absolute[PATH_MAX];
    if (realpath(file.c_str(), absolute) == nullptr) {
        return refuse(what, std::strerror(errno), 2);
    }
    const std::string path = absolute;
    // The loader splits LD_PRELOAD at blanks and colons.
    if (path.find_first_of(" \t\n:") != std::string::npos) {
        return refuse(what, "the loader cannot preload a path with a blank or a colon in it (" +
                      printable(path) + ")", 2);
    }
    bool both = false;
    const std::string unread = defines_mutex(path, &both);
    if (!unread.empty()) {
        return refuse(what, unread, 2);
    }
    if (!both) {
        return refuse(what, "defines no pthread_mutex_lock and pthread_mutex_unlock: it cannot replace the rows' mutex", 2);
    }
    for (const program_entry& base : all_rows) {
        if (!mutex_row(base)) {
            continue;
        }
        const std::string row = std::string(base.row) + "+" + label;
        if (row_taken(row)) {
            return refuse(what, "the row " + row + " is taken: give the library a label of its own (LIB=LABEL)", 2);
        }
        if (!chosen(*s, row, label)) {
            continue;
        }
        program_entry p = base;
        p.row = kept(row);
        p.guard = kept(std::string(base.guard) + ", " + label);
        p.group = row_group::alternative;
        p.preload = kept(path);
        p.preloaded_from = &base;
        own_entries.push_back(p);
        // Read against the row it runs again, which joins the run if --only left it out.
        bool running = false;
        for (const program_entry* q : s->rows) {
            running = running || q == &base;
        }
        if (!running) {
            s->rows.push_back(&base);
        }
    }
    return -1;
}

}  // namespace

std::vector<std::string> own_row_names(const std::string& value, bool library) {
    if (value.empty()) {
        return {};
    }
    std::string file, label;
    split_file_and_label(value, library, &file, &label);
    std::vector<std::string> names = {label};
    for (const program_entry& base : all_rows) {
        if (library && mutex_row(base)) {
            names.push_back(std::string(base.row) + "+" + label);
        }
    }
    return names;
}

std::vector<const program_entry*> known_rows() {
    std::vector<const program_entry*> rows;
    for (const program_entry& p : all_rows) {
        rows.push_back(&p);
    }
    for (const program_entry& p : own_entries) {
        rows.push_back(&p);
    }
    return rows;
}

int add_own_rows(settings* s) {
    for (const std::string& value : s->guard_files) {
        const int status = add_guard(value, s);
        if (status >= 0) {
            return status;
        }
    }
    const size_t first_preloaded = own_entries.size();
    for (const std::string& value : s->preloads) {
        const int status = add_preload(value, s);
        if (status >= 0) {
            return status;
        }
    }
    // The rows it ran again, in the table's order; the preloaded ones after all others.
    std::vector<const program_entry*> rows;
    for (const program_entry& p : all_rows) {
        for (const program_entry* q : s->rows) {
            if (q == &p) {
                rows.push_back(q);
                break;
            }
        }
    }
    for (const program_entry* q : s->rows) {
        if (q->dir != nullptr) {
            rows.push_back(q);
        }
    }
    for (size_t i = first_preloaded; i < own_entries.size(); ++i) {
        rows.push_back(&own_entries[i]);
    }
    s->rows = rows;
    return -1;
}

namespace {

double kernel_share(const row_result& r) {
    const double cpu = r.user_s + r.sys_s;
    return r.timed && cpu > 0 ? r.sys_s / cpu : -1;
}

// Two medians the same within noise: apart by no more than the wider interquartile range, or
// 5 % of the first.
bool same_path(const spread& a, const spread& b) {
    const double noise = std::max({a.q3 - a.q1, b.q3 - b.q1, 0.05 * a.median});
    return std::fabs(a.median - b.median) <= noise;
}

std::string ns_text(double ns) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ns", ns);
    return text;
}

std::string share_text(double share) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f %%", 100 * share);
    return text;
}

}  // namespace

mutex_binding probe_mutex_binding(const program_entry& p) {
    mutex_binding bound;
    const std::string twin = find_path_twin(p);
    if (twin.empty()) {
        return bound;
    }
    run_options o;
    o.env = row_environment(p);
    o.env.insert(o.env.end(), {"LD_DEBUG=bindings", "-LD_DEBUG_OUTPUT"});
    o.time_limit_s = 10;
    const run_result r = run_program(twin, {"1", "1"}, o);
    if (!r.started || r.timed_out || r.signal != 0 || r.status != 0) {
        return bound;
    }
    // "<pid>: binding file <from> [0] to <to> [0]: normal symbol `pthread_mutex_lock' [...]",
    // <from> being the name the program was started by.
    const std::string from = "binding file " + twin + " [";
    std::istringstream lines(r.err);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find(from);
        const size_t to = line.find("] to ", at);
        if (at == std::string::npos || to == std::string::npos ||
            line.find("symbol `pthread_mutex_lock'", to) == std::string::npos) {
            continue;
        }
        const size_t object = to + 5;
        bound.object = line.substr(object, line.find(" [", object) - object);
        // Bound to the program itself (a sanitizer's interceptor): whether the program's own
        // definition then calls on the library is not the loader's to say.
        bound.known = !bound.object.empty() && bound.object != twin;
        break;
    }
    return bound;
}

namespace {

bool same_file(const std::string& a, const std::string& b) {
    char ra[PATH_MAX], rb[PATH_MAX];
    if (realpath(a.c_str(), ra) != nullptr && realpath(b.c_str(), rb) != nullptr) {
        return std::strcmp(ra, rb) == 0;
    }
    return a == b;
}

}  // namespace

std::string preload_reach(const row_result& r, const std::vector<row_result>& rows,
                          const unit_costs& costs, const mutex_binding& bound) {
    const program_entry* base = r.program->preloaded_from;
    if (base == nullptr) {
        return "";
    }
    // The loader's word is exact; timings are the fallback, and a library whose lock costs what
    // the C library's does, on a machine as noisy as a shared one, looks unreached by them.
    if (bound.known) {
        return same_file(bound.object, r.program->preload)
                   ? ""
                   : "did not reach the guard: the row's calls to pthread_mutex_lock bound to " +
                         bound.object + ", not to the library";
    }
    const spread* with = path_cost(costs, r.program->row);
    const spread* without = path_cost(costs, base->row);
    if (with == nullptr || without == nullptr || !same_path(*without, *with)) {
        return "";
    }
    std::string shares;
    for (const row_result& other : rows) {
        if (other.program == base) {
            const double a = kernel_share(other), b = kernel_share(r);
            if (a >= 0 && b >= 0) {
                if (std::fabs(a - b) > std::max(0.05, 0.2 * a)) {
                    return "";
                }
                shares = ", and its kernel share " + share_text(b) + " against " + share_text(a);
            }
        }
    }
    return std::string("did not reach the guard: its uncontended path took ") + ns_text(with->median) +
           " against " + ns_text(without->median) + " in " + base->row + shares;
}
