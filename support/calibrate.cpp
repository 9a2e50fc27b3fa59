/*
 * Times how fast the machine passes work between threads: how long a futex wake takes to get a
 * sleeping thread running, what the FUTEX_WAKE call costs, and how long a handoff takes between
 * two CPUs. calibrate runs one sequence over a sorted CPU list, and the order matters: the pair
 * handoffs come before the near and far wakes, because the fastest and slowest pairs choose the
 * CPUs for those. Each wake test is a ping-pong between two pinned threads that share one
 * wake_test, whose per-round records are reduced to a median and quartiles. Failures and skipped
 * measurements are recorded as text beside the figures, so one failed step does not stop the later
 * ones.
 */
#include "support/calibrate.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <system_error>
#include <thread>

#include "support/clock.hpp"
#include "support/handoff.hpp"

namespace {

// Monotonic, so a change of the wall clock cannot distort a difference, and comparable across
// threads: a wake is stamped by its sender and its arrival by the sleeper.
long long now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Returns what the kernel returns: the number of threads woken for a wake, 0 for a wait that was
// woken, or -1 with errno set.
long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}


std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", s);
    return text;
}

std::string pair_name(int a, int b) {
    return "CPUs " + std::to_string(a) + " and " + std::to_string(b);
}

// One side of a wake test: the word it sleeps on, how many wakes it was sent, when the latest
// was sent, and per round what it saw.
struct alignas(64) wake_side {
    // The number of wakes sent to this side so far. It starts at 0 and wake `round` stores round +
    // 1, so the side waits for wake r while the word is at most r.
    std::atomic<uint32_t> word{0};
    std::atomic<long long> sent_ns{0};
    // On a new cache line, away from the two atomics that the other side writes. The owner fills
    // this vector, while the waker fills `slept` and `call_ns`. All three get their full size
    // before the threads start, so neither thread resizes them.
    alignas(64) std::vector<double> latency_ns;
    // Per round: the wake found this side asleep in the kernel (FUTEX_WAKE woke one). A wake
    // that comes before the sleeper is in the kernel is no wake-to-run, and is left out.
    std::vector<char> slept;
    // Per round: how long the waker's FUTEX_WAKE call took, which a sleeper makes dearer than a
    // call that finds none.
    std::vector<double> call_ns;
    std::string error;
};

struct wake_test {
    wake_side side[2];
    std::atomic<int> ready{0};
    std::atomic<bool> gave_up{false};
    // An absolute time on the clock of now_ns, set before the threads start and shared by both
    // sides.
    long long deadline_ns = 0;
    int rounds = 0;
};

// The word changes before the wake is sent, so no wake is lost: a side that has not yet gone to
// sleep finds the new value and FUTEX_WAIT refuses to sleep. The stamp is stored before the
// release store of the word, which is why it can be relaxed itself.
void send_wake(wake_side& to, int round) {
    const long long sent = now_ns();
    to.sent_ns.store(sent, std::memory_order_relaxed);
    to.word.store(static_cast<uint32_t>(round) + 1, std::memory_order_release);
    const long woken = futex(&to.word, FUTEX_WAKE_PRIVATE, 1, nullptr);
    to.call_ns[static_cast<size_t>(round)] = static_cast<double>(now_ns() - sent);
    // Recorded with the receiver, next to the latency it qualifies. A count of 0 means the
    // receiver was not asleep, and the round is dropped later.
    to.slept[static_cast<size_t>(round)] = woken == 1;
}

// Sleeps until wake `round` arrives, in slices of at most 10 ms so that the other side giving
// up is seen soon; false at the deadline or on a failed call.
bool await_wake(wake_test& t, wake_side& me, int round) {
    // If the word has already moved on, the loop is skipped and this entry time yields a
    // meaningless latency, possibly negative. The waker found no sleeper in that case, so `slept`
    // keeps the value out of the samples.
    long long woke_ns = now_ns();
    while (me.word.load(std::memory_order_acquire) <= static_cast<uint32_t>(round)) {
        const long long left = std::min(t.deadline_ns - woke_ns, 10000000LL);
        if (left <= 0 || t.gave_up.load()) {
            me.error = "timed out";
            return false;
        }
        // The cap of 10,000,000 ns keeps `left` below one second, so it fits the nanoseconds field
        // with zero seconds.
        const timespec slice{0, static_cast<long>(left)};
        // The kernel sleeps only while the word still equals `round`; otherwise the call fails
        // with EAGAIN. That, a signal and the end of a slice are all normal here: the loop tests
        // the word again.
        const long rc = futex(&me.word, FUTEX_WAIT_PRIVATE, static_cast<uint32_t>(round), &slice);
        woke_ns = now_ns();
        if (rc != 0 && errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) {
            me.error = std::string("FUTEX_WAIT failed: ") + std::strerror(errno);
            return false;
        }
    }
    // The acquire load that ended the loop makes the sender's stamp for this round visible.
    me.latency_ns[static_cast<size_t>(round)] =
        static_cast<double>(woke_ns - me.sent_ns.load(std::memory_order_relaxed));
    return true;
}

