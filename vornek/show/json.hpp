#pragma once

// A JSON reader for the records vornek writes, read back by --compare and --html: a value as a
// tree, numbers as doubles, strings decoded to UTF-8.
#include <string>
#include <utility>
#include <vector>

struct json {
    enum kind_t { null, boolean, number, string, array, object } kind = null;
    bool flag = false;
    double value = 0;
    std::string text;
    std::vector<json> items;                             // an array's
    std::vector<std::pair<std::string, json>> members;  // an object's, in order

    // The member `name` of an object, or nullptr.
    const json* find(const std::string& name) const;
    // A member that is a number, or `fallback`.
    double number_or(const std::string& name, double fallback) const;
    // A member that is a string, or "".
    std::string text_of(const std::string& name) const;
};

// Parses `text` whole into *out; returns "" or what is wrong, with the byte offset.
std::string parse_json(const std::string& text, json* out);
