#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>

// Reads a decimal argument the way atoi does: leading white space, an optional sign, decimal
// digits, stopping at the first other character, so text without digits reads as 0. Unlike atoi
// it refuses (returns false) a value outside the range of int instead of wrapping it into a
// different run.
inline bool parse_int_arg(const char* text, int* value) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    // The negative range reaches one further than the positive one.
    const unsigned long long limit = negative ? 2147483648ULL : 2147483647ULL;
    unsigned long long magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + static_cast<unsigned long long>(*p - '0');
        if (magnitude > limit) {
            return false;
        }
    }
    const long long signed_value = negative ? -static_cast<long long>(magnitude)
                                            : static_cast<long long>(magnitude);
    *value = static_cast<int>(signed_value);
    return true;
}

// Text longer than quote_whole_limit is shown by its first quote_shown_chars bytes only.
inline constexpr size_t quote_whole_limit = 40;
inline constexpr size_t quote_shown_chars = 32;

// An argument as a refusal line shows it: in single quotes, on one line of bounded length.
struct quoted_arg {
    // Every shown byte may take four characters (\xHH), then the ellipsis, the quotes and
    // " (N characters)".
    char text[2 + 4 * quote_whole_limit + 3 + 40];
};

// Quotes `arg` so that it cannot break the line or reach the terminal as a control sequence:
// a backslash is shown doubled, a newline, tab or carriage return as \n, \t, \r, and any other
// byte outside printable ASCII as \xHH. A long argument is cut, marked with an ellipsis and
// followed by its length: '1234567890…' (131071 characters).
inline quoted_arg quote_arg(const char* arg) {
    static const char hex[] = "0123456789abcdef";
    const size_t length = std::strlen(arg);
    const size_t shown = length > quote_whole_limit ? quote_shown_chars : length;
    quoted_arg q{};
    size_t n = 0;
    q.text[n++] = '\'';
    for (size_t i = 0; i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(arg[i]);
        const char named = c == '\\'   ? '\\'
                           : c == '\n' ? 'n'
                           : c == '\t' ? 't'
                           : c == '\r' ? 'r'
                                       : 0;
        if (named != 0) {
            q.text[n++] = '\\';
            q.text[n++] = named;
        } else if (c < 0x20 || c >= 0x7f) {
            q.text[n++] = '\\';
            q.text[n++] = 'x';
            q.text[n++] = hex[c >> 4];
            q.text[n++] = hex[c & 0xf];
        } else {
            q.text[n++] = static_cast<char>(c);
        }
    }
    if (shown < length) {
        std::snprintf(q.text + n, sizeof q.text - n, "\xe2\x80\xa6' (%zu characters)", length);
    } else {
        q.text[n++] = '\'';
        q.text[n] = '\0';
    }
    return q;
}

// The sample count: any int. On refusal, one line on standard error and false.
inline bool read_sample_count(const char* program, const char* text, int* num_samples) {
    if (parse_int_arg(text, num_samples)) {
        return true;
    }
    std::fprintf(stderr,
                 "%s: num_samples must be an integer from -2147483648 to 2147483647, got %s\n",
                 program, quote_arg(text).text);
    return false;
}

// The refusal of a thread count; `name` is the argument's (or the setting's) name.
inline void refuse_thread_count(const char* program, const char* name, const char* text) {
    std::fprintf(stderr, "%s: %s must be a positive integer no larger than 2147483647, got %s\n",
                 program, name, quote_arg(text).text);
}

// The thread count: a positive int; `name` is the argument's name in the usage text.
inline bool read_thread_count(const char* program, const char* name, const char* text,
                              int* count) {
    if (parse_int_arg(text, count) && *count > 0) {
        return true;
    }
    refuse_thread_count(program, name, text);
    return false;
}
