// Checks the argument reader against the C library on arbitrary text: where strtol's value fits
// an int the reader must give that value, anywhere else it must refuse and store nothing. The
// quoted form that a refusal shows must stay one line of printable text within its buffer.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

    const quoted_arg quoted = quote_arg(arg);
    const size_t length = std::strlen(quoted.text);
    if (length >= sizeof quoted.text) {
        __builtin_trap();
    }
    // Printable ASCII throughout, apart from the ellipsis that marks a cut argument.
    const bool cut = std::strlen(arg) > quote_whole_limit;
    size_t beyond_ascii = 0;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(quoted.text[i]);
        if (c < 0x20 || c == 0x7f) {
            __builtin_trap();
        }
        beyond_ascii += c >= 0x80 ? 1 : 0;
    }
    if (beyond_ascii != (cut ? 3 : 0) ||
        (cut && std::strstr(quoted.text, "\xe2\x80\xa6") == nullptr)) {
        __builtin_trap();
    }
    return 0;
}
