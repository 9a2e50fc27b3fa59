// Recursive descent over one JSON text; nesting bounded, so that a hostile file cannot exhaust
// the stack.
#include "vornek/show/show.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

const json* json::find(const std::string& name) const {
    for (const auto& m : members) {
        if (m.first == name) {
            return &m.second;
        }
    }
    return nullptr;
}

double json::number_or(const std::string& name, double fallback) const {
    const json* j = find(name);
    return j != nullptr && j->kind == number ? j->value : fallback;
}

std::string json::text_of(const std::string& name) const {
    const json* j = find(name);
    return j != nullptr && j->kind == string ? j->text : "";
}

namespace {

constexpr int max_depth = 64;

class reader {
public:
    reader(const std::string& text, size_t max_values) : s_(text), left_(max_values) {}

    std::string whole(json* out) {
        if (!value(out, 0)) {
            return error_.empty() ? failed("not JSON") : error_;
        }
        space();
        return at_ == s_.size() ? "" : failed("text after the end");
    }

private:
    bool failed_bool(const char* what) {
        error_ = failed(what);
        return false;
    }
    std::string failed(const char* what) const {
        return std::string(what) + " at byte " + std::to_string(at_);
    }
    void space() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\t' || s_[at_] == '\r')) {
            ++at_;
        }
    }
    bool take(char c) {
        space();
        return at_ < s_.size() && s_[at_] == c && (++at_, true);
    }
    bool word(const char* w) {
        const std::string text = w;
        if (s_.compare(at_, text.size(), text) != 0) {
            return false;
        }
        at_ += text.size();
        return true;
    }
    static void append_utf8(unsigned code, std::string* out) {
        if (code < 0x80) {
            out->push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out->push_back(static_cast<char>(0xc0 | (code >> 6)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
        } else if (code < 0x10000) {
            out->push_back(static_cast<char>(0xe0 | (code >> 12)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
        } else {
            out->push_back(static_cast<char>(0xf0 | (code >> 18)));
            out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
        }
    }
    bool hex4(unsigned* code) {
        if (at_ + 4 > s_.size()) {
            return false;
        }
        *code = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[at_++];
            const int d = c >= '0' && c <= '9' ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0) {
                return false;
            }
            *code = *code * 16 + static_cast<unsigned>(d);
        }
        return true;
    }
    bool string(std::string* out) {
        if (!take('"')) {
            return failed_bool("a string expected");
        }
        while (at_ < s_.size() && s_[at_] != '"') {
            const char c = s_[at_++];
            if (static_cast<unsigned char>(c) < 0x20) {
                return failed_bool("a control character in a string");
            }
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (at_ >= s_.size()) {
                break;
            }
            const char e = s_[at_++];
            const std::string from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
            if (from.find(e) != std::string::npos) {
                out->push_back(to[from.find(e)]);
            } else if (e == 'u') {
                unsigned code = 0;
                if (!hex4(&code)) {
                    return failed_bool("a bad \\u escape");
                }
                // A surrogate pair is one code point; a lone surrogate is the replacement.
                if (code >= 0xd800 && code < 0xdc00 && s_.compare(at_, 2, "\\u") == 0) {
                    at_ += 2;
                    unsigned low = 0;
                    if (!hex4(&low)) {
                        return failed_bool("a bad \\u escape");
                    }
                    code = low >= 0xdc00 && low < 0xe000
                               ? 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00)
                               : 0xfffd;
                } else if (code >= 0xd800 && code < 0xe000) {
                    code = 0xfffd;
                }
                append_utf8(code, out);
            } else {
                return failed_bool("a bad escape");
            }
        }
        return take('"') || failed_bool("an unfinished string");
    }
    bool value(json* out, int depth) {
        if (depth > max_depth) {
            return failed_bool("nested too deep");
        }
        if (left_ == 0) {
            return failed_bool("more values than the limit");
        }
        --left_;
        space();
        if (at_ >= s_.size()) {
            return failed_bool("the text ends where a value was expected");
        }
        const char c = s_[at_];
        if (c == '"') {
            out->kind = json::string;
            return string(&out->text);
        }
        if (c == '{') {
            ++at_;
            out->kind = json::object;
            if (take('}')) {
                return true;
            }
            do {
                std::pair<std::string, json> m;
                if (!string(&m.first) || !(take(':') || failed_bool("':' expected")) ||
                    !value(&m.second, depth + 1)) {
                    return false;
                }
                out->members.push_back(std::move(m));
            } while (take(','));
            out->members.shrink_to_fit();
            return take('}') || failed_bool("'}' expected");
        }
        if (c == '[') {
            ++at_;
            out->kind = json::array;
            if (take(']')) {
                return true;
            }
            do {
                out->items.emplace_back();
                if (!value(&out->items.back(), depth + 1)) {
                    return false;
                }
            } while (take(','));
            out->items.shrink_to_fit();
            return take(']') || failed_bool("']' expected");
        }
        if (word("null")) {
            return true;
        }
        if (word("true") || word("false")) {
            out->kind = json::boolean;
            out->flag = s_[at_ - 1] == 'e' && s_[at_ - 2] == 'u';
            return true;
        }
        return number(out);
    }
    // Digits from at_ on: whether there was one.
    bool digits() {
        const size_t start = at_;
        while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') {
            ++at_;
        }
        return at_ > start;
    }
    // A number as JSON writes one, read by strtod from the text in place; one too large for a
    // double is refused, not taken as infinite.
    bool number(json* out) {
        const size_t start = at_;
        if (s_[at_] == '-') {
            ++at_;
        }
        bool ok = digits();
        if (ok && at_ < s_.size() && s_[at_] == '.') {
            ++at_;
            ok = digits();
        }
        if (ok && at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
            ++at_;
            if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) {
                ++at_;
            }
            ok = digits();
        }
        char* end = nullptr;
        const double v = ok ? std::strtod(s_.c_str() + start, &end) : 0;
        if (!ok || end != s_.c_str() + at_) {
            at_ = start;
            return failed_bool("a value expected");
        }
        if (!std::isfinite(v)) {
            at_ = start;
            return failed_bool("a number too large for a double");
        }
        out->kind = json::number;
        out->value = v;
        return true;
    }

    const std::string& s_;
    size_t left_;  // the values it may still read
    size_t at_ = 0;
    std::string error_;
};

}  // namespace

std::string parse_json(const std::string& text, json* out, size_t max_values) {
    *out = json();
    return reader(text, max_values).whole(out);
}
