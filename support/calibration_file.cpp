// The saved form of a calibration, reading it back, and comparing two.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "core/args.hpp"
#include "core/escape.hpp"
#include "support/calibrate.hpp"

namespace {

// Turns a calibration into KEY=VALUE text, reads such text back, and sets two sets of medians
// against each other. What goes out through calibration_text comes back through read_calibration,
// which loads the file within bounds and leaves the rest to parse_calibration. There each line
// must pass valid_key and check_value before it is stored, and the key's last dotted part decides
// which rule its value is held to. Quartiles, sample counts and a figure's CPUs are checked on the
// way in and then dropped, so compare_calibrations sees medians and the machine alone. saved_form
// brings a fresh calibration to that same shape without going through text.
const char* const format_line =
    "# vornek calibration, one KEY=VALUE a line: a figure KEY is a median in ns, KEY.q1 and "
    "KEY.q3 its quartiles, KEY.n its samples, KEY.cpus where it was measured; cpu, cpus and "
    "seconds describe the run";

// A key's last part after a dot, or "" without one.
std::string last_part(const std::string& key) {
    // Only the last dot counts: "wake.same.q1" gives "q1", while "handoff.0-1" gives "0-1" and so
    // still counts as a figure.
    const size_t dot = key.rfind('.');
    return dot == std::string::npos ? "" : key.substr(dot + 1);
}

bool machine_key(const std::string& key) {
    return key == "cpu" || key == "cpus" || key == "seconds";
}

// Whatever is neither a machine line nor one of the four suffixes is a figure, unknown names
// included. A new suffix in calibration_text has to be added here and in check_value too, or it
// would be read back as a figure of its own.
bool figure_key(const std::string& key) {
    const std::string last = last_part(key);
    return !machine_key(key) && last != "q1" && last != "q3" && last != "n" && last != "cpus";
}

// A row's name, which a saved path's key holds, may have a '+'.
bool valid_key(const std::string& key) {
    if (key.empty()) {
        return false;
    }
    for (const char c : key) {
        // The cast matters: isalnum is undefined for a negative char, which a byte above 0x7f can
        // be.
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' && c != '-' && c != '_' &&
            c != '+') {
            return false;
        }
    }
    return true;
}

// The whole text as a finite number, or false.
bool read_number(const std::string& text, double* value) {
    // strtod skips leading white space by itself, so " 5" has to be refused before the call.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) != 0) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    *value = std::strtod(text.c_str(), &end);
    // The end pointer refuses trailing text such as "12ns", errno a number out of a double's
    // range, and isfinite the words "inf" and "nan", which strtod takes without an error.
    return end == text.c_str() + text.size() && errno == 0 && std::isfinite(*value);
}

// Looks at the characters and the two ends only; the list stays text from here on and is never
// turned into numbers.
bool valid_cpu_list(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789,-") == std::string::npos &&
           std::isdigit(static_cast<unsigned char>(text.front())) != 0 &&
           std::isdigit(static_cast<unsigned char>(text.back())) != 0;
}

const double most_ns = 1e9;

// What is wrong with one KEY=VALUE, or "".
std::string check_value(const std::string& key, const std::string& value) {
    const std::string last = last_part(key);
    double number = 0;
    // Any text will do for the model, as parse_calibration passes it through printable before
    // keeping it.
    if (key == "cpu") {
        return "";
    }
    if (key == "cpus" || last == "cpus") {
        return valid_cpu_list(value) ? "" : key + " needs a CPU list such as 0-7 or 9,10";
    }
    if (key == "seconds") {
        return read_number(value, &number) && number >= 0 ? "" : key + " needs seconds, 0 or more";
    }
    if (last == "n") {
        // read_number alone would let "2.5" or "1e3" through as a count. An empty value passes the
        // digit test but fails in read_number.
        return value.find_first_not_of("0123456789") == std::string::npos &&
                       read_number(value, &number) && number >= 1
                   ? ""
                   : key + " needs a count of samples, 1 or more";
    }
    // Quartiles land here as well as medians. Zero must not pass, because compare_calibrations
    // divides by the saved median.
    if (!read_number(value, &number) || number <= 0) {
        return key + " needs a time in ns above 0";
    }
    // No single step this machine is timed on takes a second: a figure past it is no unit
    // cost, and would not fit where a time is shown.
    return number <= most_ns ? "" : key + " needs a time in ns of at most 1e9 (a second)";
}

