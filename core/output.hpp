#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>

// Call before writing what the program's caller will read, so that the reason of a write that
// fails is still in errno when finish_stdout looks at it.
inline void start_stdout() {
    errno = 0;
}

// Flushes and closes standard output. Returns true when everything written to it arrived;
// otherwise writes one line on standard error naming `what` could not be written and why, for
// example "prog: cannot write the report: No space left on device", and returns false. A status
// of 0 must never stand for a report that went nowhere.
inline bool finish_stdout(const char* program, const char* what) {
    int err = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        err = errno != 0 ? errno : EIO;
    }
    // Closing can still fail (a full disk on a network file system reports late).
    if (std::fclose(stdout) != 0 && err == 0) {
        err = errno != 0 ? errno : EIO;
    }
    if (err == 0) {
        return true;
    }
    std::fprintf(stderr, "%s: cannot write %s: %s\n", program, what, std::strerror(err));
    return false;
}
