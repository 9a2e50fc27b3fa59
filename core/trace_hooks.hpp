#pragma once

// The hooks' work at each point and each hit step, on the worker's own record: every step reads
// the clock at its start and at its guard taken and nothing else, so that each meets the guard
// as any other does; the timed steps (one in trace_sample_every) also read it around the
// release.
//
// A timed step must enter its guard as an untimed one does: a delay before the attempt loses the
// race to a spinning waiter and makes the step wait longer than the others. So only once the
// guard is taken does a step count down to the next timed step, whose wait it then records.
#include <sys/resource.h>
#include <time.h>

#include "core/trace_clock.hpp"
#include "core/trace_format.hpp"
#include "core/trace_sample.hpp"
#include "core/trace_worker.hpp"

namespace vornek_trace {

inline bool delay_sample = false;  // VORNEK_TRACE_DELAY_FILE is set: the delayed sample is on
inline char delay_path[4096] = {};

inline void timeline_left(worker* w);

// When the marks are full, every second one is dropped and the stride doubles, so any run fits.
inline void mark(worker* w) {
    if (w->marks == trace_timeline_marks) {
        for (int i = 0; i < trace_timeline_marks / 2; ++i) {
            w->mark_ns[i] = w->mark_ns[2 * i + 1];
        }
        w->marks = trace_timeline_marks / 2;
        w->stride *= 2;
        w->next_mark = w->stride * (w->marks + 1);
        if (w->hits != w->next_mark) {
            return;
        }
    }
    w->mark_ns[w->marks++] = now_ns();
    w->next_mark += w->stride;
}

// Adds without a branch: the private tally counts its hits without one, and a branch on a point
// being inside, taken at random for pi/4 of them, would cost its twin a misprediction every few
// points. After every point hits differs from next_mark, so a miss never marks.
inline void point(bool inside) {
    worker* w = self;
    w->hits += inside ? 1 : 0;
    if (w->hits == w->next_mark) {
        mark(w);
    }
}

// A delayed step (VORNEK_TRACE_DELAY_FILE) is given a clock_gettime call before its attempt.
inline void delay_step(worker* w) {
    if (--w->until_delay == 0) {
        w->until_delay = trace_sample_every;
        w->delayed = true;
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        __asm__ volatile("" : : "r"(t.tv_nsec) : "memory");
    }
}

inline void enter() {
    worker* w = self;
    if (timeline_only) {
        return;
    }
    if (delay_sample) {
        delay_step(w);
    }
    w->enter_ticks = ticks_before();
    w->rest_ticks += w->enter_ticks - w->held_ticks;
    if (w->timing_draw) {
        w->timed_draw_ticks += w->enter_ticks - w->left_ticks;
        w->timing_draw = false;
    }
}

// A step that waited over trace_waited_over_ns took the counter from a sleeper when its
// thread's voluntary switches grew since the last step settled: a sleep takes longer than that
// wait, so no shorter step can have slept. A sleep in a release (the condition variable's
// section takes its mutex to leave) is counted at the next long wait.
inline void settle(worker* w) {
    w->settle = false;
    rusage usage {};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) {
        return;
    }
    const bool slept = usage.ru_nvcsw > w->switches_seen;
    w->switches_seen = usage.ru_nvcsw;
    if (slept && w->settle_took) {
        ++w->woken;
        if (w->settle_record != nullptr) {
            w->settle_record->kind = take_woken;
        }
    }
}

// The step's wait, and whether it took the counter from another worker, and on which CPU (read
// after the release, on the CPU that took it but for a move in between): the timed steps'
// owner changes by CPU stand for all.
inline void record_wait(worker* w, bool took, unsigned long long after) {
    const int cpu = current_cpu();
    const unsigned long long ticks = after > w->enter_ticks ? after - w->enter_ticks : 0;
    const long long wait = static_cast<long long>(static_cast<double>(ticks) * ns_per_tick);
    if (w->delayed) {
        w->delayed = false;
        ++w->delayed_samples;
        w->delayed_takes += took ? 1 : 0;
        w->delayed_waited += wait > trace_waited_over_ns ? 1 : 0;
        ++w->delayed_histogram[trace_wait_bucket(wait)];
        return;
    }
    // The histogram first, the count after: a stop reads them in the other order.
    ++w->wait_histogram[trace_wait_bucket(wait)];
    w->wait_max_ns = wait > w->wait_max_ns ? wait : w->wait_max_ns;
    w->waited += wait > trace_waited_over_ns ? 1 : 0;
    w->sampled_takes += took ? 1 : 0;
    w->take_cpu[static_cast<unsigned>(cpu) < trace_cpus ? cpu : trace_cpus] += took ? 1 : 0;
    ++w->samples;
}

