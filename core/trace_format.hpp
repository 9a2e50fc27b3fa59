#pragma once

// The trace's fixed shape, written by the tracer in the traced twins and read back by vornek: its
// records and their fields, how many hit steps are timed, what counts as a wait, and the buckets
// of the wait histogram.
//
// The trace is text: the line "vornek-trace 1"; the header, one "NAME VALUE" record for each of
// trace_header_fields (one that is not required only where it holds); for each worker a
// "worker ID" record with the figures of trace_worker_fields in their order, its ledger and cpus
// records (below; not in a stopped run's trace), its counter and takes records (below; not in a
// stopped run's trace either), its "waits ID BUCKET:COUNT..." and its "timeline ID STRIDE
// MARK..."; and "end".

inline constexpr char trace_magic[] = "vornek-trace";
inline constexpr int trace_version = 1;

// The header: the run as a whole.
struct trace_header {
    long long run_ns = 0;          // from the start of the run to its end, or to the stop
    long long stopped = 0;         // 1: told to stop, the figures are of the hits done by then
    long long sample_every = 0;    // trace_sample_every
    long long waited_over_ns = 0;  // trace_waited_over_ns
    long long unordered = 0;       // 1: the takes were timed after an atomic add, outside any
                                   // section, so that a later take may be timed earlier
    long long timeline_only = 0;   // 1: the timeline twin's, with no ledger and no waits but
                                   // the timed steps' holds
    long long read_ns = 0;         // the timeline twin's: what one ordered clock read costs,
                                   // which each sampled interval holds and no other does
};

struct trace_header_field {
    const char* name;
    long long trace_header::*member;
    bool required;
};

inline constexpr trace_header_field trace_header_fields[] = {
    {"run_ns", &trace_header::run_ns, true},
    {"stopped", &trace_header::stopped, false},
    {"sample_every", &trace_header::sample_every, true},
    {"waited_over_ns", &trace_header::waited_over_ns, true},
    {"unordered", &trace_header::unordered, false},
    {"timeline_only", &trace_header::timeline_only, false},
    {"read_ns", &trace_header::read_ns, false},
};

// The figures of one worker's record; times from the start of the run.
struct trace_worker_figures {
    long long begin_ns = 0;  // its share of the points begins
    long long end_ns = 0;    // and ends
    long long hits = 0;
    long long takes = 0;  // hits at which it took the counter from another worker
    long long samples = 0;  // timed hit steps
    long long sampled_takes = 0;  // of the timed hit steps, those at which it took the counter
    long long waited = 0;  // timed hit steps that waited over trace_waited_over_ns
    long long wait_max_ns = 0;
    long long futile = 0;  // futile wake-ups: the section was still taken
    long long wakeups = 0;  // returns from the condition variable's wait, futile ones included
    long long run_ns = -1;  // on a CPU during its share; -1 when the kernel did not say
    long long queue_ns = -1;  // runnable but waiting for a CPU during its share
};

inline constexpr long long trace_worker_figures::*trace_worker_fields[] = {
    &trace_worker_figures::begin_ns,    &trace_worker_figures::end_ns,
    &trace_worker_figures::hits,        &trace_worker_figures::takes,
    &trace_worker_figures::samples,     &trace_worker_figures::sampled_takes,
    &trace_worker_figures::waited,      &trace_worker_figures::wait_max_ns,
    &trace_worker_figures::futile,      &trace_worker_figures::wakeups,
    &trace_worker_figures::run_ns,      &trace_worker_figures::queue_ns,
};

// A worker's ledger, in a "ledger ID" record after its "worker ID" record: its share of the
// points told apart by the clock reads at every hit step's start and at its guard taken, in ns;
// the timed steps' split of what follows the guard taken (holding it, leaving, drawing up to the
// next entry); and the kernel's counts of its switches during the share. Then "cpus ID
// CPU:TAKES...", its timed steps' owner changes by the CPU it took the counter on, "-" for a CPU
// unknown. A trace of a stopped run has neither.
struct trace_ledger_figures {
    long long wait_ns = 0;  // from each hit step's start to its guard taken
    long long rest_ns = 0;  // from each guard taken (or the share's start) to the next step's start
                            // (or the share's end): holding, leaving and drawing points
    // Of the timed steps: from the guard taken to the release begun, the release, and the
    // drawing after it up to the next step's start; and of inside, the steps that took over
    // trace_held_up_ns.
    long long timed_inside_ns = 0;
    long long timed_leave_ns = 0;
    long long timed_draw_ns = 0;
    long long timed_held_up_ns = 0;
    long long sleeps = -1;       // voluntary switches, -1 when the kernel did not say
    long long preemptions = -1;  // involuntary switches
    long long tracer_ns = 0;     // the tracer's reads of the kernel's figures at the share's ends
    long long slow_takes = 0;    // owner changes after a wait over trace_waited_over_ns: those
                                 // to a taker that had slept are among them
};

