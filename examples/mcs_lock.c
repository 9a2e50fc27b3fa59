/* A guard of one's own written in C, for vornek --guard: a queue lock after Mellor-Crummey and
 * Scott. Each waiter spins on a flag of its own, in a node it keeps on its own thread, and the
 * holder hands the lock to the next node in the queue by clearing that node's flag: one cache
 * line moves per handoff, whatever the number of waiters.
 *
 *   vornek --guard examples/mcs_lock.c
 *
 * A file named .c is built as C (C11 atomics here) and gets <pthread.h>, <stdatomic.h> and
 * <stdbool.h> before it; it defines the four functions of a guard, and vornek calls its enter
 * and leave from the driver's loop. A C lock library's own header can be included instead, with
 * what it needs on a line of its own:
 *   // vornek-flags: -I/path/to/its/include -lits_library
 */
#include <stddef.h>

struct queue_node {
    _Atomic(struct queue_node*) next;
    atomic_bool waiting;
};

_Alignas(64) static _Atomic(struct queue_node*) tail = NULL;
static _Thread_local struct queue_node mine;

static inline void pause_spin(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

int critical_setup(void) {
    return 0;
}

int critical_teardown(void) {
    return 0;
}

static inline void critical_enter(int worker) {
    (void)worker;
    atomic_store_explicit(&mine.next, NULL, memory_order_relaxed);
    atomic_store_explicit(&mine.waiting, true, memory_order_relaxed);
    /* Acquire: the counter as the holder before left it, when the queue was empty. */
    struct queue_node* before = atomic_exchange_explicit(&tail, &mine, memory_order_acq_rel);
    if (before == NULL) {
        return;
    }
    atomic_store_explicit(&before->next, &mine, memory_order_release);
    while (atomic_load_explicit(&mine.waiting, memory_order_acquire)) {
        pause_spin();
    }
}

static inline void critical_leave(int worker) {
    (void)worker;
    struct queue_node* next = atomic_load_explicit(&mine.next, memory_order_acquire);
    if (next == NULL) {
        struct queue_node* expected = &mine;
        /* Release: no one waits, and the next to come sees the increment. */
        if (atomic_compare_exchange_strong_explicit(&tail, &expected, NULL, memory_order_release,
                                                    memory_order_relaxed)) {
            return;
        }
        /* A waiter has joined and is about to link its node. */
        while ((next = atomic_load_explicit(&mine.next, memory_order_acquire)) == NULL) {
            pause_spin();
        }
    }
    atomic_store_explicit(&next->waiting, false, memory_order_release);
}
