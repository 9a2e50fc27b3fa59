#pragma once

// The counter's timeline, sampled by value. Every hit step knows the value it took the counter
// at, and the time it took it (the clock read the tracer makes at every guard taken anyway). A
// worker keeps the steps whose value is sampled (trace_format.hpp): merged by value after the
// run, each sampled value and the next give one interval between two consecutive takes of the
// counter, chosen by value, not by time or by worker, so that no kind of interval is chosen more
// often than it occurs. Every step writes its record, and only a sampled one moves on to the
// next slot: the sampled steps cost exactly what the others do, for a step made dearer than the
// others would lengthen the very intervals it samples.
#include "core/trace_format.hpp"

namespace vornek_trace {

struct take_record {
    unsigned long long ticks;  // the guard taken
    unsigned int value;        // the counter's value the step took it at
    unsigned int kind;         // a trace_take_kind
};

struct take_sample {
    unsigned int stride = trace_take_stride;  // a power of two
    int kept = 0;
    take_record records[trace_takes_kept];
};

// When the records are full, the stride doubles and only the values still sampled stay: any run
// fits, and every worker's values stay a superset of those of a worker whose stride is larger.
// (At a stride of 1, every value, the doubling keeps about three in four.)
inline void halve(take_sample* s) {
    const unsigned int next = 2 * s->stride;
    int kept = 0;
    for (int i = 0; i < s->kept; ++i) {
        if (trace_take_sampled(s->records[i].value, next)) {
            s->records[kept++] = s->records[i];
        }
    }
    s->kept = kept;
    s->stride = next;
}

// Writes the step's record and keeps it when its value is sampled; returns it, so that its kind
// can still be settled once the guard is released.
inline take_record* keep_take(take_sample* s, unsigned int value, unsigned long long ticks,
                              unsigned int kind) {
    if (s->kept == trace_takes_kept) {
        halve(s);
    }
    take_record* r = &s->records[s->kept];
    r->ticks = ticks;
    r->value = value;
    r->kind = kind;
    s->kept += trace_take_sampled(value, s->stride) ? 1 : 0;
    return r;
}

// The timeline twin's: only a sampled step writes its record, and its record is kept.
inline take_record* keep_sampled(take_sample* s, unsigned int value, unsigned long long ticks,
                                 unsigned int kind) {
    if (s->kept == trace_takes_kept) {
        halve(s);
        if (!trace_take_sampled(value, s->stride)) {
            return nullptr;
        }
    }
    take_record* r = &s->records[s->kept++];
    r->ticks = ticks;
    r->value = value;
    r->kind = kind;
    return r;
}

}  // namespace vornek_trace
