// The user's rows: a guard file (--guard) built into the three builds of a built-in guard and
// race-checked, and a library (--preload) that replaces pthread_mutex_* in the rows whose guard
// is one, for those rows' processes alone. Each joins the run as a row like a built-in one.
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
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/escape.hpp"
#include "support/run_program.hpp"
#include "vornek/own/elf_symbols.hpp"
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

// The race check: this many points on up to this many workers, under this limit. It needs
// workers that overlap, not a long run: a queue lock whose next waiter is preempted waits out
// that waiter's time slice at every such handoff, so more workers than CPUs would turn a brief
// check into minutes. It runs on as many workers as there are CPUs, two at the least.
constexpr int race_points = 50000;
constexpr int race_max_threads = 4;
constexpr double race_limit_s = 60;

int race_threads() {
    return std::min(race_max_threads, std::max(2, usable_cpus()));
}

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

// The sanitizer's first frame of each access it reports that lies in the user's files (those
// beside the guard's), "FUNCTION at FILE:LINE", or the first frame where none does.
std::string frame_in(const std::string& block, const std::string& own_dir) {
    std::istringstream lines(block);
    std::string first;
    for (std::string line; std::getline(lines, line) && line.find("    #") == 0;) {
        // "    #0 FUNCTION FILE:LINE (MODULE+0xOFFSET)"
        const size_t start = line.find(' ', 5) + 1;
        const size_t end = line.rfind(" (");
        const size_t file = line.rfind(' ', end - 1) + 1;
        if (start == 0 || end == std::string::npos || file <= start) {
            continue;
        }
        const std::string location = line.substr(file, end - file);
        const std::string shown = line.substr(start, file - 1 - start) + " at " +
                                  location.substr(location.rfind('/') + 1);
        if (location.rfind(own_dir + "/", 0) == 0) {
            return shown;
        }
        first = first.empty() ? shown : first;
    }
    return first;
}

// A race the sanitizer found elsewhere than on the counter, in the guard's own state: the
// variable, and where each of the two accesses was made.
std::string race_in_guard(const std::string& err, const std::string& source) {
    const std::string own_dir = source.substr(0, source.rfind('/'));
    const size_t at = err.find("ThreadSanitizer: data race");
    std::string said = "data race in the guard";
    const size_t location = err.find("  Location is ", at);
    const size_t quote = location == std::string::npos ? location : err.find('\'', location);
    if (quote != std::string::npos && quote < err.find('\n', location)) {
        said += " on " + printable(err.substr(quote, err.find('\'', quote + 1) + 1 - quote));
    }
    said += " (thread sanitizer): ";
    std::vector<std::string> accesses;
    for (const char* kind : {"  Read of size", "  Write of size", "  Atomic read of size",
                             "  Atomic write of size", "  Previous read of size", "  Previous write of size",
                             "  Previous atomic read of size", "  Previous atomic write of size"}) {
        const size_t a = err.find(kind, at);
        if (a == std::string::npos || a > (location == std::string::npos ? err.size() : location)) {
            continue;
        }
        const std::string head = err.substr(a + 2, err.find(" of size", a) - a - 2);
        const std::string frame = frame_in(err.substr(err.find('\n', a) + 1), own_dir);
        accesses.push_back(head + (frame.empty() ? "" : " in " + printable(frame)));
    }
    if (accesses.empty()) {
        return said + first_line(err.substr(err.find('\n', at) + 1));
    }
    for (size_t i = 0; i < accesses.size(); ++i) {
        std::string a = accesses[i];
        a[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(a[0])));
        said += (i == 0 ? "" : ", against ") + a;
    }
    return said;
}

