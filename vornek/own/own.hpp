#pragma once

// The own room: the user's rows. A --guard file built and race-checked, a --preload library
// checked, each joined to the run as a row (own_rows.cpp).
//
// A user's guard file built as a built-in guard is: the program, its traced twin and its path
// twin, each from the file and the POSIX-threads driver's own sources, and a thread-sanitizer
// build for the race check; each built only for a run that needs it, and cached, so that a file
// built once is not compiled again. A file named .c is a guard written in C; a file's
// "// vornek-flags:" lines give the flags it needs.
#include <map>
#include <string>
#include <vector>

#include "vornek/vornek.hpp"

struct guard_build {
    std::string dir;         // the cache entry that holds the program and its path twin
    std::string traced_dir;  // the one that holds its traced twins, where they were asked for
    std::string program;     // their name there: PROGRAM, PROGRAM_path, PROGRAM_traced, ...
    bool compiled = false;  // false: every build came from the cache
    // The thread-sanitizer build, when it was asked for: its path, or "" with why there is none.
    std::string race_twin;
    std::string no_race_twin;  // the compiler has no sanitizer: a warning
    std::string race_error;    // the build failed otherwise: the row's failure
    std::string note;          // a warning on the way, or ""
    // The file in which the guard's ordering is written in inline assembly, which the thread
    // sanitizer cannot see, or "".
    std::string asm_ordering;
    std::string source;         // the guard file's absolute path, as its messages name it
    bool traces_wakes = false;  // the guard calls the tracer's wake-up hook
};

// Builds `file` into programs named `program`: the program and its path twin, the traced twins
// with `traced`, and the race twin with `race_twin`. Returns "" or one line that says what
// failed; where the compiler refused the file, `compiler_said` holds the first lines it printed.
std::string build_guard(const std::string& file, const std::string& program, bool traced, bool race_twin,
                        guard_build* out, std::string* compiler_said);

// Where the builds are cached: $XDG_CACHE_HOME/vornek, else ~/.cache/vornek.
std::string guard_cache_dir(std::string* error);

// The user's rows (own_rows.cpp): each --guard file built and race-checked, each --preload
// library checked, their rows added after the chosen ones. Returns -1 to go on, else the exit
// status after the lines that say why.
int add_own_rows(settings* s);
// The names of the rows a --guard (library false) or --preload value adds: a guard's label; a
// library's label and its rows. Empty for an empty value.
std::vector<std::string> own_row_names(const std::string& value, bool library);
// Where the loader bound a row's own calls to pthread_mutex_lock (mutex_binding).
mutex_binding probe_mutex_binding(const program_entry& p);
// The text that says a --preload row's library did not reach its guard, else "": where the loader
// reported the binding, the row's calls bound elsewhere; where it did not, the row's uncontended
// path and kernel share stayed those of the row it runs again, within their noise.
std::string preload_reach(const row_result& r, const std::vector<row_result>& rows,
                          const unit_costs& costs, const mutex_binding& bound);
// Whether the loader bound a --preload row's calls to its own library.
bool bound_to_preload(const program_entry& p, const mutex_binding& bound);
// Makes a --preload row whose library did not reach its guard (`why`) a failure with no figures.
void fail_unreached(row_result* r, const std::string& why);
// The header's lines of the --preload libraries: for each, whether the loader bound its rows'
// calls to it ("reached the guard: bound to LIB"), elsewhere, or said nothing of them.
std::vector<std::string> preload_lines(const std::vector<const program_entry*>& rows,
                                       const std::map<std::string, mutex_binding>& bindings);
