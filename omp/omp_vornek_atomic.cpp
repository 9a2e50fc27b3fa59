// Lets the OpenMP runtime run the workers as the team of one parallel region and bumps the hit
// counter with an atomic construct: one atomic add per hit, with no section to enter.
#include <omp.h>

#include "omp/omp_driver.hpp"

static const char* const program = "omp_vornek_atomic";

int main(int argc, char** argv) {
    int num_samples = 0;
    if (!read_omp_arguments(argc, argv, program, &num_samples)) {
        return -1;
    }
    const int npoints = num_samples;
    int hits = 0;
    VORNEK_TRACE_RUN_BEGIN();
#pragma omp parallel default(none) shared(npoints, hits)
    {
        // The quota comes from the team that actually runs, as in omp_vornek_critical.
        const int team_size = omp_get_num_threads();
        const int worker_id = omp_get_thread_num();
        const int quota = npoints / team_size;
        sample_points(worker_id, quota, [&hits] {
            VORNEK_TRACE_ENTER();
#pragma omp atomic update
            hits = hits + 1;
            VORNEK_TRACE_ACQUIRED();
        });
    }
    print_report(npoints, hits);
    VORNEK_TRACE_RUN_END();
    return finish_stdout(program, "the report") ? 0 : 1;
}