// Side 0 wakes side 1 and sleeps until woken back; side 1 the other way round.
void wake_loop(wake_test& t, int me, int cpu) {
    wake_side& mine = t.side[me];
    wake_side& other = t.side[1 - me];
    mine.error = pin_this_thread(cpu);
    if (!mine.error.empty()) {
        t.gave_up.store(true);
        return;
    }
    // Neither side starts its rounds until both are pinned, so no thread start or migration falls
    // inside a measured round.
    t.ready.fetch_add(1);
    while (t.ready.load() < 2) {
        if (t.gave_up.load() || now_ns() > t.deadline_ns) {
            mine.error = "timed out";
            t.gave_up.store(true);
            return;
        }
        std::this_thread::yield();
    }
    for (int r = 0; r < t.rounds; ++r) {
        // Past the limit a side stops at once, waking nobody: the other, asleep, must end its
        // own wait.
        if (now_ns() > t.deadline_ns) {
            mine.error = "timed out";
            t.gave_up.store(true);
            return;
        }
        // Side 0 opens each round and side 1 answers after its own wait, so the wakes strictly
        // alternate and each side gets one per round. If both waited first, neither would ever be
        // woken.
        if (me == 0) {
            send_wake(other, r);
        }
        if (!await_wake(t, mine, r)) {
            t.gave_up.store(true);
            return;
        }
        if (me == 1) {
            send_wake(other, r);
        }
    }
}

// The wakes that found their thread asleep, past the warm-up, or an error line.
figure measure_wake_once(const std::string& key, int a, int b, const calibrate_options& o,
                         std::string* error, std::vector<double>* calls) {
    figure f{key, a == b ? std::vector<int>{a} : std::vector<int>{a, b}, {}};
    wake_test t;
    t.rounds = std::max(1, o.wake_round_trips);
    t.deadline_ns = now_ns() + static_cast<long long>(o.wake_limit_s * 1e9);
    for (wake_side& s : t.side) {
        s.latency_ns.assign(static_cast<size_t>(t.rounds), 0);
        s.slept.assign(static_cast<size_t>(t.rounds), 0);
        s.call_ns.assign(static_cast<size_t>(t.rounds), 0);
    }
    // Declared outside the try block so that it can be joined on either path: the thread refers to
    // `t`, which must outlive it.
    std::thread first;
    try {
        first = std::thread(wake_loop, std::ref(t), 0, a);
        std::thread second(wake_loop, std::ref(t), 1, b);
        second.join();
    } catch (const std::system_error& e) {
        // If the second thread cannot start, this stops the first one, which would otherwise wait
        // for its partner until the deadline.
        t.gave_up.store(true);
        t.side[0].error = std::string("cannot start a thread: ") + e.what();
    }
    if (first.joinable()) {
        first.join();
    }
    const std::string where = a == b ? "CPU " + std::to_string(a) : pair_name(a, b);
    for (const wake_side& s : t.side) {
        if (!s.error.empty()) {
            *error = key + " (" + where + "): " +
                     (s.error == "timed out"
                          ? "the wakes did not end within " + seconds_text(o.wake_limit_s)
                          : s.error);
            return f;
        }
    }
    std::vector<double> samples;
    for (const wake_side& s : t.side) {
        // The first tenth of the rounds is warm-up: of 2000 rounds, 0 to 199 are skipped. With
        // fewer than 10 rounds the division gives 0 and none are.
        for (size_t r = static_cast<size_t>(t.rounds / 10); r < s.slept.size(); ++r) {
            if (s.slept[r] != 0) {
                samples.push_back(s.latency_ns[r]);
                calls->push_back(s.call_ns[r]);
            }
        }
    }
    if (samples.empty()) {
        *error = key + " (" + where + "): no wake found its thread asleep";
        return f;
    }
    f.ns = spread_of(samples);
    return f;
}

// On a busy machine a round's sleeper can be woken before it has gone to sleep at every round
// (seen on 2 CPUs with tests beside it): such a measurement has no wake to keep, and is made
// again, up to wake_tries times in all.
constexpr int wake_tries = 3;

