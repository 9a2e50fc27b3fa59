// A preload that counts the pthread_mutex_lock calls of the process it is loaded into and passes
// them on to the C library's; at exit it appends "PROGRAM CALLS" to the file that
// VORNEK_TEST_MUTEX_CALLS names: a process it did not reach writes nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> calls{0};

using mutex_call = int (*)(pthread_mutex_t*);

mutex_call real_lock = nullptr;
mutex_call real_unlock = nullptr;

__attribute__((constructor)) void find_real() {
    real_lock = reinterpret_cast<mutex_call>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    real_unlock = reinterpret_cast<mutex_call>(dlsym(RTLD_NEXT, "pthread_mutex_unlock"));
}

__attribute__((destructor)) void tell() {
    const char* file = std::getenv("VORNEK_TEST_MUTEX_CALLS");
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (file == nullptr || n <= 0) {
        return;
    }
    exe[n] = '\0';
    char line[4200];
    const int length = std::snprintf(line, sizeof line, "%s %ld\n", std::strrchr(exe, '/') + 1,
                                     calls.load());
    const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = write(fd, line, static_cast<size_t>(length));
        close(fd);
    }
}

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
    if (real_lock == nullptr) {
        find_real();
    }
    calls.fetch_add(1, std::memory_order_relaxed);
    return real_lock(m);
}

extern "C" int pthread_mutex_unlock(pthread_mutex_t* m) {
    if (real_unlock == nullptr) {
        find_real();
    }
    return real_unlock(m);
}
