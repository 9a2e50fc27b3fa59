#include "support/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <unordered_map>
#include <utility>

#include "core/escape.hpp"
#include "support/clock.hpp"

extern char** environ;

namespace {

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// A terminal stop, and the continue after it or after a SIGSTOP.
constexpr int pause_signals[] = {SIGTSTP, SIGCONT};

// The process groups of the children being run, one slot per concurrent run, read by the
// signal handler: lock-free atomics are async-signal-safe.
constexpr size_t group_slots = 64;
std::atomic<pid_t> groups[group_slots];
static_assert(std::atomic<pid_t>::is_always_lock_free);

size_t register_group(pid_t group) {
    for (size_t i = 0; i < group_slots; ++i) {
        pid_t free_slot = 0;
        if (groups[i].compare_exchange_strong(free_slot, group)) {
            return i;
        }
    }
    return group_slots;
}

void unregister_group(size_t slot) {
    if (slot < group_slots) {
        groups[slot].store(0);
    }
}

// Held shared from a fork until its child is registered, and alone while the leftovers are
// ended after a run: a child another thread has just started is never taken for a leftover.
pthread_rwlock_t fork_lock = PTHREAD_RWLOCK_INITIALIZER;

std::atomic<unsigned> pause_count{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

// Set once this process reaps what its children leave behind (end_whatever_children_leave).
std::atomic<bool> reaping_leftovers{false};

// Set by the signal handler before it ends the children. The handler runs on one thread while
// the others go on: a run started on another thread meanwhile is killed as soon as it is
// registered, never left running for the handler to wait on.
std::atomic<bool> ending{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Kills a child's process group and the child; async-signal-safe.
void kill_group(pid_t g) {
    kill(-g, SIGKILL);
    kill(g, SIGKILL);
}

// Lines the handler writes once it has ended the children: the signal, where and what.
struct signal_line {
    std::atomic<int> sig{0};
    int fd = -1;
    const char* text = nullptr;
};
signal_line signal_lines[8];

// Directories the handler removes, with the files in them, once it has ended the children.
std::atomic<const char*> removed_dirs[4];
static_assert(std::atomic<const char*>::is_always_lock_free);

// Removes what directory `fd` holds, down to `depth` directories below it, with
// async-signal-safe calls alone (getdents64 directly); closes `fd`.
void empty_dir_now(int fd, int depth) {
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        for (long at = 0; at < n;) {
            // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
            unsigned short length = 0;
            std::memcpy(&length, buffer + at + 16, sizeof length);
            const char* name = buffer + at + 19;
            if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
                unlinkat(fd, name, 0) != 0 && errno == EISDIR && depth > 0) {
                const int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub >= 0) {
                    empty_dir_now(sub, depth - 1);
                    unlinkat(fd, name, AT_REMOVEDIR);
                }
            }
            at += length;
        }
    }
    close(fd);
}

void remove_dir_now(const char* dir) {
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        empty_dir_now(fd, 2);
        rmdir(dir);
    }
}

bool is_run(pid_t pid) {
    for (const std::atomic<pid_t>& group : groups) {
        if (group.load() == pid) {
            return true;
        }
    }
    return false;
}

// The parent's process id from /proc/PID/stat, or 0; with open and read only, async-signal-safe.
pid_t parent_of(pid_t pid) {
    char path[32] = "/proc/";
    char digits[16];
    size_t n = 0;
    for (unsigned long v = static_cast<unsigned long>(pid); v > 0 || n == 0; v /= 10) {
        digits[n++] = static_cast<char>('0' + v % 10);
    }
    size_t at = 6;
    while (n > 0) {
        path[at++] = digits[--n];
    }
    std::memcpy(path + at, "/stat", 6);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char text[1024];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) {
        return 0;
    }
    // "PID (NAME) STATE PPID ...": the name may hold anything, so the last ')' ends it.
    ssize_t close_paren = got - 1;
    while (close_paren >= 0 && text[close_paren] != ')') {
        --close_paren;
    }
    ssize_t i = close_paren + 3;  // past ") " and the state
    while (i < got && text[i] == ' ') {
        ++i;
    }
    pid_t parent = 0;
    for (; close_paren >= 0 && i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
        parent = parent * 10 + (text[i] - '0');
    }
    return parent;
}

