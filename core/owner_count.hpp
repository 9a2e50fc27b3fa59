#pragma once

// The owner count behind the hooks of core/trace.hpp, compiled into each program's count twin
// only: the program's own loop plus one compare at every take. A take changed the counter's
// owner exactly when the counter is not where the worker's own last take left it, so the count
// reads nothing but the counter the guard already holds, reads no clock and writes nothing
// shared until the worker's share is over. It is the yardstick of the timeline twin, whose
// clock reads and probes may move how the workers meet the guard: both count owner changes the
// same way, so a difference between them is the tracer's doing.
//
// At the end of the run it writes "vornek-owners HITS CHANGES" to the file named by
// VORNEK_TRACE_FILE (standard error without it): every worker's hits and owner changes.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vornek_owners {

struct counts {
    long long left = 0;  // the counter after this worker's last take
    long long hits = 0;
    long long changes = 0;
};

inline thread_local counts self;
inline std::atomic<long long> all_hits{0};
inline std::atomic<long long> all_changes{0};

inline void taken(long long counter) {
    counts& c = self;
    c.changes += counter != c.left && counter != 0 ? 1 : 0;
    c.left = counter + 1;
    ++c.hits;
}

inline void worker_end() {
    all_hits.fetch_add(self.hits, std::memory_order_relaxed);
    all_changes.fetch_add(self.changes, std::memory_order_relaxed);
}

inline void run_end() {
    const char* path = std::getenv("VORNEK_TRACE_FILE");
    std::FILE* out = path != nullptr ? std::fopen(path, "w") : stderr;
    if (out == nullptr) {
        std::fprintf(stderr, "vornek-owners: cannot open %s: %s\n", path, std::strerror(errno));
        std::exit(1);
    }
    std::fprintf(out, "vornek-owners %lld %lld\n", all_hits.load(), all_changes.load());
    if (std::fflush(out) != 0 || (out != stderr && std::fclose(out) != 0)) {
        std::fprintf(stderr, "vornek-owners: cannot write the count\n");
        std::exit(1);
    }
}

}  // namespace vornek_owners

#define VORNEK_TRACE_RUN_BEGIN() ((void)0)
#define VORNEK_TRACE_RUN_END() vornek_owners::run_end()
#define VORNEK_TRACE_WORKER_BEGIN(worker_id) ((void)0)
#define VORNEK_TRACE_WORKER_END() vornek_owners::worker_end()
#define VORNEK_TRACE_POINT(inside) ((void)0)
#define VORNEK_TRACE_ENTER() ((void)0)
#define VORNEK_TRACE_HELD(counter) vornek_owners::taken(counter)
#define VORNEK_TRACE_ACQUIRED(counter) vornek_owners::taken(counter)
#define VORNEK_TRACE_LEAVING() ((void)0)
#define VORNEK_TRACE_LEFT() ((void)0)
#define VORNEK_TRACE_WOKEN(still_taken) ((void)0)
