// How busy the CPUs that vornek may use are with work other than its own: read from the kernel's
// CPU counters before the rows and again after them, with vornek's own CPU time and its
// programs' taken out.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/clock.hpp"
#include "vornek/run/run.hpp"

load_sample sample_load() {
    load_sample s;
    s.at_s = monotonic_s();
    cpu_set_t mine;
    CPU_ZERO(&mine);
    const bool masked = sched_getaffinity(0, sizeof mine, &mine) == 0;
    std::ifstream stat("/proc/stat");
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::string line;
    while (std::getline(stat, line)) {
        int cpu = -1;
        if (line.compare(0, 3, "cpu") == 0 && line.size() > 3 && line[3] >= '0' &&
            line[3] <= '9') {
            std::istringstream in(line.substr(3));
            unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0,
                               softirq = 0, steal = 0;
            in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
            if (!in || cpu < 0 || cpu >= CPU_SETSIZE || (masked && !CPU_ISSET(static_cast<size_t>(cpu), &mine))) {
                continue;
            }
            // Time the host took from a virtual CPU is time this CPU did not run our work.
            s.busy_s += static_cast<double>(user + nice + system + irq + softirq + steal) / tick;
            s.known = true;
        } else if (line.compare(0, 14, "procs_running ") == 0) {
            s.runnable = std::atoi(line.c_str() + 14);
        }
    }
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    s.own_s = seconds_of(self.ru_utime) + seconds_of(self.ru_stime) + seconds_of(children.ru_utime) +
              seconds_of(children.ru_stime);
    return s;
}

double other_work_share(const load_sample& from, const load_sample& to, int cpus) {
    const double span = to.at_s - from.at_s;
    if (!from.known || !to.known || cpus <= 0 || span <= 0) {
        return -1;
    }
    // The kernel counts in clock ticks, so a few ticks of noise either way.
    const double other = (to.busy_s - from.busy_s) - (to.own_s - from.own_s);
    return std::min(1.0, std::max(0.0, other / (span * cpus)));
}