struct dirent64_record {
    unsigned long long ino;
    long long off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// The processes a scan of /proc found to descend from no process of this one, each by its
// pid and the inode number the kernel gave its /proc entry: a process that reuses the pid gets
// an entry made anew, with a number of its own. Such a process can never become this one's
// child, since an orphan is handed only to an ancestor that reaps orphans or to init, so the
// scans after the runs read no more of it. Kept only by those scans, under the fork lock.
using pid_inodes = std::unordered_map<pid_t, unsigned long long>;
using parents_read = std::unordered_map<pid_t, std::pair<pid_t, unsigned long long>>;
struct scan_memory {
    pid_inodes others;        // found to descend from none of this process's
    parents_read read_now;    // this round's reads: each pid's parent and inode number
    pid_inodes still_others;  // this round's entries found among `others`
};
scan_memory after_runs;

// Of the processes read in one scan, by pid with their parents, those that descend from no
// process of this one: whose chain of parents ends, read in this same scan, at no parent (pid
// 0: init, or the kernel's threads' parent) without passing through this process. A chain with
// a link not read (a process that ended meanwhile, or one whose parent could not be read)
// settles nothing, and its processes are read again in the next scan.
pid_inodes settle_others(const parents_read& read, const pid_inodes& kept, pid_t self) {
    pid_inodes others = kept;
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, entry] : read) {
            const pid_t parent = entry.first;
            if (pid == self || others.count(pid) != 0 || parent == self) {
                continue;
            }
            if ((parent == 0 && pid <= 2) || others.count(parent) != 0) {
                others.emplace(pid, entry.second);
                grew = true;
            }
        }
    }
    return others;
}

// Kills and reaps every child of this process that no run is watching, until none is left:
// what its children left behind, handed to this process as they ended, and then what those
// leave. With open, getdents64, read, kill and waitpid only, async-signal-safe, when `memory`
// is null; given the processes found to descend from none of this one's, it reads none of them
// again and keeps there the ones this scan finds.
void end_leftovers(scan_memory* memory = nullptr) {
    const pid_t self = getpid();
    // Each round ends one generation; a bound, should something fork faster than it is killed.
    for (int round = 0; round < 1000; ++round) {
        const int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            return;
        }
        int ended = 0;
        if (memory != nullptr) {
            memory->read_now.clear();
            memory->still_others.clear();
        }
        alignas(8) char buffer[8192];
        long got = 0;
        while ((got = syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0) {
            for (long at = 0; at < got;) {
                const auto* d = reinterpret_cast<const dirent64_record*>(buffer + at);
                at += d->reclen;
                pid_t pid = 0;
                const char* c = d->name;
                for (; *c >= '0' && *c <= '9'; ++c) {
                    pid = pid * 10 + (*c - '0');
                }
                if (*c != '\0' || pid <= 0) {
                    continue;
                }
                if (memory != nullptr) {
                    const auto known = memory->others.find(pid);
                    if (known != memory->others.end() && known->second == d->ino) {
                        memory->still_others.emplace(pid, d->ino);
                        continue;
                    }
                }
                const pid_t parent = parent_of(pid);
                if (memory != nullptr) {
                    memory->read_now.emplace(pid, std::make_pair(parent, d->ino));
                }
                if (parent != self || is_run(pid)) {
                    continue;
                }
                kill(pid, SIGKILL);
                while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
                ++ended;
            }
        }
        close(dir);
        if (memory != nullptr) {
            memory->others = settle_others(memory->read_now, memory->still_others, self);
        }
        if (ended == 0) {
            return;
        }
    }
}

void signal_groups(int sig) {
    for (const std::atomic<pid_t>& group : groups) {
        const pid_t g = group.load();
        if (g > 0) {
            kill(-g, sig);
        }
    }
}

// A terminal stop stops the children first, then this process; SIGCONT continues them.
void stop_with_children(int sig) {
    const int saved_errno = errno;
    pause_count.fetch_add(1);
    if (sig == SIGTSTP) {
        signal_groups(SIGSTOP);
        raise(SIGSTOP);
    } else {
        signal_groups(SIGCONT);
    }
    errno = saved_errno;
}

