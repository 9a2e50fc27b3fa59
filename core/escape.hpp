#pragma once

// Text from outside (an argument, a program's message, a path) shown so that it cannot break a
// line or reach the terminal as a control sequence: every byte outside printable ASCII as \xHH
// and a backslash doubled, newline, tab and carriage return as \n, \t, \r where a form names
// them. quote_arg takes no memory, for the programs' refusals; the others build strings.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

// Writes the shown form of byte `c` to `out` (room for 4) and returns its length; `named` shows
// newline, tab and carriage return by their letters.
inline size_t escape_byte(unsigned char c, bool named, char* out) {
    static const char hex[] = "0123456789abcdef";
    const char letter = c == '\n' ? 'n' : c == '\t' ? 't' : c == '\r' ? 'r' : 0;
    if (c == '\\' || (named && letter != 0)) {
        out[0] = '\\';
        out[1] = c == '\\' ? '\\' : letter;
        return 2;
    }
    if (c < 0x20 || c >= 0x7f) {
        out[0] = '\\';
        out[1] = 'x';
        out[2] = hex[c >> 4];
        out[3] = hex[c & 0xf];
        return 4;
    }
    out[0] = static_cast<char>(c);
    return 1;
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

// `arg` in single quotes, its bytes escaped with their names. A long argument is cut, marked
// with an ellipsis and followed by its length: '1234567890…' (131071 characters).
inline quoted_arg quote_arg(const char* arg) {
    const size_t length = std::strlen(arg);
    const size_t shown = length > quote_whole_limit ? quote_shown_chars : length;
    quoted_arg q{};
    size_t n = 0;
    q.text[n++] = '\'';
    for (size_t i = 0; i < shown; ++i) {
        n += escape_byte(static_cast<unsigned char>(arg[i]), true, q.text + n);
    }
    if (shown < length) {
        std::snprintf(q.text + n, sizeof q.text - n, "\xe2\x80\xa6' (%zu characters)", length);
    } else {
        q.text[n++] = '\'';
        q.text[n] = '\0';
    }
    return q;
}

// quote_arg of a string.
inline std::string quote_text(const std::string& text) {
    return quote_arg(text.c_str()).text;
}

// The whole text as one line of printable ASCII, nothing named, nothing cut.
inline std::string printable(const std::string& text) {
    std::string out;
    char shown[4];
    for (const char c : text) {
        out.append(shown, escape_byte(static_cast<unsigned char>(c), false, shown));
    }
    return out;
}

// A message as one line of at most one_line_shown bytes' forms, named escapes included; a
// longer one is cut, marked with an ellipsis and followed by its length. Ends with a newline.
inline constexpr size_t one_line_shown = 240;

inline std::string one_line(const std::string& text) {
    std::string line;
    char shown[4];
    for (size_t i = 0; i < text.size() && i < one_line_shown; ++i) {
        line.append(shown, escape_byte(static_cast<unsigned char>(text[i]), true, shown));
    }
    if (text.size() > one_line_shown) {
        line += "\xe2\x80\xa6 (" + std::to_string(text.size()) + " characters)";
    }
    return line + "\n";
}
