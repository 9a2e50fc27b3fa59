// The line handoff against its spinners and the atomic add under contention (contention.hpp).
#include "vornek/predict/contention.hpp"

#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/handoff.hpp"

namespace {

constexpr int repeats = 5;
constexpr long window_us = 3000;  // each repeat counts what its threads did in this window

double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The word: free after `last` held it (2 x last), or held (2 x holder + 1).
struct alignas(64) shared_line {
    std::atomic<long> word{0};
};

struct alignas(64) gate {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::atomic<long> done{0};
};

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Pinned, then waiting for the start: false when the thread could not be pinned or was stopped.
bool start(gate& g, int cpu) {
    if (!pin_this_thread(cpu).empty()) {
        g.failed.store(true);
    }
    g.ready.fetch_add(1);
    while (!g.go.load(std::memory_order_acquire)) {
        if (g.stop.load(std::memory_order_relaxed)) {
            return false;
        }
        relax();
    }
    return !g.failed.load();
}

// Takes the word whenever it is free and another thread held it last, and frees it at once:
// every take hands the line on from one spinner to another. A thread preempted takes no part,
// and the others go on.
void pass_word(shared_line& l, gate& g, long me, int cpu) {
    if (!start(g, cpu)) {
        return;
    }
    long passes = 0;
    while (!g.stop.load(std::memory_order_relaxed)) {
        long seen = l.word.load(std::memory_order_relaxed);
        if ((seen & 1) == 0 && seen != 2 * me &&
            l.word.compare_exchange_weak(seen, 2 * me + 1, std::memory_order_acquire)) {
            l.word.store(2 * me, std::memory_order_release);
            ++passes;
        } else {
            relax();
        }
    }
    g.done.fetch_add(passes);
}

void add_word(shared_line& l, gate& g, int cpu) {
    if (!start(g, cpu)) {
        return;
    }
    long adds = 0;
    while (!g.stop.load(std::memory_order_relaxed)) {
        l.word.fetch_add(1, std::memory_order_relaxed);
        ++adds;
    }
    g.done.fetch_add(adds);
}

// One repeat on the first `threads` CPUs: ns a pass (line) or a take (atomic), or -1.
double one_repeat(const std::vector<int>& cpus, int threads, bool line, double deadline_s) {
    shared_line l;
    gate g;
    std::vector<std::thread> pool;
    try {
        for (int i = 0; i < threads; ++i) {
            const int cpu = cpus[static_cast<size_t>(i)];
            pool.emplace_back([&l, &g, i, cpu, line] {
                line ? pass_word(l, g, i + 1, cpu) : add_word(l, g, cpu);
            });
        }
    } catch (const std::system_error&) {
        g.failed.store(true);
    }
    while (g.ready.load() < static_cast<int>(pool.size()) && now_s() < deadline_s) {
        std::this_thread::yield();
    }
    const bool all_ready = g.ready.load() == threads && !g.failed.load();
    const double t0 = now_s();
    g.go.store(all_ready, std::memory_order_release);
    if (all_ready) {
        std::this_thread::sleep_for(std::chrono::microseconds(window_us));
    }
    g.stop.store(true);
    const double took = now_s() - t0;
    for (std::thread& t : pool) {
        t.join();
    }
    const long done = g.done.load();
    return all_ready && done > 0 ? 1e9 * took / static_cast<double>(done) : -1;
}

bool measure_count(const std::vector<int>& cpus, int threads, bool line, double deadline_s,
                   spread* out) {
    // A repeat in which a thread could not start, or none ran (their CPUs busy with other work),
    // is made again while there is time.
    std::vector<double> ns;
    while (static_cast<int>(ns.size()) < repeats) {
        if (now_s() >= deadline_s) {
            return false;
        }
        const double v = one_repeat(cpus, threads, line, deadline_s);
        if (v > 0) {
            ns.push_back(v);
        }
    }
    *out = spread_of(ns);
    return true;
}

}  // namespace

std::vector<int> contention_counts(int most) {
    std::vector<int> counts;
    for (int k = 1; k < most; k *= 2) {
        counts.push_back(k);
    }
    if (most >= 1) {
        counts.push_back(most);
    }
    return counts;
}

contention_costs measure_contention(const std::vector<int>& cpus, double limit_s) {
    contention_costs c;
    const double start = now_s();
    const int n = static_cast<int>(cpus.size());
    for (const bool line : {true, false}) {
        const double deadline = start + (line ? limit_s / 2 : limit_s);
        for (const int k : contention_counts(line ? n - 1 : n)) {
            spread s;
            if (!measure_count(cpus, line ? k + 1 : k, line, deadline, &s)) {
                c.errors.push_back(std::string(line ? "line." : "atomic.") + std::to_string(k) +
                                   ": not measured in time, or a thread could not be pinned");
                break;
            }
            (line ? c.line : c.atomic).emplace_back(k, s);
        }
    }
    c.seconds = now_s() - start;
    return c;
}
