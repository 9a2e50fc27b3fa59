#pragma once

// What every estimator shares: the command line, the usage texts and the report, and the
// per-worker sampling loop.
#include "core/args.hpp"
#include "core/report.hpp"
#include "core/sampling.hpp"
#include "core/section_delay.hpp"
