// Guards the hit counter with a ticket lock: every waiter takes the next ticket and spins until
// its number is served, so the counter passes from worker to worker in the order they asked
// for it.
#include <atomic>

#include "pthreads/thread_driver.hpp"

// Each on its own cache line: every arrival writes the first, every waiter reads the second.
// Both wrap modulo 2^32, which only their equality has to survive.
alignas(cache_line_size) static std::atomic<unsigned> next_ticket{0};
alignas(cache_line_size) static std::atomic<unsigned> now_serving{0};

int critical_setup() {
    return 0;
}

int critical_teardown() {
    return 0;
}

static inline void critical_enter(int) {
    const unsigned ticket = next_ticket.fetch_add(1, std::memory_order_relaxed);
    while (now_serving.load(std::memory_order_acquire) != ticket) {
        spin_pause();
    }
}

static inline void critical_leave(int) {
    // Only the holder writes now_serving, and the ticket served is its own.
    now_serving.store(now_serving.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// The driver's worker routine around this guard.
#include "pthreads/thread_driver_worker.hpp"
