#pragma once

// Runs a program as a shell would and captures what it says.
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

struct run_result {
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;   // the signal that ended it, or 0
    std::string out;
    std::string err;
};

// `env` entries are NAME=VALUE to set or -NAME to remove; `address_space` (bytes) caps the
// child's virtual memory when non-zero.
inline run_result run_program(const std::string& path, const std::vector<std::string>& args,
                              const std::vector<std::string>& env = {},
                              unsigned long address_space = 0) {
    int out_pipe[2];
    int err_pipe[2];
    run_result result;
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        return result;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        for (const std::string& e : env) {
            if (e[0] == '-') {
                unsetenv(e.c_str() + 1);
            } else {
                const size_t eq = e.find('=');
                setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
            }
        }
        if (address_space != 0) {
            const rlimit limit{address_space, address_space};
            setrlimit(RLIMIT_AS, &limit);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
    }
    return result;
}

// A small pattern match for error lines: '#' stands for one or more digits, '*' for one or more
// characters other than a newline; everything else matches itself.
inline bool matches(const char* text, const char* pattern) {
    if (*pattern == '\0') {
        return *text == '\0';
    }
    if (*pattern == '#' || *pattern == '*') {
        const char p = *pattern;
        const char* t = text;
        while (*t != '\0' && (p == '#' ? (*t >= '0' && *t <= '9') : *t != '\n')) {
            ++t;
            if (matches(t, pattern + 1)) {
                return true;
            }
        }
        return false;
    }
    return *text == *pattern && matches(text + 1, pattern + 1);
}

inline bool matches(const std::string& text, const std::string& pattern) {
    return matches(text.c_str(), pattern.c_str());
}