figure measure_wake(const std::string& key, int a, int b, const calibrate_options& o,
                    std::string* error, std::vector<double>* calls) {
    figure f;
    std::vector<double> these;
    for (int tries = 0; tries < wake_tries; ++tries) {
        error->clear();
        these.clear();
        f = measure_wake_once(key, a, b, o, error, &these);
        // This matches the wording of the error in measure_wake_once, so the two texts must change
        // together. Success or a different error ends the tries at once.
        if (error->find("no wake found its thread asleep") == std::string::npos) {
            break;
        }
    }
    calls->insert(calls->end(), these.begin(), these.end());
    return f;
}

// One FUTEX_WAKE with nobody waiting, timed in batches.
figure measure_call(const calibrate_options& o, std::string* error) {
    figure f{"futex_call", {}, {}};
    std::atomic<uint32_t> word{0};
    const int calls = std::max(1, o.calls_per_batch);
    std::vector<double> per_call;
    for (int b = 0; b < std::max(1, o.call_batches); ++b) {
        const long long start = now_ns();
        for (int i = 0; i < calls; ++i) {
            // Zero threads woken is the expected result; only a negative return is a failure.
            // Batching spreads the cost of the two clock reads over many calls.
            if (futex(&word, FUTEX_WAKE_PRIVATE, 1, nullptr) < 0) {
                *error = std::string("futex_call: FUTEX_WAKE failed: ") + std::strerror(errno);
                return f;
            }
        }
        per_call.push_back(static_cast<double>(now_ns() - start) / calls);
    }
    f.ns = spread_of(per_call);
    return f;
}

// Every pair in turn within the table's time; the summaries first, then each pair.
void measure_pairs(const calibrate_options& o, calibration* c) {
    const std::vector<std::pair<int, int>> pairs = handoff_pairs(c->cpus);
    const double end_s = monotonic_s() + o.table_limit_s;
    std::vector<figure> each;
    // Counts the pairs not yet begun. A pair that was tried and failed is no longer counted here,
    // as it reports its own error.
    size_t left = pairs.size();
    for (const auto& [a, b] : pairs) {
        const double remaining_s = end_s - monotonic_s();
        if (remaining_s <= 0) {
            break;
        }
        --left;
        const handoff_run run = measure_handoff(a, b, o.handoff_trips, o.handoff_repeats,
                                                std::min(o.pair_limit_s, remaining_s));
        if (!run.error.empty()) {
            c->errors.push_back("handoff: " + run.error);
        } else {
            each.push_back({"handoff." + std::to_string(a) + "-" + std::to_string(b),
                            {a, b},
                            spread_of(run.one_way_ns)});
        }
    }
    if (left > 0) {
        c->errors.push_back("handoff: " + std::to_string(left) + " of " +
                            std::to_string(pairs.size()) + " pairs left out, past the table's " +
                            seconds_text(o.table_limit_s));
    }
    if (each.empty()) {
        return;
    }
    const auto by_median = [](const figure& x, const figure& y) {
        return x.ns.median < y.ns.median;
    };
    std::vector<double> medians;
    for (const figure& f : each) {
        medians.push_back(f.ns.median);
    }
    // Copies, so that renaming their keys leaves the entries in `each` as they are. With a single
    // measured pair, both summaries describe it.
    figure low = *std::min_element(each.begin(), each.end(), by_median);
    figure high = *std::max_element(each.begin(), each.end(), by_median);
    low.key = "handoff.min";
    high.key = "handoff.max";
    // A spread over the pairs' medians, so each pair weighs the same and the quartiles show how
    // the pairs differ, not the noise within one.
    c->figures.push_back({"handoff", {}, spread_of(medians)});
    c->figures.push_back(low);
    c->figures.push_back(high);
    c->figures.insert(c->figures.end(), each.begin(), each.end());
}

