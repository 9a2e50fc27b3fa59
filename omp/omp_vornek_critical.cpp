// Lets the OpenMP runtime run the workers as the team of one parallel region and guards the hit
// counter with an unnamed critical construct.
#include <omp.h>

#include "omp/omp_driver.hpp"

static const char* const program = "omp_vornek_critical";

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
        // The team that actually runs may be smaller than asked for (OMP_THREAD_LIMIT), so
        // every thread takes its quota from the team it is in.
        const int team_size = omp_get_num_threads();
        const int worker_id = omp_get_thread_num();
        const int quota = npoints / team_size;
        sample_points(worker_id, quota, [&hits] {
            VORNEK_TRACE_ENTER();
#pragma omp critical
            {
                VORNEK_TRACE_HELD(hits);
                hits = hits + 1;
            }
        });
    }
    print_report(npoints, hits);
    VORNEK_TRACE_RUN_END();
    return finish_stdout(program, "the report") ? 0 : 1;
}