// Whether the step just taken is timed is decided only now, after its attempt.
// Every step's wait goes into the ledger; the timed ones' into the histogram too.
inline void step_taken(worker* w, bool took, unsigned long long after) {
    w->wait_ticks += after - w->enter_ticks;
#ifdef VORNEK_TRACE_DOUBLE_WAITS
    w->wait_ticks += after - w->enter_ticks;  // a broken twin, for the tests: every wait told twice
#endif
    w->held_ticks = after;
    w->record_took = took;
    if (--w->until_sample == 0) {
        w->until_sample = trace_sample_every;
        w->timing = true;
        w->record = true;
    } else if (w->delayed) {
        w->record = true;
    }
}

// The recording of a timed step waits for the release: inside the section it would lengthen
// the very hold the step times, and every other worker's wait behind it.
inline void record_after_release(worker* w) {
    if (w->record) {
        w->record = false;
        record_wait(w, w->record_took, w->held_ticks);
    }
}


// The increment is done and the guard is about to be released: timed on the timed steps.
inline void leaving() {
    worker* w = self;
    if (w->timing) {
        w->leaving_ticks = ticks_before();
        const unsigned long long inside = w->leaving_ticks - w->held_ticks;
        w->timed_inside_ticks += inside;
        w->timed_held_up_ticks += inside > held_up_ticks ? inside : 0;
    }
}

// The guard is released: the hit step is over, and one that waited long is settled.
inline void left() {
    worker* w = self;
    if (timeline_only) {
        timeline_left(w);
        return;
    }
    if (w->timing) {
        w->left_ticks = ticks_before();
        w->timed_leave_ticks += w->left_ticks - w->leaving_ticks;
        w->timing = false;
        w->timing_draw = true;
    }
    record_after_release(w);
    if (w->settle) {
        settle(w);
    }
}

// The counter itself tells who had it last: another worker made the last hit exactly when the
// counter is not where this worker's own last hit left it. No shared word is added to the
// section, so the traced guard moves no more cache lines than the shipped one. The step's kind
// and its sampled take are noted at once; whether a long wait slept is settled after the
// release, out of the section.
//
// The take is timed by a read of the counter that waits for every load before it, the
// acquire's included (ticks_taken). A plain read, like the one before the attempt, may run ahead
// of an acquire that waits for the guard's cache line: it made the traced twins cheaper (the
// mutex 1.6 times the shipped program instead of 2.3) but moved the handoff's wait into the
// interval after it, and for an atomic add, read after the add, timed most handoffs before the
// take they followed: 97 % of the span went to takes by the same worker again, against 14 %
// with the ordered read (bench/results/timeline/read_cost.txt).
inline void taken(worker* w, long long counter, unsigned long long after) {
    const bool took = counter != w->counter_left && counter != 0;
    step_taken(w, took, after);
    const bool slow = after - w->enter_ticks > waited_ticks;
    w->takes += took ? 1 : 0;
    w->slow_takes += took && slow ? 1 : 0;
    w->first += counter == 0 ? 1 : 0;
    w->counter_left = counter + 1;
    const unsigned kind = counter == 0 ? take_first : took ? take_handoff : take_again;
#ifdef VORNEK_TRACE_MISORDERED_TAKES
    // A broken twin, for the tests: its takes timed backwards from a time far after the run.
    after = run_begin_ticks + (1ULL << 40) - (after - run_begin_ticks);
#endif
    w->settle_record = keep_take(&w->taken, static_cast<unsigned int>(counter), after, kind);
    w->settle = slow;
    w->settle_took = took;
}

