#pragma once

#include <cstdio>

// Relative, for a tool that has no include path into the project (bench/handoff.cpp).
#include "escape.hpp"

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