// Waits until the child `g` has ended, killing it first: a child registered by another thread
// after the handler's first kills is killed here too.
void kill_and_wait(pid_t g) {
    if (g <= 0) {
        return;
    }
    kill_group(g);
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(g), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

void end_children_and_reraise(int sig) {
    const int saved_errno = errno;
    ending.store(true);
    for (const std::atomic<pid_t>& group : groups) {
        const pid_t g = group.load();
        if (g > 0) {
            kill_group(g);
        }
    }
    if (reaping_leftovers.load()) {
        // Once a child has ended, what it started is this process's to end.
        for (const std::atomic<pid_t>& group : groups) {
            kill_and_wait(group.load());
        }
        end_leftovers();
    }
    bool removing = false;
    for (const std::atomic<const char*>& dir : removed_dirs) {
        removing = removing || dir.load() != nullptr;
    }
    // The children killed have ended before what they wrote is removed.
    for (const std::atomic<pid_t>& group : groups) {
        if (removing) {
            kill_and_wait(group.load());
        }
    }
    for (const std::atomic<const char*>& dir : removed_dirs) {
        if (const char* d = dir.load()) {
            remove_dir_now(d);
        }
    }
    for (const signal_line& line : signal_lines) {
        if (line.sig.load() == sig) {
            ssize_t ignored = write(line.fd, line.text, std::strlen(line.text));
            (void)ignored;
        }
    }
    // Blocked until this handler returns, then it ends the process with the default action.
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved_errno;
}

bool valid_env_change(const std::string& change) {
    if (!change.empty() && change[0] == '-') {
        return change.size() > 1 && change.find('=') == std::string::npos;
    }
    const size_t equals = change.find('=');
    return equals != std::string::npos && equals > 0;
}

// The child's environment, built before the fork: between fork and exec only async-signal-safe
// calls are allowed, and setenv is not one.
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    for (const std::string& change : changes) {
        const bool remove = change[0] == '-';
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

// A descriptor closed when it goes out of scope.
struct descriptor {
    int fd = -1;
    descriptor() = default;
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor() { close_now(); }
    void close_now() {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
};

// Moves a new descriptor off 0, 1 and 2: where the caller has closed its standard streams, a
// new pipe lands there, and the child's dup2 onto its own 0, 1 and 2 would then undo itself.
bool above_standard(descriptor& d, int fd) {
    if (fd >= 0 && fd <= 2) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int e = errno;
        close(fd);
        errno = e;
        fd = moved;
    }
    d.fd = fd;
    return fd >= 0;
}

bool make_pipe(descriptor& read_end, descriptor& write_end) {
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    if (!above_standard(read_end, fds[0])) {
        const int e = errno;
        close(fds[1]);
        errno = e;
        return false;
    }
    return above_standard(write_end, fds[1]);
}

bool open_file(descriptor& d, const char* path, int flags) {
    return above_standard(d, open(path, flags | O_CLOEXEC));
}

// Keeps the first and the last halves of a stream within a fixed limit. All memory is taken
// before the child starts, so reading it cannot fail for want of memory; none of it is written
// before the child writes, so a child that prints little costs the pages it printed, not the
// limit's.
struct capture {
    size_t head_limit;
    std::string kept;                // the head, then the tail appended in order at the end
    std::unique_ptr<char[]> ring;    // the tail as a ring buffer, its bytes unset until written
    size_t ring_size;
    size_t ring_at = 0;
    size_t ring_used = 0;
    size_t total = 0;

    explicit capture(size_t limit)
        : head_limit(limit / 2), ring(new char[limit - limit / 2]), ring_size(limit - limit / 2) {
        kept.reserve(limit);
    }

    void add(const char* data, size_t n) {
        total += n;
        const size_t to_head = std::min(n, head_limit - kept.size());
        kept.append(data, to_head);
        data += to_head;
        n -= to_head;
        const size_t size = ring_size;
        if (n == 0 || size == 0) {
            return;
        }
        if (n >= size) {
            std::memcpy(ring.get(), data + n - size, size);
            ring_at = 0;
            ring_used = size;
            return;
        }
        const size_t first = std::min(n, size - ring_at);
        std::memcpy(ring.get() + ring_at, data, first);
        std::memcpy(ring.get(), data + first, n - first);
        ring_at = (ring_at + n) % size;
        ring_used = std::min(size, ring_used + n);
    }

    // The kept bytes in order, and how many were dropped.
    size_t finish(std::string& to) {
        if (ring_used < ring_size) {
            kept.append(ring.get(), ring_used);
        } else {
            kept.append(ring.get() + ring_at, ring_size - ring_at);
            kept.append(ring.get(), ring_at);
        }
        to.swap(kept);
        return total - to.size();
    }
};

// True once the child has exited; it stays a zombie until reaped, so its pid and its process
// group cannot be reused meanwhile and killing the group stays safe.
bool has_exited(pid_t pid) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno == ECHILD;  // reaped behind our back (SIGCHLD ignored): gone all the same
    }
    return info.si_pid == pid;
}