// Runs the race twin briefly under contention: the row's refusal, or nullptr; a check that
// could not be made is said on standard error and refuses nothing.
const char* race_check(const std::string& twin, const std::string& label, const std::string& source) {
    run_options o;
    o.time_limit_s = race_limit_s;
    o.env = {"TSAN_OPTIONS=exitcode=66 halt_on_error=1", "-LD_PRELOAD"};
    const run_result r = run_program(twin, {std::to_string(race_points), std::to_string(race_threads())}, o);
    if (r.err.find("ThreadSanitizer: data race") != std::string::npos) {
        if (r.err.find("'total_hits'") != std::string::npos) {
            return race_message;
        }
        return kept(race_in_guard(r.err, source));
    }
    if (!r.started || r.timed_out || r.signal != 0 || r.status != 0) {
        std::string why = !r.started    ? printable(r.err)
                          : r.timed_out ? "it ran past " + std::to_string(static_cast<int>(race_limit_s)) + " s"
                                        : first_line(r.err);
        if (r.signal != 0) {
            why = "it was killed by signal " + std::to_string(r.signal) + " (" + strsignal(r.signal) + ")" +
                  (why.empty() ? "" : ": " + why);
        } else if (why.empty()) {
            why = "it exited with status " + std::to_string(r.status) + " and said nothing";
        }
        std::fprintf(stderr, "vornek: %s: the race check could not be made: %s\n", label.c_str(),
                     why.c_str());
    }
    return nullptr;
}

// A guard alone on one thread: this many points, each hit entering it uncontended, within the
// private tally's time for them on one thread times this, plus this much.
constexpr int alone_points = 20000;
constexpr double alone_times_floor = 100;
constexpr double alone_slack_s = 1;

double floor_alone_s() {
    for (const program_entry& p : all_rows) {
        const std::string path = std::strcmp(p.row, "baseline_tally") == 0 ? find_program(p, false) : "";
        if (!path.empty()) {
            run_options o;
            o.time_limit_s = 10;
            return run_program(path, {std::to_string(alone_points), "1"}, o).wall_s;
        }
    }
    return 0;
}

// A guard that does not finish alone on one thread, where nothing contends for it, is a
// deadlock: its enter waits for what no other thread will do. The row's refusal, or nullptr (a
// run that failed otherwise is left to the row's own runs to say).
const char* deadlock_check(const program_entry& p) {
    const std::string path = find_program(p, false);
    run_options o;
    o.env = row_environment(p);
    run_result r;
    for (int attempt = 0; attempt <= pause_retries; ++attempt) {
        const unsigned before = pauses();
        o.time_limit_s = alone_slack_s + alone_times_floor * floor_alone_s();
        r = run_program(path, {std::to_string(alone_points), "1"}, o);
        if (pauses() == before) {
            break;
        }
    }
    if (!r.timed_out) {
        return nullptr;
    }
    char limit[32];
    std::snprintf(limit, sizeof limit, "%.1f", o.time_limit_s);
    return kept("deadlock: alone on one thread its guard did not finish " + std::to_string(alone_points) +
                " points in " + limit + " s (" + std::to_string(static_cast<int>(alone_times_floor)) +
                " times the private tally's time for them, and 1 s), and was stopped");
}

void show(bool progress, const std::string& text) {
    if (progress) {
        std::fputs(text.empty() ? "\r\033[K" : ("\r\033[K" + text).c_str(), stderr);
        std::fflush(stderr);
    }
}

