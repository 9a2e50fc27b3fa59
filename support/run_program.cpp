#include "support/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

extern char** environ;

namespace {

double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// The child's environment, built before the fork: between fork and exec only async-signal-safe
// calls are allowed, and setenv is not one.
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    for (const std::string& change : changes) {
        const bool remove = !change.empty() && change[0] == '-';
        const std::string name = remove ? change.substr(1) : change.substr(0, change.find('='));
        for (size_t i = env.size(); i-- > 0;) {
            if (env[i].compare(0, name.size() + 1, name + "=") == 0) {
                env.erase(env.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (!remove) {
            env.push_back(change);
        }
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (std::string& s : strings) {
        p.push_back(s.data());
    }
    p.push_back(nullptr);
    return p;
}

void close_pipe(int fds[2]) {
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) {
            close(fds[i]);
            fds[i] = -1;
        }
    }
}

}  // namespace

run_result run_program(const std::string& path, const std::vector<std::string>& args,
                       const run_options& options) {
    run_result result;
    std::vector<std::string> argv_strings{path};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers(argv_strings);
    std::vector<std::string> env_strings = child_environment(options.env);
    std::vector<char*> envp = pointers(env_strings);

    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    // Closed on a successful exec; otherwise the child writes its errno into it.
    int exec_pipe[2] = {-1, -1};
    const int dev_full = options.out == stdout_target::dev_full
                             ? open("/dev/full", O_WRONLY | O_CLOEXEC)
                             : -1;
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
        pipe2(exec_pipe, O_CLOEXEC) != 0 ||
        (options.out == stdout_target::dev_full && dev_full < 0)) {
        result.err = std::string("cannot make the pipes to run ") + path + ": " +
                     std::strerror(errno);
        close_pipe(out_pipe);
        close_pipe(err_pipe);
        close_pipe(exec_pipe);
        if (dev_full >= 0) {
            close(dev_full);
        }
        return result;
    }

    const double start = now_s();
    const pid_t pid = fork();
    if (pid == 0) {
        switch (options.out) {
            case stdout_target::capture: dup2(out_pipe[1], 1); break;
            case stdout_target::dev_full: dup2(dev_full, 1); break;
            case stdout_target::closed: close(1); break;
        }
        dup2(err_pipe[1], 2);
        if (options.address_space != 0) {
            const rlimit limit{options.address_space, options.address_space};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (options.nproc_limit != 0) {
            const rlimit limit{options.nproc_limit, options.nproc_limit};
            setrlimit(RLIMIT_NPROC, &limit);
        }
        // The caller may ignore SIGPIPE; the program under test gets the default action back.
        signal(SIGPIPE, SIG_DFL);
        execve(path.c_str(), argv.data(), envp.data());
        const int e = errno;
        ssize_t ignored = write(exec_pipe[1], &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    const int fork_errno = errno;
    close(out_pipe[1]);
    out_pipe[1] = -1;
    close(err_pipe[1]);
    err_pipe[1] = -1;
    close(exec_pipe[1]);
    exec_pipe[1] = -1;
    if (dev_full >= 0) {
        close(dev_full);
    }
    if (pid < 0) {
        result.err = std::string("cannot start ") + path + ": " + std::strerror(fork_errno);
        close_pipe(out_pipe);
        close_pipe(err_pipe);
        close_pipe(exec_pipe);
        return result;
    }

    int exec_errno = 0;
    ssize_t got = 0;
    do {
        got = read(exec_pipe[0], &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    close_pipe(exec_pipe);
    result.started = got == 0;

    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    while (open_fds > 0) {
        int wait_ms = -1;
        if (options.time_limit_s > 0) {
            const double left = start + options.time_limit_s - now_s();
            if (left <= 0) {
                if (!result.timed_out) {
                    kill(pid, SIGKILL);
                    result.timed_out = true;
                }
            } else {
                wait_ms = static_cast<int>(left * 1000) + 1;
            }
        }
        const int ready = poll(fds, 2, result.timed_out ? -1 : wait_ms);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (pollfd& f : fds) {
        if (f.fd >= 0) {
            close(f.fd);
        }
    }

    int wstatus = 0;
    rusage usage{};
    while (wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
    }
    result.wall_s = now_s() - start;
    result.user_s = seconds(usage.ru_utime);
    result.sys_s = seconds(usage.ru_stime);
    result.voluntary_switches = usage.ru_nvcsw;
    result.involuntary_switches = usage.ru_nivcsw;
    if (WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        result.signal = WTERMSIG(wstatus);
    }
    if (!result.started) {
        result.err = "cannot run " + path + ": " + std::strerror(exec_errno);
    }
    return result;
}
