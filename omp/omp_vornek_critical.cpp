// Lets the OpenMP runtime run the workers as the team of one parallel region and guards the hit
// counter with an unnamed critical construct.
#include "omp/omp_driver.hpp"

int main(int argc, char** argv) {
    return run_team(argc, argv, VORNEK_PROGRAM, [](int& hits) {
#pragma omp critical
        {
            VORNEK_TRACE_HELD(hits);
            VORNEK_SECTION_WAIT();
            hits = hits + 1;
            VORNEK_TRACE_LEAVING();
        }
        VORNEK_TRACE_LEFT();
    });
}