// Kills the child's group and reaps the child on every way out of run_program.
struct child_owner {
    pid_t pid = -1;
    size_t slot = group_slots;
    int wstatus = 0;
    rusage usage{};
    bool reaped = false;
    bool collected = false;  // its exit status and resource usage were read

    void kill_all() const {
        kill(-pid, SIGKILL);
        // The child may have moved itself into another group.
        if (!reaped && !has_exited(pid)) {
            kill(pid, SIGKILL);
        }
    }
    void reap() {
        if (pid <= 0 || reaped) {
            return;
        }
        kill_all();
        // Unregistered and reaped with no leftover ended in between, which would reap it first.
        pthread_rwlock_rdlock(&fork_lock);
        unregister_group(slot);
        pid_t got = -1;
        while ((got = wait4(pid, &wstatus, 0, &usage)) < 0 && errno == EINTR) {
        }
        pthread_rwlock_unlock(&fork_lock);
        collected = got == pid;
        reaped = true;
    }
    ~child_owner() { reap(); }
};

// A caller that ignores SIGCHLD (or asks not to keep zombies) would have the kernel reap the child
// before its exit status could be read: the runner takes the default action back.
void keep_exit_statuses() {
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) == 0 &&
        (current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT) != 0)) {
        struct sigaction restored {};
        restored.sa_handler = SIG_DFL;
        sigemptyset(&restored.sa_mask);
        sigaction(SIGCHLD, &restored, nullptr);
    }
}

// What a run needs before its fork: between fork and exec only async-signal-safe calls are
// allowed, so the child's arguments, environment and descriptors are all made here.
struct launch {
    std::vector<std::string> argv_strings;
    std::vector<std::string> env_strings;
    std::vector<char*> argv;
    std::vector<char*> envp;
    descriptor out_read, out_write, err_read, err_write, null_in, dev_full;
    // Closed on a successful exec; otherwise the child writes its errno into it.
    descriptor exec_read, exec_write;
};

// The arguments and environment, or why the program cannot be run with them.
std::string prepare(const std::string& path, const std::vector<std::string>& args,
                    const run_options& options, launch& l) {
    for (const std::string& change : options.env) {
        if (!valid_env_change(change)) {
            return "cannot run " + path + ": environment entry " + quote_text(change) +
                   " is neither NAME=VALUE nor -NAME";
        }
    }
    l.argv_strings = {path};
    l.argv_strings.insert(l.argv_strings.end(), args.begin(), args.end());
    l.argv = pointers(l.argv_strings);
    l.env_strings = child_environment(options.env);
    l.envp = pointers(l.env_strings);
    const bool capture_out = options.out == stdout_target::capture;
    if ((capture_out && !make_pipe(l.out_read, l.out_write)) || !make_pipe(l.err_read, l.err_write) ||
        !make_pipe(l.exec_read, l.exec_write) || !open_file(l.null_in, "/dev/null", O_RDONLY) ||
        (options.out == stdout_target::dev_full && !open_file(l.dev_full, "/dev/full", O_WRONLY))) {
        return std::string("cannot make the pipes to run ") + path + ": " + std::strerror(errno);
    }
    return "";
}

// The handlers of this runner are no program's: the child takes the default actions back.
void take_back(int s) {
    struct sigaction current {};
    sigaction(s, nullptr, &current);
    if (current.sa_handler == end_children_and_reraise || current.sa_handler == stop_with_children) {
        signal(s, SIG_DFL);
    }
}

