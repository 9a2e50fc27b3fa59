#pragma once

// vornek's command line (options.cpp).
#include "vornek/vornek.hpp"

// Parses the command line into `s`. Returns -1 when the run should go ahead, else the exit
// status (0 after --help or --version, 2 after a refusal, which it has printed).
int parse_arguments(int argc, char** argv, settings* s);
