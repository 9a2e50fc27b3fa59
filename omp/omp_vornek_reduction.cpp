// Lets the OpenMP runtime run the workers as the team of one parallel region with a reduction
// on the hit counter: every worker counts into its own copy, and the runtime adds the copies
// into the counter as the region ends. No shared write per hit.
#include <omp.h>

#include "omp/omp_driver.hpp"

static const char* const program = "omp_vornek_reduction";

int main(int argc, char** argv) {
    int num_samples = 0;
    if (!read_omp_arguments(argc, argv, program, &num_samples)) {
        return -1;
    }
    const int npoints = num_samples;
    int hits = 0;
    VORNEK_TRACE_RUN_BEGIN();
#pragma omp parallel default(none) shared(npoints) reduction(+ : hits)
    {
        // The quota comes from the team that actually runs, as in run_team (omp_driver.hpp).
        const int team_size = omp_get_num_threads();
        const int worker_id = omp_get_thread_num();
        const int quota = npoints / team_size;
        // Here `hits` is this worker's private copy, starting at 0.
        sample_points(worker_id, quota, [&hits] { hits = hits + 1; });
    }
    print_report(npoints, hits);
    VORNEK_TRACE_RUN_END();
    return finish_stdout(program, "the report") ? 0 : 1;
}