void measure(const calibrate_options& o, calibration* c) {
    c->cpu_model = cpu_model();
    c->cpus = o.cpus.empty() ? allowed_cpus() : o.cpus;
    std::sort(c->cpus.begin(), c->cpus.end());
    // unique drops only adjacent duplicates, hence the sort before it: 2, 0, 2 becomes 0, 2. A
    // repeated CPU would otherwise count as a second one below.
    c->cpus.erase(std::unique(c->cpus.begin(), c->cpus.end()), c->cpus.end());
    if (c->cpus.empty()) {
        c->errors.push_back("cannot read the CPUs this process may use: " +
                            std::string(std::strerror(errno)));
        return;
    }
    const size_t n = c->cpus.size();
    c->pairs_possible = static_cast<int>(n * (n - 1) / 2);
    std::string error;
    // The measurement is an argument, so it has run and set `error` before this body tests it.
    // Clearing the error matters because measure_call writes it only on failure and would
    // otherwise inherit an earlier one.
    const auto keep = [c, &error](const figure& f) {
        if (error.empty()) {
            c->figures.push_back(f);
        } else {
            c->errors.push_back(error);
            error.clear();
        }
    };
    std::vector<double> same_calls, across_calls;
    keep(measure_wake("wake.same", c->cpus[0], c->cpus[0], o, &error, &same_calls));
    keep(measure_call(o, &error));
    if (n < 2) {
        c->absent.push_back("handoff: needs two CPUs, has 1");
        c->absent.push_back("wake.near, wake.far: need two CPUs, has 1");
    } else {
        measure_pairs(o, c);
        const figure* low = find_figure(*c, "handoff.min");
        const figure* high = find_figure(*c, "handoff.max");
        if (low == nullptr) {
            c->absent.push_back("wake.near, wake.far: no pair's handoff measured to choose by");
        } else {
            // Copied before the calls below: keep appends to c->figures, which may move its
            // elements and leave `low` and `high` dangling. `high` needs no null test, as
            // measure_pairs adds both summaries or neither.
            const std::vector<int> near = low->cpus;
            const std::vector<int> far = high->cpus;
            keep(measure_wake("wake.near", near[0], near[1], o, &error, &across_calls));
            keep(measure_wake("wake.far", far[0], far[1], o, &error, &across_calls));
        }
    }
    // The waker's call, of the wakes that found a sleeper: across CPUs where there were any.
    const std::vector<double>& calls = across_calls.empty() ? same_calls : across_calls;
    if (!calls.empty()) {
        c->figures.push_back({"wake_call", {}, spread_of(calls)});
    }
}

}  // namespace

std::string cpu_model() {
    std::FILE* f = std::fopen("/proc/cpuinfo", "r");
    std::string model = "unknown CPU";
    if (f == nullptr) {
        return model;
    }
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        const char* colon = std::strchr(line, ':');
        if (std::strncmp(line, "model name", 10) == 0 && colon != nullptr) {
            model.clear();
            for (const char* c = colon + 1; *c != '\0'; ++c) {
                // Keeps printable ASCII and drops leading spaces, which also removes the line's
                // newline.
                if (*c >= 0x20 && *c < 0x7f && !(model.empty() && *c == ' ')) {
                    model += *c;
                }
            }
            break;
        }
    }
    std::fclose(f);
    return model;
}

calibration calibrate(const calibrate_options& options) {
    calibration c;
    const double start = monotonic_s();
    // The summaries first, whatever order they were measured in.
    const auto summary = [](const figure& f) {
        // The key "handoff" has no dot, so it counts as a summary, while "handoff.0-1" does not.
        // The partition is stable: wake.near moves ahead of the pairs, and each group keeps its
        // order.
        return f.key.compare(0, 8, "handoff.") != 0 || f.key == "handoff.min" ||
               f.key == "handoff.max";
    };
    try {
        measure(options, &c);
        std::stable_partition(c.figures.begin(), c.figures.end(), summary);
    } catch (const std::bad_alloc&) {
        // The figures gathered before the failure stay in the result.
        c.errors.push_back("out of memory");
    }
    c.seconds = monotonic_s() - start;
    return c;
}

// The pointer refers into c.figures and holds only until that vector changes; null when no figure
// has the key.
const figure* find_figure(const calibration& c, const std::string& key) {
    for (const figure& f : c.figures) {
        if (f.key == key) {
            return &f;
        }
    }
    return nullptr;
}

// Takes its own copy because it sorts. Empty input returns early with a sample count of 0, which
// also keeps size() - 1 below from wrapping.
spread spread_of(std::vector<double> values) {
    spread s;
    s.samples = static_cast<int>(values.size());
    if (values.empty()) {
        return s;
    }
    std::sort(values.begin(), values.end());
    // Interpolates between neighbouring ranks. For 10, 20, 30, 40 and q = 0.25 the position is
    // 0.75, so the result is 10 + (20 - 10) * 0.75 = 17.5. The cap on `above` keeps a single value
    // within range.
    const auto at = [&values](double q) {
        const double position = q * static_cast<double>(values.size() - 1);
        const size_t below = static_cast<size_t>(std::floor(position));
        const size_t above = std::min(below + 1, values.size() - 1);
        const double part = position - static_cast<double>(below);
        return values[below] + (values[above] - values[below]) * part;
    };
    s.median = at(0.5);
    s.q1 = at(0.25);
    s.q3 = at(0.75);
    return s;
}
