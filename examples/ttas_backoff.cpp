// A guard of one's own, for vornek --guard: a test-and-test-and-set lock with backoff. A waiter
// reads the lock until it looks free, and only then tries to take it with one exchange; after a
// failed try it backs off for a while that doubles up to a bound, so that waiters do not all
// rush at the line the moment it is released.
//
//   vornek --guard examples/ttas_backoff.cpp
//
// The file is written as a built-in guard is (pthreads/): it defines critical_setup,
// critical_teardown, critical_enter and critical_leave, between the driver's two headers, which
// vornek finds itself.
#include <atomic>

#include "pthreads/thread_driver.hpp"

alignas(cache_line_size) static std::atomic<bool> taken{false};

// Pauses between tries: the first backoff, and the bound it doubles up to.
constexpr int first_backoff = 4;
constexpr int most_backoff = 1024;

int critical_setup() {
    return 0;
}

int critical_teardown() {
    return 0;
}

static inline void critical_enter(int) {
    int backoff = first_backoff;
    for (;;) {
        // Acquire: the counter as the last holder left it.
        if (!taken.exchange(true, std::memory_order_acquire)) {
            return;
        }
        for (int i = 0; i < backoff; ++i) {
            spin_pause();
        }
        backoff = backoff < most_backoff ? 2 * backoff : most_backoff;
        // Read-only while it is held: the waiters share the line instead of stealing it.
        while (taken.load(std::memory_order_relaxed)) {
            spin_pause();
        }
    }
}

static inline void critical_leave(int) {
    // Release: the increment before the lock is seen free.
    taken.store(false, std::memory_order_release);
}

// The driver's worker routine around this guard.
#include "pthreads/thread_driver_worker.hpp"
