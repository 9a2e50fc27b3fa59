#include "support/handoff.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

namespace {

using steady = std::chrono::steady_clock;

// The bounced word, alone on its cache line, and what the two threads tell each other apart
// from it, on a line of its own so that reading it does not pull the word away.
struct handoff_state {
    alignas(64) std::atomic<unsigned long> value{0};
    alignas(64) std::atomic<int> ready{0};
    std::atomic<bool> gave_up{false};
    steady::time_point deadline;
    long warm = 0;
    long trips = 0;
    int repeats = 0;
    // The first thread's time stamps: at the start of each repeat and at the end of the last.
    std::vector<steady::time_point> stamps;
    std::string pin_error[2];
};

// Spins until the word holds `want`; false past the deadline or once the other thread gave up.
// The clock and the other thread's flag are read only now and then, to keep the spin tight.
bool wait_for(handoff_state& s, unsigned long want) {
    for (unsigned spins = 1;; ++spins) {
        if (s.value.load(std::memory_order_acquire) == want) {
            return true;
        }
        if (spins % 1024 == 0 &&
            (s.gave_up.load(std::memory_order_relaxed) || steady::now() > s.deadline)) {
            return false;
        }
    }
}

// Both threads pinned, or false: one could not be, or the other did not get there in time.
bool start_together(handoff_state& s, int side, int cpu) {
    s.pin_error[side] = pin_this_thread(cpu);
    if (!s.pin_error[side].empty()) {
        s.gave_up.store(true);
        return false;
    }
    s.ready.fetch_add(1);
    while (s.ready.load() < 2) {
        if (s.gave_up.load() || steady::now() > s.deadline) {
            s.gave_up.store(true);
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// The first thread writes the odd values, the second the even ones; each store hands the line
// to the other core, which is spinning on it. The first also stamps the time at every repeat.
void bounce(handoff_state& s, int side, int cpu) {
    if (!start_together(s, side, cpu)) {
        return;
    }
    const long total = s.warm + s.trips * s.repeats;
    for (long i = 0; i <= total; ++i) {
        const unsigned long mine =
            2 * static_cast<unsigned long>(i) + static_cast<unsigned long>(side);
        if (side == 1 && i == total) {
            return;
        }
        if (!wait_for(s, mine)) {
            s.gave_up.store(true);
            return;
        }
        if (side == 0 && i >= s.warm && (i - s.warm) % s.trips == 0) {
            s.stamps.push_back(steady::now());
        }
        if (i < total) {
            s.value.store(mine + 1, std::memory_order_release);
        }
    }
}

std::string failure(const handoff_state& s, int a, int b, double limit_s) {
    char text[160];
    for (int side = 0; side < 2; ++side) {
        if (!s.pin_error[side].empty()) {
            return s.pin_error[side];
        }
    }
    std::snprintf(text, sizeof text,
                  "CPUs %d and %d did not hand a line back and forth within %g s", a, b, limit_s);
    return text;
}

}  // namespace

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (size_t c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &set)) {
                cpus.push_back(static_cast<int>(c));
            }
        }
    }
    return cpus;
}

std::string pin_this_thread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    int error = EINVAL;
    if (cpu >= 0 && cpu < CPU_SETSIZE) {
        CPU_SET(static_cast<size_t>(cpu), &set);
        error = pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    return error == 0
               ? ""
               : "cannot pin a thread to CPU " + std::to_string(cpu) + ": " + std::strerror(error);
}

std::vector<std::pair<int, int>> handoff_pairs(const std::vector<int>& cpus) {
    std::vector<std::pair<int, int>> pairs;
    const size_t n = cpus.size();
    if (n <= 16) {
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = i + 1; j < n; ++j) {
                pairs.emplace_back(cpus[i], cpus[j]);
            }
        }
        return pairs;
    }
    // A fixed linear congruential sequence.
    unsigned long long state = 12345;
    const auto next = [&state, n] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<size_t>((state >> 33) % n);
    };
    while (pairs.size() < 120) {
        size_t i = next();
        size_t j = next();
        if (i == j) {
            continue;
        }
        if (i > j) {
            std::swap(i, j);
        }
        const std::pair<int, int> p(cpus[i], cpus[j]);
        if (std::find(pairs.begin(), pairs.end(), p) == pairs.end()) {
            pairs.push_back(p);
        }
    }
    return pairs;
}

handoff_run measure_handoff(int a, int b, long trips, int repeats, double limit_s) {
    handoff_run run;
    handoff_state s;
    s.warm = trips / 10 + 1;
    s.trips = std::max(1L, trips);
    s.repeats = std::max(1, repeats);
    s.stamps.reserve(static_cast<size_t>(s.repeats) + 1);
    s.deadline = steady::now() + std::chrono::duration_cast<steady::duration>(
                                     std::chrono::duration<double>(limit_s));
    std::thread first;
    try {
        first = std::thread(bounce, std::ref(s), 0, a);
        std::thread second(bounce, std::ref(s), 1, b);
        second.join();
    } catch (const std::system_error& e) {
        s.gave_up.store(true);
        run.error = std::string("cannot start a thread: ") + e.what();
    }
    if (first.joinable()) {
        first.join();
    }
    if (run.error.empty() && s.stamps.size() != static_cast<size_t>(s.repeats) + 1) {
        run.error = failure(s, a, b, limit_s);
    }
    if (!run.error.empty()) {
        return run;
    }
    for (size_t k = 0; k + 1 < s.stamps.size(); ++k) {
        const double ns =
            std::chrono::duration<double, std::nano>(s.stamps[k + 1] - s.stamps[k]).count();
        run.one_way_ns.push_back(ns / (2.0 * static_cast<double>(s.trips)));
    }
    return run;
}