// The child, from its fork to the program's exec, with async-signal-safe calls only.
[[noreturn]] void become_program(const std::string& path, const run_options& options,
                                 const launch& l, pid_t parent) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(127);  // the runner is already gone
    }
    for (const int s : handled_signals) {
        take_back(s);
    }
    for (const int s : pause_signals) {
        take_back(s);
    }
    // The caller may ignore SIGPIPE; the program under test gets the default action back.
    signal(SIGPIPE, SIG_DFL);
    dup2(l.null_in.fd, 0);
    switch (options.out) {
        case stdout_target::capture: dup2(l.out_write.fd, 1); break;
        case stdout_target::dev_full: dup2(l.dev_full.fd, 1); break;
        case stdout_target::closed: close(1); break;
    }
    dup2(l.err_write.fd, 2);
    if (options.address_space != 0) {
        const rlimit limit{options.address_space, options.address_space};
        setrlimit(RLIMIT_AS, &limit);
    }
    if (options.nproc_limit != 0) {
        const rlimit limit{options.nproc_limit, options.nproc_limit};
        setrlimit(RLIMIT_NPROC, &limit);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(path.c_str(), l.argv.data(), l.envp.data());
    const int e = errno;
    ssize_t ignored = write(l.exec_write.fd, &e, sizeof e);
    (void)ignored;
    _exit(127);
}

// Forks the child into a process group of its own, registered before any signal of ours can end
// this process (its child would be left running), and closes this side's copies of the child's
// ends. Returns fork's errno, or 0; `started_at` is the clock at the fork.
int start(const std::string& path, const run_options& options, launch& l, child_owner* child,
          double* started_at) {
    sigset_t handled;
    sigemptyset(&handled);
    for (const int s : handled_signals) {
        sigaddset(&handled, s);
    }
    sigset_t caller_mask;
    pthread_sigmask(SIG_BLOCK, &handled, &caller_mask);
    const pid_t parent = getpid();
    *started_at = monotonic_s();
    pthread_rwlock_rdlock(&fork_lock);
    child->pid = fork();
    if (child->pid == 0) {
        become_program(path, options, l, parent);
    }
    const int fork_errno = child->pid < 0 ? errno : 0;
    if (child->pid > 0) {
        setpgid(child->pid, child->pid);
        child->slot = register_group(child->pid);
        if (ending.load()) {
            kill_group(child->pid);
        }
    }
    pthread_rwlock_unlock(&fork_lock);
    pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
    l.out_write.close_now();
    l.err_write.close_now();
    l.exec_write.close_now();
    l.null_in.close_now();
    l.dev_full.close_now();
    return fork_errno;
}

// Whether the exec went through: its pipe closes with nothing in it. Else its errno.
bool exec_went_through(launch& l, int* exec_errno) {
    ssize_t got = 0;
    do {
        got = read(l.exec_read.fd, exec_errno, sizeof *exec_errno);
    } while (got < 0 && errno == EINTR);
    l.exec_read.close_now();
    return got == 0;
}

// The child being watched: when it exited, and what the time limit has done to it.
struct watch {
    double start = 0;
    double exited_at = -1;
    double stop_sent_at = -1;  // when the stop signal went to the child, or -1
    bool killed = false;
    bool killed_in_grace = false;
    bool timed_out = false;
    double own_cpu_s = -1;    // the child's own threads' CPU time at the limit
    double stopped_at = -1;   // when it was seen stopped, until seen going on again
    bool went_on = false;     // a stop of it ended during the run
    double stopped_s = 0;     // how long the stops that ended lasted, as seen
};

// The CPU time of the process's own threads, its children's not counted, or -1.
double own_threads_cpu_s(pid_t pid) {
    clockid_t clock{};
    timespec t{};
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) {
        return -1;
    }
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Whether the child was stopped or went on since the last look: a stop from outside is in its
// wall time. The reports are the kernel's (waitid), each taken once.
void note_stops(pid_t pid, double t, watch* w) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WCONTINUED | WNOHANG) == 0 &&
           info.si_pid == pid) {
        if (info.si_code == CLD_STOPPED && w->stopped_at < 0) {
            w->stopped_at = t;
        } else if (info.si_code == CLD_CONTINUED) {
            w->went_on = true;
            w->stopped_s += w->stopped_at >= 0 ? t - w->stopped_at : 0;
            w->stopped_at = -1;
        }
        info = siginfo_t{};
    }
}

