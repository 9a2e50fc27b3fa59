#pragma once

// A user's guard file built as a built-in guard is: the program, its traced twin and its path
// twin, each from the file and the POSIX-threads driver's own sources, and a thread-sanitizer
// build for the race check; cached, so that a file built once is not compiled again.
#include <string>

struct guard_build {
    std::string dir;      // the cache entry that holds the builds
    std::string program;  // their name in it: PROGRAM, PROGRAM_traced, PROGRAM_path, PROGRAM_tsan
    bool compiled = false;  // false: every build came from the cache
    // The thread-sanitizer build, when it was asked for: its path, or "" with why there is none.
    std::string race_twin;
    std::string no_race_twin;
};

// Builds `file` into programs named `program`, and the race twin with `race_twin`. Returns ""
// or one line that says what failed; where the compiler refused the file, `compiler_said` holds
// the first lines it printed.
std::string build_guard(const std::string& file, const std::string& program, bool race_twin,
                        guard_build* out, std::string* compiler_said);

// Where the builds are cached: $XDG_CACHE_HOME/vornek, else ~/.cache/vornek.
std::string guard_cache_dir(std::string* error);