// The timeline twin's take, inside the section: the counter's value kept for after the
// release, and the clock read only where the step is timed (one in trace_sample_every, by the
// worker's own count), for the hold. A sampled value is timed after the release: a read inside
// the section at the sampled values alone lengthened exactly the holds that open the sampled
// intervals, and with them the waits behind those holds, which a mutex's waiters then spent
// asleep (its sampled handoffs four times the mean of all; bench/results/fidelity).
inline void timeline_taken(worker* w, long long counter) {
    w->held_value = counter;
    w->held_sampled = trace_take_sampled(static_cast<unsigned int>(counter), w->taken.stride);
    w->held_noted = w->held_sampled;
    if (w->until_sample == 1) {
        w->held_ticks = ticks_taken();
        w->timing = true;
        w->held_noted = true;
    }
}

inline void held(long long counter) {
    worker* w = self;
    if (timeline_only) {
        timeline_taken(w, counter);
        return;
    }
    taken(w, counter, ticks_taken());
}

// An atomic increment, given the value it added to: no section, so the step ends where its wait
// does, and is settled at once. Its time is read after the add, which another worker's add may
// pass: its takes are not ordered by their times.
inline void acquired(long long counter) {
    worker* w = self;
    if (timeline_only) {
        timeline_taken(w, counter);
        w->timing = false;  // no section: no hold to time
        // A sampled add is timed by a plain read after it, as a section's release is: an ordered
        // one, dearer, lengthened the intervals it opens more (bench/results/fidelity).
        timeline_left(w);
        return;
    }
    const unsigned long long after = ticks_taken();
    taken(w, counter, after);
    w->unordered = true;
    if (w->timing) {
        w->left_ticks = after;
        w->timing = false;
        w->timing_draw = true;
    }
    record_after_release(w);
    if (w->settle) {
        settle(w);
    }
}

// A sampled or timed step's part of the timeline twin's release, apart from every step's few
// instructions: the sampled take's record, and the timed step's owner change by CPU.
inline void timeline_noted(worker* w, long long counter, bool took, unsigned long long now) {
    w->first += counter == 0 ? 1 : 0;
    if (w->held_sampled) {
        w->held_sampled = false;
        const unsigned kind = counter == 0 ? take_first : took ? take_handoff : take_again;
        w->settle_record =
            keep_sampled(&w->taken, static_cast<unsigned int>(counter),
                         now != 0 ? now : ticks_before(), kind);
    }
    if (w->timing) {
        w->timing = false;
        ++w->samples;
        w->sampled_takes += took ? 1 : 0;
        if (took) {
            const int cpu = current_cpu();
            ++w->take_cpu[static_cast<unsigned>(cpu) < trace_cpus ? cpu : trace_cpus];
        }
    }
}

// The timeline twin's release: the take's kind, counted at every step; a sampled or timed step's
// part; and, with the probe for sleep, whether the step can have slept: one that took over
// trace_slept_over_ns since the worker's last release is settled at once, so that the kernel's
// count of its switches is read just before any wait that can hold a sleep, never inside the
// section.
inline void timeline_left(worker* w) {
    const long long counter = w->held_value;
    // Value 0 is sampled at every stride: the first take always goes the noted way, and a
    // worker's counter_left, 0 until its first take, tells no owner change at 0.
    const bool took = counter != w->counter_left;
    w->takes += took ? 1 : 0;
    w->counter_left = counter + 1;
    w->until_sample = w->until_sample == 1 ? trace_sample_every : w->until_sample - 1;
    // With the probe for sleep, every step reads the clock after its release, and a sampled
    // one is timed by that read; without it, only a sampled one reads it.
    const unsigned long long now = timeline_sleeps ? ticks_before() : 0;
    if (timeline_sleeps) {
        w->settle_record = nullptr;
    }
    if (w->held_noted) {
        w->held_noted = false;
        timeline_noted(w, counter, took, now);
    }
    if (!timeline_sleeps) {
        return;
    }
    if (now - w->left_ticks > slept_ticks) {
        w->settle_took = took;
        settle(w);
    }
    w->left_ticks = now;
}

// Every return from the condition variable's wait; futile when the section is still taken.
inline void woken(bool still_taken) {
    worker* w = self;
    ++w->wakeups;
    w->futile += still_taken ? 1 : 0;
}

}  // namespace vornek_trace