// Text as an error line may show it: as it is when it is short and plain, else quoted.
std::string plain_or_quoted(const std::string& text) {
    const bool plain =
        !text.empty() && text.size() <= 200 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
    return plain ? text : quote_arg(text.c_str()).text;
}

std::string line_error(const std::string& name, int line, const std::string& what,
                       const std::string& shown) {
    return name + ":" + std::to_string(line) + ": " + what + ", got " +
           quote_arg(shown.c_str()).text;
}

// Nothing is escaped, so a value must hold no newline: the rest of it would be read back as a line
// of its own.
void add(std::string* text, const std::string& key, const std::string& value) {
    *text += key + "=" + value + "\n";
}

// Six significant digits are kept, so 1234.5678 is saved as 1234.57; the longest such text is far
// shorter than the buffer.
std::string number_text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

}  // namespace

std::string machine_name(const calibration& c) {
    std::string name;
    for (const char ch : c.cpu_model) {
        if (std::isalnum(static_cast<unsigned char>(ch)) != 0) {
            // Each run of other characters becomes one dash, with none at either end: "AMD EPYC
            // (8)" gives "AMD-EPYC-8", the dash left by the closing bracket being dropped after
            // the loop.
            name += ch;
        } else if (!name.empty() && name.back() != '-') {
            name += '-';
        }
    }
    if (!name.empty() && name.back() == '-') {
        name.pop_back();
    }
    const size_t n = c.cpus.size();
    return (name.empty() ? "unknown-CPU" : name) + "-" + std::to_string(n) +
           (n == 1 ? "-cpu" : "-cpus");
}

std::string cpu_list(const std::vector<int>& cpus) {
    std::string text;
    for (size_t i = 0; i < cpus.size();) {
        size_t j = i;
        // Stretches j to the end of a run of consecutive numbers. For 0, 2, 3, 4 the first run is
        // 0 alone, the second goes from index 1 to 3, and the text is "0,2-4". The CPUs need to be
        // in increasing order for runs to be found.
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) {
            ++j;
        }
        text += (text.empty() ? "" : ",") + std::to_string(cpus[i]);
        if (j > i) {
            text += "-" + std::to_string(cpus[j]);
        }
        i = j + 1;
    }
    return text;
}

std::string calibration_text(const calibration& c) {
    std::string text = std::string(format_line) + "\n";
    add(&text, "cpu", c.cpu_model);
    add(&text, "cpus", cpu_list(c.cpus));
    add(&text, "seconds", number_text(c.seconds));
    for (const figure& f : c.figures) {
        add(&text, f.key, number_text(f.ns.median));
        add(&text, f.key + ".q1", number_text(f.ns.q1));
        add(&text, f.key + ".q3", number_text(f.ns.q3));
        add(&text, f.key + ".n", std::to_string(f.ns.samples));
        // A figure without CPUs gets no such line, since check_value refuses an empty list.
        if (!f.cpus.empty()) {
            add(&text, f.key + ".cpus", cpu_list(f.cpus));
        }
    }
    // These lines start with '#', so the parser skips them; a figure that was not measured is
    // simply absent when read back.
    for (const std::string& line : c.absent) {
        text += "# not measured here: " + line + "\n";
    }
    for (const std::string& line : c.errors) {
        text += "# failed: " + line + "\n";
    }
    return text;
}

saved_calibration saved_form(const calibration& c) {
    saved_calibration s;
    s.cpu_model = c.cpu_model;
    s.cpus = cpu_list(c.cpus);
    for (const figure& f : c.figures) {
        s.figures[f.key] = f.ns.median;
    }
    return s;
}