// At the time limit the stop signal, or the kill; after the stop's grace, the kill.
void enforce_limit(const run_options& options, double t, child_owner& child, watch* w) {
    const double limit = options.time_limit_s;
    if (w->exited_at < 0 && limit > 0 && !w->timed_out && t >= w->start + limit) {
        w->timed_out = true;
        w->own_cpu_s = own_threads_cpu_s(child.pid);
        if (options.stop_signal != 0) {
            kill(child.pid, options.stop_signal);
            w->stop_sent_at = t;
        } else {
            child.kill_all();
            w->killed = true;
        }
    }
    if (w->exited_at < 0 && w->stop_sent_at >= 0 && !w->killed &&
        t >= w->stop_sent_at + options.stop_grace_s) {
        child.kill_all();
        w->killed = true;
        w->killed_in_grace = true;
    }
}

// How long to wait for the next event: the end of the grace after the exit, the time limit, or
// the end of the stop's grace, whichever is ahead; a minute at most.
int wait_ms(const run_options& options, double t, const watch& w, bool have_pidfd) {
    double until = -1;
    if (w.exited_at >= 0) {
        until = w.exited_at + options.exit_grace_s;
    } else if (options.time_limit_s > 0 && !w.timed_out) {
        until = w.start + options.time_limit_s;
    } else if (w.stop_sent_at >= 0 && !w.killed) {
        until = w.stop_sent_at + options.stop_grace_s;
    }
    int ms = until < 0 ? 60000 : static_cast<int>(std::min(60.0, until - t) * 1000) + 1;
    // Without a pidfd (an old kernel) the exit is seen by asking every few milliseconds; a stop
    // from outside, which wakes nothing here, is looked for every stop_check_ms.
    if (w.exited_at < 0) {
        ms = std::min(ms, have_pidfd ? stop_check_ms : 10);
    }
    return ms;
}

// Reads the pipes until the child has exited and they are closed, or the grace after its exit
// has run out. Returns poll's errno where watching failed, or 0.
int watch_child(const run_options& options, child_owner& child, launch& l, capture* out,
                capture* err, watch* w) {
    // The exit is seen as it happens through a pidfd.
    descriptor pidfd;
    above_standard(pidfd, static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0)));
    descriptor* pipes[2] = {&l.out_read, &l.err_read};
    capture* sinks[2] = {out, err};
    while (true) {
        const double t = monotonic_s();
        if (w->exited_at < 0) {
            note_stops(child.pid, t, w);
        }
        if (w->exited_at < 0 && has_exited(child.pid)) {
            w->exited_at = t;
        }
        enforce_limit(options, t, child, w);
        const bool pipes_open = l.out_read.fd >= 0 || l.err_read.fd >= 0;
        if (w->exited_at >= 0 && (!pipes_open || t >= w->exited_at + options.exit_grace_s)) {
            return 0;
        }
        pollfd fds[3] = {{l.out_read.fd, POLLIN, 0},
                         {l.err_read.fd, POLLIN, 0},
                         {w->exited_at < 0 ? pidfd.fd : -1, POLLIN, 0}};
        const int ready = poll(fds, 3, wait_ms(options, t, *w, pidfd.fd >= 0));
        if (ready < 0 && errno != EINTR && errno != EAGAIN) {
            return errno;
        }
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->add(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                pipes[i]->close_now();
            }
        }
    }
}

// The child reaped, and what it printed, how it ended and what it cost.
void collect(child_owner& child, launch& l, capture& out, capture& err,
             const watch& w, run_result* result) {
    result->timed_out = w.timed_out;
    result->killed_in_grace = w.killed_in_grace;
    result->own_cpu_at_limit_s = w.own_cpu_s;
    // Seen stopped last, yet it ended without being killed: it went on just before, unseen. One
    // killed while stopped was stuck, not paused: its run ran to the time limit.
    const bool went_on_unseen = w.stopped_at >= 0 && w.exited_at >= 0 && !w.killed;
    result->stopped = w.went_on || went_on_unseen;
    result->stopped_s = w.stopped_s + (went_on_unseen ? w.exited_at - w.stopped_at : 0);
    result->left_behind = w.exited_at >= 0 && (l.out_read.fd >= 0 || l.err_read.fd >= 0);
    l.out_read.close_now();
    l.err_read.close_now();
    child.reap();
    if (reaping_leftovers.load()) {
        pthread_rwlock_wrlock(&fork_lock);
        end_leftovers(&after_runs);
        pthread_rwlock_unlock(&fork_lock);
    }
    result->wall_s = (w.exited_at >= 0 ? w.exited_at : monotonic_s()) - w.start;
    result->out_cut = out.finish(result->out);
    result->err_cut = err.finish(result->err);
    result->user_s = seconds_of(child.usage.ru_utime);
    result->sys_s = seconds_of(child.usage.ru_stime);
    result->voluntary_switches = child.usage.ru_nvcsw;
    result->involuntary_switches = child.usage.ru_nivcsw;
    if (WIFEXITED(child.wstatus)) {
        result->status = WEXITSTATUS(child.wstatus);
    } else if (WIFSIGNALED(child.wstatus)) {
        result->signal = WTERMSIG(child.wstatus);
    }
}

