// A mutex of one's own for every program that takes pthread_mutex_t, loaded ahead of the C
// library: vornek --preload runs the rows whose guard is a pthread_mutex again with it.
//
//   c++ -O2 -shared -fPIC -o libspin_then_sleep_mutex.so examples/spin_then_sleep_mutex.cpp
//   vornek --preload ./libspin_then_sleep_mutex.so
//
// The lock is one word, the mutex's first, in three states: free (0), taken (1), and taken with
// sleepers perhaps waiting on it (2). A waiter spins a bounded while, then marks the word 2 and
// sleeps on it with a futex; a release that finds 2 wakes one sleeper. The C library's condition
// variable takes and releases the mutex's word by its own code, in the same three states, and
// notes the mutex's owner, which it checks is clear when it takes the word again: the release
// clears it too, and a condition variable works with this lock.
#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int spins_before_sleep = 100;

int* word(pthread_mutex_t* m) {
    return reinterpret_cast<int*>(m);
}

bool take_if(int* w, int expected, int desired) {
    return __atomic_compare_exchange_n(w, &expected, desired, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

void futex(int* w, int op, int value) {
    syscall(SYS_futex, w, op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

}  // namespace

extern "C" {

int pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t*) {
    __atomic_store_n(word(m), 0, __ATOMIC_RELAXED);
    return 0;
}

int pthread_mutex_destroy(pthread_mutex_t*) {
    return 0;
}

int pthread_mutex_trylock(pthread_mutex_t* m) {
    return take_if(word(m), 0, 1) ? 0 : EBUSY;
}

int pthread_mutex_lock(pthread_mutex_t* m) {
    int* const w = word(m);
    for (int i = 0; i < spins_before_sleep; ++i) {
        if (__atomic_load_n(w, __ATOMIC_RELAXED) == 0 && take_if(w, 0, 1)) {
            return 0;
        }
        __builtin_ia32_pause();
    }
    // Taken as 2 from here on: the holder cannot tell whether other sleepers remain.
    while (__atomic_exchange_n(w, 2, __ATOMIC_ACQUIRE) != 0) {
        futex(w, FUTEX_WAIT, 2);
    }
    return 0;
}

int pthread_mutex_unlock(pthread_mutex_t* m) {
    int* const w = word(m);
    m->__data.__owner = 0;
    if (__atomic_exchange_n(w, 0, __ATOMIC_RELEASE) == 2) {
        futex(w, FUTEX_WAKE, 1);
    }
    return 0;
}

}  // extern "C"
