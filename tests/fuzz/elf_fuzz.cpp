// Checks the ELF reader of --preload on arbitrary bytes: it reads nothing outside them, whatever
// offsets and sizes its headers give (the sanitizers stop it where it would), and ends with
// either what the library defines or why it is none.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vornek/own/elf_symbols.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bool both = true;
    const std::string error = elf_defines_mutex(data, size, &both);
    // A refusal defines nothing.
    if (!error.empty() && both) {
        __builtin_trap();
    }
    return 0;
}
