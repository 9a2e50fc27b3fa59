// Recursive descent over one JSON text; nesting bounded, so that a hostile file cannot exhaust
// the stack. Two passes: one checks the text and counts its values, the other lays them into an
// array of exactly that many, so that the tree takes no more than its values need.
#include "vornek/show/show.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

const json* json::find(const std::string& name) const {
    for (const json_member m : members()) {
        if (m.first == name) {
            return &m.second;
        }
    }
    return nullptr;
}

double json::number_or(const std::string& name, double fallback) const {
    const json* j = find(name);
    return j != nullptr && j->kind() == number ? j->value() : fallback;
}

std::string json::text_of(const std::string& name) const {
    const json* j = find(name);
    return j != nullptr && j->kind() == string ? j->text() : "";
}

const json& parsed_json::root() const {
    static const json none;
    return values_.empty() ? none : values_.front();
}

namespace {

constexpr int max_depth = 64;

// Where a string's decoded bytes go: over the text in place from its first byte (never past
// its closing quote, as no escape is shorter than what it stands for), into a name, or nowhere.
struct string_sink {
    char* at = nullptr;
    std::string* name = nullptr;
    size_t size = 0;
    void push_back(char c) {
        if (at != nullptr) {
            at[size] = c;
        } else if (name != nullptr) {
            name->push_back(c);
        }
        ++size;
    }
};

}  // namespace

// Reads a text in one of two passes: the first checks it and counts its values, building
// nothing (doc == nullptr); the second, over a text the first found whole, lays the values into
// an array reserved for exactly that many, so that none is moved once laid.
class json_builder {
public:
    json_builder(std::string& text, size_t max_values, parsed_json* doc)
        : s_(text), left_(max_values), most_(max_values), doc_(doc) {}

    std::string whole() {
        if (!value(0, nullptr)) {
            return error_.empty() ? failed("not JSON") : error_;
        }
        space();
        return at_ == s_.size() ? "" : failed("text after the end");
    }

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
    // The values read so far.
    size_t values_read() const { return most_ - left_; }

private:
    static void append_utf8(unsigned code, string_sink* out) {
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
    // A string from at_ on, decoded into *out; in place where out->at is the text's own.
    bool string(string_sink* out, bool in_place) {
        if (!take('"')) {
            return failed_bool("a string expected");
        }
        if (in_place) {
            out->at = &s_[at_];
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
    // The value at index `at` of the array being laid, nullptr on the first pass.
    json* laid(size_t at) { return doc_ != nullptr ? &doc_->values_[at] : nullptr; }

    // One value, laid after those before it with `name` where it is an object's member.
    bool value(int depth, const std::string* name) {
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
        const size_t at = doc_ != nullptr ? doc_->values_.size() : 0;
        if (doc_ != nullptr) {
            doc_->values_.emplace_back();
            doc_->values_.back().name_ = name;
        }
        const char c = s_[at_];
        if (c == '"') {
            string_sink text;
            if (!string(&text, doc_ != nullptr)) {
                return false;
            }
            if (json* out = laid(at)) {
                out->kind_ = json::string;
                out->chars_ = text.at;
                out->size_ = static_cast<uint32_t>(text.size);
            }
            return true;
        }
        if (c == '{' || c == '[') {
            ++at_;
            size_t count = 0;
            const bool ok = c == '{' ? members(depth, &count) : items(depth, &count);
            if (json* out = laid(at); ok && out != nullptr) {
                out->kind_ = c == '{' ? json::object : json::array;
                out->size_ = static_cast<uint32_t>(count);
                out->span_ = doc_->values_.size() - at - 1;
            }
            return ok;
        }
        if (word("null")) {
            return true;
        }
        if (word("true") || word("false")) {
            if (json* out = laid(at)) {
                out->kind_ = json::boolean;
                out->flag_ = s_[at_ - 1] == 'e' && s_[at_ - 2] == 'u';
            }
            return true;
        }
        return number(laid(at));
    }
    // An object's members after its '{', each laid with its name; *count of them.
    bool members(int depth, size_t* count) {
        if (take('}')) {
            return true;
        }
        do {
            string_sink name;
            name.name = doc_ != nullptr ? &name_ : nullptr;
            name_.clear();
            if (!string(&name, false) || !(take(':') || failed_bool("':' expected"))) {
                return false;
            }
            const std::string* kept =
                doc_ != nullptr ? &*doc_->names_.insert(name_).first : nullptr;
            if (!value(depth + 1, kept)) {
                return false;
            }
            ++*count;
        } while (take(','));
        return take('}') || failed_bool("'}' expected");
    }
    // An array's items after its '['; *count of them.
    bool items(int depth, size_t* count) {
        if (take(']')) {
            return true;
        }
        do {
            if (!value(depth + 1, nullptr)) {
                return false;
            }
            ++*count;
        } while (take(','));
        return take(']') || failed_bool("']' expected");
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
    bool number(json* out) {  // out: nullptr on the first pass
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
        if (out != nullptr) {
            out->kind_ = json::number;
            out->value_ = v;
        }
        return true;
    }

    std::string& s_;
    size_t left_;  // the values it may still read
    size_t most_;
    parsed_json* doc_;
    size_t at_ = 0;
    std::string name_;  // the member's name being read
    std::string error_;
};

std::string parse_json(std::string text, parsed_json* out, size_t max_values) {
    *out = parsed_json();
    if (text.size() > UINT32_MAX) {
        return "a text of 4 GB or more";
    }
    auto kept = std::make_unique<std::string>(std::move(text));
    json_builder check(*kept, max_values, nullptr);
    const std::string error = check.whole();
    if (!error.empty()) {
        return error;
    }
    out->values_.reserve(check.values_read());
    json_builder(*kept, max_values, out).whole();
    out->text_ = std::move(kept);
    return "";
}