bool parse_calibration(const std::string& text, const std::string& name, saved_calibration* out,
                       std::string* error) {
    // Filled on the side and copied to `out` at the very end, so a failure leaves the caller's
    // value untouched.
    saved_calibration s;
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        // Skipped lines have been counted already, which keeps the number in an error equal to the
        // line's place in the file.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // The split is at the first '=', so "cpu=a=b" has the value "a=b".
        const size_t equals = line.find('=');
        const std::string key = line.substr(0, std::min(equals, line.size()));
        const std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
        if (equals == std::string::npos || !valid_key(key)) {
            *error = line_error(name, number,
                                "a line KEY=VALUE, the key of letters, digits, '.', '-', '_' or '+', "
                                "expected",
                                line);
            return false;
        }
        // `values` holds every accepted key, not just figures, so a repeated quartile or machine
        // line is refused too.
        const std::string what =
            values.count(key) != 0 ? key + " given a second time" : check_value(key, value);
        if (!what.empty()) {
            *error = line_error(name, number, what, value);
            return false;
        }
        values[key] = value;
        if (figure_key(key)) {
            // No check is needed here: check_value has already accepted the whole text as a
            // number.
            s.figures[key] = std::strtod(value.c_str(), nullptr);
        }
    }
    if (s.figures.empty()) {
        *error = name + ": no figures in it";
        return false;
    }
    // The one value of free text: shown as the rest of vornek's output shows text from outside.
    s.cpu_model = printable(values["cpu"]);
    // Without a cpus line this is empty, which compare_calibrations takes as the file not saying.
    s.cpus = values["cpus"];
    *out = s;
    return true;
}

bool read_calibration(const std::string& path, saved_calibration* out, std::string* error,
                      const std::string& name) {
    // Far more than any machine's figures take: a file past it is some other file.
    const size_t most = 1 << 20;
    std::string text;
    // Without O_NONBLOCK a FIFO would hold open() until some writer came.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    int failed = fd < 0 ? errno : 0;
    std::string not_regular;
    struct stat st {};
    // Asks about the open descriptor rather than the path, so what is examined is the very file
    // that is read.
    if (failed == 0 && fstat(fd, &st) != 0) {
        failed = errno;
    } else if (failed == 0 && S_ISDIR(st.st_mode)) {
        failed = EISDIR;
    } else if (failed == 0 && !S_ISREG(st.st_mode)) {
        not_regular = S_ISFIFO(st.st_mode)   ? "a FIFO"
                      : S_ISCHR(st.st_mode)  ? "a character device"
                      : S_ISBLK(st.st_mode)  ? "a block device"
                      : S_ISSOCK(st.st_mode) ? "a socket"
                                             : "of an unknown kind";
    }
    char buffer[65536];
    // A file of exactly 1 MiB passes, as the loop reads once more at that size and meets the end.
    // A longer one stops the loop at most one buffer past the limit, and its size gives it away
    // below.
    while (failed == 0 && not_regular.empty() && text.size() <= most) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        // An interrupted read matches none of the three branches, so the loop just tries again.
        if (got < 0 && errno != EINTR) {
            failed = errno;
        } else if (got == 0) {
            break;
        } else if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
        }
    }
    if (fd >= 0) {
        close(fd);
    }
    const std::string shown = plain_or_quoted(name.empty() ? path : name);
    if (!not_regular.empty()) {
        *error = "cannot read " + shown + ": not a regular file but " + not_regular;
        return false;
    }
    if (failed != 0) {
        *error = "cannot read " + shown + ": " + std::strerror(failed);
        return false;
    }
    if (text.size() > most) {
        *error = shown + ": over 1 MiB, not a file of figures";
        return false;
    }
    return parse_calibration(text, shown, out, error);
}

calibration_comparison compare_calibrations(const saved_calibration& before,
                                            const saved_calibration& now) {
    calibration_comparison result;
    // Only what the file says of its machine can differ: a file without cpu or cpus is held to
    // the rest.
    const bool model = !before.cpu_model.empty();
    const bool cpus = !before.cpus.empty();
    if ((model && before.cpu_model != now.cpu_model) || (cpus && before.cpus != now.cpus)) {
        // What `before` states decides the parts shown for both machines, so the two halves of the
        // note always line up.
        const auto machine = [&](const saved_calibration& s) {
            return (model ? s.cpu_model : "") + (model && cpus ? ", " : "") +
                   (cpus ? "CPUs " + s.cpus : "");
        };
        result.machine_note = "saved on " + machine(before) + "; now on " + machine(now);
    }
    // Walks the earlier figures only: one that is new in `now` is neither counted nor reported.
    // The map's order puts the results in key order.
    for (const auto& [key, before_ns] : before.figures) {
        const auto found = now.figures.find(key);
        if (found == now.figures.end()) {
            result.missing.push_back(key);
            continue;
        }
        ++result.compared;
        const double ratio = found->second / before_ns;
        // Both bounds are strict: from 100 ns, 200 and 50 count as unchanged, while 201 and 49 are
        // listed.
        if (ratio > 2 || ratio < 0.5) {
            result.changed.push_back({key, before_ns, found->second});
        }
    }
    return result;
}
