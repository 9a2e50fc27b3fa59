#pragma once

// The hardware floor under every guard of a shared counter: the time one cache line takes to
// move from one core to another, measured by two threads pinned to two CPUs that bounce one
// atomic word back and forth. Shared by bench/handoff and the calibration.
#include <string>
#include <utility>
#include <vector>

// The CPUs this process may run on, in increasing order; empty when they cannot be read.
std::vector<int> allowed_cpus();

// Pins the calling thread to one CPU: "" when it is done, else a one-line reason.
std::string pin_this_thread(int cpu);

// The pairs a handoff table covers: every pair of up to 16 CPUs, beyond that a fixed sample of
// 120 pairs (the same on every run), so that the table's time stays bounded.
std::vector<std::pair<int, int>> handoff_pairs(const std::vector<int>& cpus);

struct handoff_run {
    // One figure per repeat: a one-way handoff in ns, the repeat's round trips' time halved.
    std::vector<double> one_way_ns;
    // Non-empty when nothing was measured: a thread could not be started or pinned, or the
    // round trips did not end within the limit.
    std::string error;
};

// `repeats` runs of `trips` round trips between CPUs a and b, after a warm-up of a tenth as
// many; the two threads give up `limit_s` seconds after they start, whatever the other does.
handoff_run measure_handoff(int a, int b, long trips, int repeats, double limit_s);
