#pragma once

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

// A positive number read from a /proc file, or `fallback` when it cannot be read.
inline long read_proc_limit(const char* path, long fallback) {
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return fallback;
    }
    long value = 0;
    const bool ok = std::fscanf(f, "%ld", &value) == 1 && value > 0;
    std::fclose(f);
    return ok ? value : fallback;
}

inline long min_limit(long a, long b) {
    return a < b ? a : b;
}

// Whether the user namespace's parent sees this process's real user as root, from the
// namespace's /proc/self/uid_map ("0 0 4294967295" outside any container). False when the map
// cannot be read.
inline bool real_user_is_root_outside() {
    std::FILE* f = std::fopen("/proc/self/uid_map", "r");
    if (f == nullptr) {
        return false;
    }
    const unsigned long uid = getuid();
    unsigned long first = 0;
    unsigned long outside = 0;
    unsigned long count = 0;
    bool root = false;
    while (std::fscanf(f, "%lu %lu %lu", &first, &outside, &count) == 3) {
        if (uid >= first && uid - first < count) {
            root = outside + (uid - first) == 0;
            break;
        }
    }
    std::fclose(f);
    return root;
}

// The kernel lets a process start threads beyond RLIMIT_NPROC when its real user is root (as the
// system, not a container, sees it), or when it holds CAP_SYS_RESOURCE or CAP_SYS_ADMIN in the
// initial user namespace.
inline bool exempt_from_nproc_limit() {
    if (real_user_is_root_outside()) {
        return true;
    }
    // A capability held only inside a container's own user namespace does not count. The
    // initial namespace has a fixed /proc inode number.
    const unsigned long initial_user_namespace = 0xEFFFFFFDUL;
    struct stat ns {};
    if (stat("/proc/self/ns/user", &ns) != 0 || ns.st_ino != initial_user_namespace) {
        return false;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    const unsigned int wanted = (1U << CAP_SYS_RESOURCE) | (1U << CAP_SYS_ADMIN);
    return (data[0].effective & wanted) != 0;
}

// The most threads this process could run at once, from the kernel's and the process's limits.
// Asked for more, the OpenMP runtime does not fail cleanly: it lays out one start record per
// thread on the calling thread's stack and overflows it (a crash) before it starts any thread.
inline long max_team_size() {
    long bound = 2147483647L;
    bound = min_limit(bound, read_proc_limit("/proc/sys/kernel/threads-max", bound));
    // Every thread takes a process id.
    bound = min_limit(bound, read_proc_limit("/proc/sys/kernel/pid_max", bound));
    // Every thread's stack is a mapping plus its guard page.
    bound = min_limit(bound, read_proc_limit("/proc/sys/vm/max_map_count", 2 * bound) / 2);
    rlimit limit{};
    if (getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        !exempt_from_nproc_limit()) {
        bound = min_limit(bound, static_cast<long>(limit.rlim_cur));
    }
    // Start records are well under 256 bytes; the stack must hold one per thread.
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        bound = min_limit(bound, static_cast<long>(limit.rlim_cur / 256));
    }
    return bound < 1 ? 1 : bound;
}

// One element of OMP_NUM_THREADS as the OpenMP runtime reads it: white space, then what strtoul
// takes (an optional sign and decimal digits), then white space. The runtime refuses zero,
// values beyond the range of long and anything else; it keeps the value as an unsigned long,
// so "-18446744073709551615" is 1 to it. On success `*p` is left after the element.
inline bool read_team_element(const char** p, unsigned long* value, bool* negative) {
    const char* s = *p;
    while (std::isspace(static_cast<unsigned char>(*s))) {
        ++s;
    }
    if (*s == '\0') {
        return false;
    }
    *negative = *s == '-';
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(s, &end, 10);
    if (errno != 0 || static_cast<long>(v) <= 0) {
        return false;
    }
    while (std::isspace(static_cast<unsigned char>(*end))) {
        ++end;
    }
    *p = end;
    *value = v;
    return true;
}

// The team that OMP_NUM_THREADS asks of the runtime: its first element, as the runtime reads it
// (the others are for nested regions). False when the runtime would reject the whole setting,
// warn and use its default team instead.
inline bool read_team_setting(const char* text, unsigned long* first, bool* negative) {
    const char* p = text;
    if (!read_team_element(&p, first, negative)) {
        return false;
    }
    while (*p == ',') {
        ++p;
        unsigned long next = 0;
        bool next_negative = false;
        if (!read_team_element(&p, &next, &next_negative)) {
            return false;
        }
    }
    return *p == '\0';
}