inline constexpr long long trace_ledger_figures::*trace_ledger_fields[] = {
    &trace_ledger_figures::wait_ns,          &trace_ledger_figures::rest_ns,
    &trace_ledger_figures::timed_inside_ns,  &trace_ledger_figures::timed_leave_ns,
    &trace_ledger_figures::timed_draw_ns,    &trace_ledger_figures::timed_held_up_ns,
    &trace_ledger_figures::sleeps,           &trace_ledger_figures::preemptions,
    &trace_ledger_figures::tracer_ns,        &trace_ledger_figures::slow_takes,
};

// A worker's hit steps told apart by the counter's value, in a "counter ID" record: the step
// took the counter at the value its own last step left (the same worker again), or at another,
// left by another worker (a handoff). A handoff is to a worker that slept when its wait was over
// trace_waited_over_ns and its thread's count of voluntary switches grew. The kinds of all
// workers add up to the hits but one: the step that took the counter at 0 ends no interval.
struct trace_counter_figures {
    long long first = 0;    // 1 for the worker whose step took the counter at 0
    long long again = 0;    // took it where its own last step had left it
    long long handoff = 0;  // took it from another worker, without having slept
    long long woken = 0;    // took it from another worker, having slept
    long long last_value = -1;  // the value its last step took the counter at, -1 for none
    long long last_ns = 0;      // when, from the start of the run
};

inline constexpr long long trace_counter_figures::*trace_counter_fields[] = {
    &trace_counter_figures::first,      &trace_counter_figures::again,
    &trace_counter_figures::handoff,    &trace_counter_figures::woken,
    &trace_counter_figures::last_value, &trace_counter_figures::last_ns,
};

// The sampled takes, in a "takes ID STRIDE VALUE:NS:KIND..." record: the worker's steps whose
// value is sampled at the stride, in the order it took them, with when (ns from the start of the
// run) and their kind. The stride starts at trace_take_stride and doubles whenever a worker's
// trace_takes_kept records are full.
//
// A value starts a sampled interval, to the take of the next value, at one in `stride` of the
// values, chosen by a hash of the value: not by the value modulo the stride, which a worker's
// own periodic work (its timed steps, one in trace_sample_every, and its marks) would keep out
// of the sampled intervals. Value 0 starts one at every stride; every value that starts one at a
// stride starts one at every smaller stride. A value is kept when it starts an interval or ends
// one.
inline bool trace_take_starts(unsigned long long value, unsigned long long stride) {
    return (((value * 0x9E3779B97F4A7C15ULL) >> 32) & (stride - 1)) == 0;
}

inline bool trace_take_sampled(unsigned long long value, unsigned long long stride) {
    return trace_take_starts(value, stride) || (value > 0 && trace_take_starts(value - 1, stride));
}
enum trace_take_kind : unsigned { take_first = 0, take_again = 1, take_handoff = 2, take_woken = 3 };
inline constexpr char trace_take_kind_letters[] = "fahw";
#ifdef VORNEK_TRACE_ALL_TAKES
// The all-values build of bench/timeline_check: every take kept, against which the sample of
// the traced twins is checked. It pays what they pay at every step (each step writes its record
// and moves on or not), and its records are never read by vornek.
inline constexpr unsigned trace_take_stride = 1;
inline constexpr int trace_takes_kept = 1 << 22;
#else
inline constexpr unsigned trace_take_stride = 64;
inline constexpr int trace_takes_kept = 16384;
#endif

// The CPUs whose owner changes are told apart; the others count as unknown.
inline constexpr int trace_cpus = 1024;
// An increment that takes longer than this inside the section was held up: interrupted,
// preempted or descheduled while it held the guard.
inline constexpr long long trace_held_up_ns = 1000;

// Timing every hit step would cost more than some guards; one in sample_every is timed.
inline constexpr int trace_sample_every = 64;
// A timed step "waited" when it took longer than this to enter: a few cache-line handoffs.
inline constexpr long long trace_waited_over_ns = 1000;
// The time at every stride-th hit of a worker is kept in this many marks.
inline constexpr int trace_timeline_marks = 1024;
// The wait histogram: exact below 16 ns, then eight buckets per power of two.
inline constexpr int trace_wait_buckets = 16 + 8 * 40;

inline int trace_wait_bucket(long long ns) {
    if (ns < 16) {
        return ns < 0 ? 0 : static_cast<int>(ns);
    }
    const int e = 63 - __builtin_clzll(static_cast<unsigned long long>(ns));
    const int b = 16 + (e - 4) * 8 + static_cast<int>((ns >> (e - 3)) & 7);
    return b < trace_wait_buckets ? b : trace_wait_buckets - 1;
}

// The shortest wait a bucket holds.
inline long long trace_bucket_low_ns(int b) {
    if (b < 16) {
        return b;
    }
    const int e = (b - 16) / 8 + 4;
    return static_cast<long long>(8 + (b - 16) % 8) << (e - 3);
}

// The wait a bucket stands for: its middle.
inline double trace_bucket_ns(int b) {
    if (b < 16) {
        return b;
    }
    const int e = (b - 16) / 8 + 4;
    const int sub = (b - 16) % 8;
    const double width = static_cast<double>(1ULL << (e - 3));
    return (8 + sub) * width + width / 2;
}
