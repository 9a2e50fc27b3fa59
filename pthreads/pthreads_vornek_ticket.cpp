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

// Tells the CPU that this is a spin-wait loop, where it has such a hint.
static inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void* compute_pi(void* arg) {
    sample_points(worker_id_of(arg), points_per_thread, [] {
        VORNEK_TRACE_ENTER();
        const unsigned ticket = next_ticket.fetch_add(1, std::memory_order_relaxed);
        while (now_serving.load(std::memory_order_acquire) != ticket) {
            spin_pause();
        }
        VORNEK_TRACE_HELD(total_hits);
        total_hits = total_hits + 1;
        // Only the holder writes now_serving.
        now_serving.store(ticket + 1, std::memory_order_release);
    });
    return nullptr;
}

int main(int argc, char** argv) {
    return run_estimator(argc, argv, "pthreads_vornek_ticket");
}
