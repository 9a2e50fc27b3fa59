// Guards the hit counter with an MCS queue lock: a worker joins the queue by swapping its own
// node in as the tail, then spins on that node alone until the worker ahead of it hands the lock
// over; leaving, the holder hands it to the next in line. First come, first served like the
// ticket lock, but every waiter spins on a cache line of its own, not on one that all of them
// read and every handoff writes.
#include <atomic>

#include "pthreads/thread_driver.hpp"

// A worker's place in the queue, on a cache line of its own: its worker spins on `waiting`, the
// worker queued behind it links itself in through `next`, and the worker ahead of it clears
// `waiting` to hand the lock over.
struct alignas(cache_line_size) queue_node {
    std::atomic<queue_node*> next{nullptr};
    std::atomic<bool> waiting{false};
};

// The last node of the queue, or none while the lock is free.
alignas(cache_line_size) static std::atomic<queue_node*> tail{nullptr};
// Each worker's node, in its thread's own storage: nothing to allocate per worker, whatever the
// thread count.
static thread_local queue_node node;

int critical_setup() {
    return 0;
}

int critical_teardown() {
    return 0;
}

static inline void critical_enter(int) {
    node.next.store(nullptr, std::memory_order_relaxed);
    node.waiting.store(true, std::memory_order_relaxed);
    // Release: a worker that queues behind this node finds it reset. Acquire: with no one
    // ahead, the counter as the last holder left it.
    queue_node* const ahead = tail.exchange(&node, std::memory_order_acq_rel);
    if (ahead == nullptr) {
        return;
    }
    // Release: the worker ahead sees this node reset before it clears `waiting`.
    ahead->next.store(&node, std::memory_order_release);
    // Acquire: the counter as the worker ahead left it.
    while (node.waiting.load(std::memory_order_acquire)) {
        spin_pause();
    }
}

static inline void critical_leave(int) {
    queue_node* behind = node.next.load(std::memory_order_acquire);
    if (behind == nullptr) {
        // No one behind: the lock is free again, the counter released to whoever swaps in next.
        queue_node* last = &node;
        if (tail.compare_exchange_strong(last, nullptr, std::memory_order_release,
                                         std::memory_order_relaxed)) {
            return;
        }
        // A worker has swapped itself in behind this node and is about to link it.
        while ((behind = node.next.load(std::memory_order_acquire)) == nullptr) {
            spin_pause();
        }
    }
    behind->waiting.store(false, std::memory_order_release);
}

// The driver's worker routine around this guard.
#include "pthreads/thread_driver_worker.hpp"