// The checks of a guard that built: alone on one thread, then under the sanitizer.
void check_guard(program_entry* p, const guard_build& build, const std::string& label, bool race,
                 bool progress) {
    show(progress, "checking " + label + " alone on one thread...");
    p->refused = deadlock_check(*p);
    show(progress, "");
    if (p->refused != nullptr || !race) {
        return;
    }
    if (!build.asm_ordering.empty()) {
        std::fprintf(stderr, "vornek: %s: the race check cannot judge this guard: its ordering is written in "
                     "inline assembly (in %s), which the thread sanitizer does not see; the row rests on "
                     "the recount\n", label.c_str(), printable(build.asm_ordering).c_str());
    } else if (!build.race_error.empty()) {
        p->refused = kept("the race check could not be made: " + build.race_error);
    } else if (build.race_twin.empty()) {
        std::fprintf(stderr, "vornek: %s: no race check: %s\n", label.c_str(), build.no_race_twin.c_str());
    } else {
        show(progress, "race-checking " + label + " (thread sanitizer, up to " +
                           std::to_string(static_cast<int>(race_limit_s)) + " s)...");
        p->refused = race_check(build.race_twin, label, build.source);
    }
    show(progress, "");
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
    // The traced twins for a run that traces, and for --list, which names them.
    const std::string error =
        build_guard(file, "pthreads_" + label, s->traced || s->list, s->race_check, &build, &said);
    if (progress) {
        std::fputs("\r\033[K", stderr);
    }
    if (!error.empty()) {
        std::fputs(said.c_str(), stderr);
        return refuse(printable(file), error + "; no row", 1);
    }
    if (!build.note.empty()) {
        std::fprintf(stderr, "vornek: %s: %s\n", label.c_str(), build.note.c_str());
    }
    program_entry p{kept(label), kept(build.program), kept(label),
                    row_group::alternative, 1, true, nullptr, true, true, build.traces_wakes,
                    // Its guard may call into any library; the C library's tunables reach it if
                    // it takes the C library's locks.
                    reach_glibc | reach_all};
    p.dir = kept(build.dir);
    p.traced_dir = build.traced_dir.empty() ? nullptr : kept(build.traced_dir);
    if (!s->list) {
        check_guard(&p, build, label, s->race_check, progress);
    }
    own_entries.push_back(p);
    if (chosen(*s, label)) {
        s->rows.push_back(&own_entries.back());
    }
    return -1;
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
    const std::string unread = elf_file_defines_mutex(path, &both);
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

bool bound_to_preload(const program_entry& p, const mutex_binding& bound) {
    return p.preload != nullptr && bound.known && same_file(bound.object, p.preload);
}

void fail_unreached(row_result* r, const std::string& why) {
    row_result failed;
    failed.program = r->program;
    failed.hits = r->hits;
    failed.worker_hits = r->worker_hits;
    failed.error = why;
    failed.preload_unreached = true;
    *r = failed;
}

std::vector<std::string> preload_lines(const std::vector<const program_entry*>& rows,
                                       const std::map<std::string, mutex_binding>& bindings) {
    // One line for the rows of a library whose calls went alike, in the rows' order.
    std::vector<std::pair<std::string, std::vector<std::string>>> alike;
    std::map<std::string, size_t> rows_of;  // by library
    for (const program_entry* p : rows) {
        rows_of[p->preload != nullptr ? p->preload : ""] += 1;
    }
    for (const program_entry* p : rows) {
        if (p->preload == nullptr) {
            continue;
        }
        const auto at = bindings.find(p->row);
        const mutex_binding bound = at != bindings.end() ? at->second : mutex_binding{};
        const std::string row = p->row;
        const std::string label = row.substr(row.rfind('+') + 1);
        const std::string outcome =
            bound_to_preload(*p, bound) ? "reached the guard: bound to " + printable(p->preload)
            : bound.known ? "did not reach the guard: bound to " + printable(bound.object) +
                                "; no figures"
                          : "the loader did not say where the calls bound: the uncontended path "
                            "and the kernel's share will tell";
        const std::string key = "--preload " + label + "\n" + outcome + "\n" + p->preload;
        auto it = std::find_if(alike.begin(), alike.end(), [&](const auto& a) { return a.first == key; });
        if (it == alike.end()) {
            alike.push_back({key, {}});
            it = alike.end() - 1;
        }
        it->second.push_back(row);
    }
    std::vector<std::string> lines;
    for (const auto& [key, group] : alike) {
        const size_t first = key.find('\n'), second = key.find('\n', first + 1);
        // Where its rows went apart, each line names its rows.
        std::string names;
        for (const std::string& row : group) {
            names += (names.empty() ? " (" : ", ") + row;
        }
        names = group.size() == rows_of[key.substr(second + 1)] ? "" : names + ")";
        lines.push_back(key.substr(0, first) + names + ": " +
                        key.substr(first + 1, second - first - 1));
    }
    return lines;
}

std::string preload_reach(const row_result& r, const std::vector<row_result>& rows,
                          const unit_costs& costs, const mutex_binding& bound) {
    const program_entry* base = r.program->preloaded_from;
    if (base == nullptr) {
        return "";
    }
    // The loader's word is exact; timings are the fallback, and a library whose lock costs what
    // the C library's does, on a machine as noisy as a shared one, looks unreached by them.
    if (bound.known) {
        return bound_to_preload(*r.program, bound)
                   ? ""
                   : "did not reach the guard: the row's calls to pthread_mutex_lock bound to " +
                         printable(bound.object) + ", not to the library";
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