run_result run_checked(const std::string& path, const std::vector<std::string>& args,
                       const run_options& options) {
    run_result result;
    keep_exit_statuses();
    launch l;
    result.err = prepare(path, args, options, l);
    if (!result.err.empty()) {
        return result;
    }
    capture out(options.out == stdout_target::capture ? options.capture_limit : 0);
    capture err(options.capture_limit);
    watch w;
    child_owner child;
    const int fork_errno = start(path, options, l, &child, &w.start);
    if (child.pid < 0) {
        result.err = std::string("cannot start ") + path + ": " + std::strerror(fork_errno);
        return result;
    }
    int exec_errno = 0;
    result.started = exec_went_through(l, &exec_errno);
    const int poll_errno = watch_child(options, child, l, &out, &err, &w);
    collect(child, l, out, err, w, &result);
    if (!result.started) {
        result.err = "cannot run " + path + ": " + std::strerror(exec_errno);
    } else if (!child.collected) {
        // Without its status a run cannot count as a success, whatever it printed.
        result.started = false;
        result.err = "cannot collect the exit status of " + path;
    } else if (poll_errno != 0) {
        result.started = false;
        result.err = "cannot watch " + path + ": " + std::strerror(poll_errno);
    }
    return result;
}

}  // namespace

run_result run_program(const std::string& path, const std::vector<std::string>& args,
                       const run_options& options) {
    try {
        return run_checked(path, args, options);
    } catch (const std::exception&) {
        // Only allocation fails here (std::bad_alloc, or std::length_error for a capture
        // limit beyond any memory); a child already started was killed and reaped on the way.
        run_result result;
        try {
            result.err = "cannot run " + path + ": out of memory";
        } catch (const std::exception&) {
            result.err = "out of memory";  // short enough to need no allocation
        }
        return result;
    }
}

pid_t running_group() {
    for (const std::atomic<pid_t>& group : groups) {
        const pid_t g = group.load();
        if (g > 0) {
            return g;
        }
    }
    return 0;
}

namespace {

// Installs `handler` for `sig`, unless this process was started ignoring it: then it stays
// ignored.
void handle_unless_ignored(int sig, void (*handler)(int), int flags) {
    struct sigaction current {};
    if (sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
        return;
    }
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(sig, &action, nullptr);
}

}  // namespace

unsigned pauses() {
    return pause_count.load();
}

void pause_children_with_this_process() {
    for (const int s : pause_signals) {
        handle_unless_ignored(s, stop_with_children, SA_RESTART);
    }
}

void end_whatever_children_leave() {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {
        reaping_leftovers.store(true);
    }
}

void remove_on_signal(const char* dir) {
    for (std::atomic<const char*>& slot : removed_dirs) {
        const char* free_slot = nullptr;
        if (slot.compare_exchange_strong(free_slot, dir)) {
            return;
        }
    }
}

void forget_on_signal(const char* dir) {
    for (std::atomic<const char*>& slot : removed_dirs) {
        const char* held = dir;
        slot.compare_exchange_strong(held, nullptr);
    }
}

void say_on_signal(int sig, int fd, const char* text) {
    for (signal_line& line : signal_lines) {
        if (line.sig.load() == 0) {
            line.fd = fd;
            line.text = text;
            line.sig.store(sig);
            return;
        }
    }
}

void end_children_on_signals() {
    for (const int s : handled_signals) {
        handle_unless_ignored(s, end_children_and_reraise, 0);
    }
}
