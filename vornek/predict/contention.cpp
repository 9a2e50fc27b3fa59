// The line handoff against its spinners and the atomic add under contention (contention.hpp).
#include "vornek/predict/contention.hpp"

#include <time.h>

#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/handoff.hpp"

namespace {

constexpr int repeats = 7;
constexpr long passes_per_repeat = 2000;  // line: passes of the word, each repeat
constexpr long adds_per_thread = 20000;   // atomic: adds by each thread, each repeat

double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct alignas(64) shared_line {
    std::atomic<long> word{0};
};

struct alignas(64) gate {
    std::atomic<int> ready{0};
    std::atomic<bool> give_up{false};
    double deadline_s = 0;
};

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// All `threads` pinned and waiting at the gate, or false when one could not be pinned or the
// deadline passed.
bool meet(gate& g, int threads) {
    g.ready.fetch_add(1);
    while (g.ready.load() < threads) {
        if (g.give_up.load(std::memory_order_relaxed) || now_s() > g.deadline_s) {
            g.give_up.store(true);
            return false;
        }
        relax();
    }
    return true;
}

// Thread `me` of `threads`: takes the word at every value that is its turn, and passes it on.
void pass_word(shared_line& l, gate& g, int me, int threads, int cpu) {
    if (!pin_this_thread(cpu).empty()) {
        g.give_up.store(true);
    }
    if (!meet(g, threads)) {
        return;
    }
    const long last = passes_per_repeat * threads;
    for (long turn = me; turn < last; turn += threads) {
        long spins = 0;
        while (l.word.load(std::memory_order_acquire) != turn) {
            if ((++spins & 1023) == 0 && (g.give_up.load() || now_s() > g.deadline_s)) {
                g.give_up.store(true);
                return;
            }
            relax();
        }
        l.word.store(turn + 1, std::memory_order_release);
    }
}

void add_word(shared_line& l, gate& g, int threads, int cpu) {
    if (!pin_this_thread(cpu).empty()) {
        g.give_up.store(true);
    }
    if (!meet(g, threads)) {
        return;
    }
    for (long i = 0; i < adds_per_thread; ++i) {
        l.word.fetch_add(1, std::memory_order_relaxed);
    }
}

// One repeat on the first `threads` CPUs: ns a pass (line) or a take (atomic), or -1.
double one_repeat(const std::vector<int>& cpus, int threads, bool line, double deadline_s) {
    shared_line l;
    gate g;
    g.deadline_s = deadline_s;
    std::vector<std::thread> pool;
    const double start = now_s();
    try {
        for (int i = 0; i < threads; ++i) {
            const int cpu = cpus[static_cast<size_t>(i)];
            pool.emplace_back([&l, &g, i, threads, cpu, line] {
                line ? pass_word(l, g, i, threads, cpu) : add_word(l, g, threads, cpu);
            });
        }
    } catch (const std::system_error&) {
        g.give_up.store(true);
    }
    for (std::thread& t : pool) {
        t.join();
    }
    if (g.give_up.load()) {
        return -1;
    }
    // The gate's wait is in the time; the repeats' median is taken over enough work to hide it.
    const double took = now_s() - start;
    const double takes = line ? static_cast<double>(passes_per_repeat * threads)
                              : static_cast<double>(adds_per_thread * threads);
    return 1e9 * took / takes;
}

bool measure_count(const std::vector<int>& cpus, int threads, bool line, double deadline_s,
                   spread* out) {
    std::vector<double> ns;
    for (int r = 0; r < repeats; ++r) {
        const double v = one_repeat(cpus, threads, line, deadline_s);
        if (v < 0) {
            return false;
        }
        ns.push_back(v);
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
                                   ": not measured within " + std::to_string(limit_s / 2) +
                                   " s, or a thread could not be pinned");
                break;
            }
            (line ? c.line : c.atomic).emplace_back(k, s);
        }
    }
    c.seconds = now_s() - start;
    return c;
}
