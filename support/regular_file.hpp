#pragma once

// Opens a file vornek is given to read (a saved run, a library to preload) only where it is a
// regular file: without blocking, so that a FIFO cannot hold the open, and refused once it is
// known what it is, in words that say what was wanted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

// The descriptor and its size, or -1 with why not in `error` ("a directory, not a WHAT").
inline int open_regular(const std::string& path, const char* what, long long* size,
                        std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *error = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        *error = std::string(S_ISDIR(st.st_mode)    ? "a directory, not a "
                             : S_ISFIFO(st.st_mode) ? "a FIFO, not a "
                                                    : "not a regular file, so not a ") +
                 what;
    } else {
        *size = static_cast<long long>(st.st_size);
        return fd;
    }
    close(fd);
    return -1;
}
