// Lets the OpenMP runtime run the workers as the team of one parallel region and bumps the hit
// counter with an atomic construct: one atomic add per hit, with no section to enter.
#include "omp/omp_driver.hpp"

int main(int argc, char** argv) {
    return run_team(argc, argv, VORNEK_PROGRAM, [](int& hits) {
#if defined(VORNEK_TRACE) || defined(VORNEK_COUNT_OWNERS)
        // The traced and count twins need the value added to, which the update alone does not
        // give.
        int before;
#pragma omp atomic capture
        {
            before = hits;
            hits = hits + 1;
        }
        VORNEK_TRACE_ACQUIRED(before);
#else
#pragma omp atomic update
        hits = hits + 1;
#endif
    });
}
