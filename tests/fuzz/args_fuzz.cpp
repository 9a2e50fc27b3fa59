// Checks the argument reader against the C library on arbitrary text: where strtol's value fits
// an int the reader must give that value, anywhere else it must refuse and store nothing.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An argument is a C string: it ends at the first NUL.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* arg = text.c_str();

    int value = 12345;
    const bool accepted = parse_int_arg(arg, &value);

    errno = 0;
    char* end = nullptr;
    const long reference = std::strtol(arg, &end, 10);
    const bool in_range = errno != ERANGE && reference >= INT_MIN && reference <= INT_MAX;

    if (accepted != in_range) {
        __builtin_trap();
    }
    if (accepted && value != static_cast<int>(reference)) {
        __builtin_trap();
    }
    if (!accepted && value != 12345) {
        __builtin_trap();
    }
    return 0;
}
