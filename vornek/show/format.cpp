// Numbers as a person reads them: no exponents, a few significant digits, an upper bound where a
// count is too small to give more; and a figure of several runs with the digits their spread
// supports.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "vornek/show/show.hpp"

// Whole, however long: a fixed buffer would cut a figure's digits without a word.
std::string format(const char* f, double v) {
    char text[64];
    const int n = std::snprintf(text, sizeof text, f, v);
    if (n < 0 || static_cast<size_t>(n) < sizeof text) {
        return n < 0 ? "" : text;
    }
    std::string whole(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(whole.data(), whole.size(), f, v);
    whole.pop_back();
    return whole;
}

// Three significant digits, with k or M past a thousand.
std::string short_number(double v) {
    if (v >= 999500) {
        return format(v >= 9.995e6 ? "%.0fM" : "%.1fM", v / 1e6);
    }
    if (v >= 9999.5) {
        return format("%.0fk", v / 1e3);
    }
    if (v >= 99.95) {
        return format("%.0f", v);
    }
    if (v >= 9.995) {
        return format("%.1f", v);
    }
    if (v >= 0.01 || v == 0) {
        return format("%.2f", v);
    }
    return "<0.01";
}

std::string seconds_text(double v) {
    if (v >= 0.01 || v <= 0) {
        return short_number(v);
    }
    const int decimals = 2 - static_cast<int>(std::floor(std::log10(v)));
    return without_trailing_zeros(format(("%." + std::to_string(decimals) + "f").c_str(), v));
}

std::string grouped(long long v) {
    std::string digits = std::to_string(v);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<size_t>(at), ",");
    }
    return digits;
}

std::string percent(double share) {
    if (share <= 0) {
        return "0%";
    }
    if (share < 0.005) {
        return "<1%";
    }
    return format("%.0f%%", share * 100);
}

std::string these_cpus(int cpus, bool counted) {
    return cpus == 1 ? "this CPU" : counted ? "these " + std::to_string(cpus) + " CPUs" : "these CPUs";
}

std::string duration_ns(double ns) {
    if (ns < 999.5) {
        return format("%.0fns", ns);
    }
    if (ns < 999500) {
        return short_number(ns / 1e3) + "us";
    }
    if (ns < 999500000) {
        return short_number(ns / 1e6) + "ms";
    }
    return short_number(ns / 1e9) + "s";
}

// "1 in N hits": how often something happened, the way the README says it.
std::string one_in(double per_hit) {
    if (per_hit <= 0) {
        return "never";
    }
    const double n = 1 / per_hit;
    return "1 in " + (n < 9.95 ? format("%.1f", n) : short_number(n));
}

// An upper bound, rounded up at the digits shown: never below the figure it bounds.
std::string below(double v) {
    if (v < 0.01) {
        return "<0.01";
    }
    const double scale = v < 9.995 ? 100 : v < 99.95 ? 10 : 1;
    return "<" + short_number(std::ceil(v * scale) / scale);
}

// Fewer than few_switches in a run says only that the figure is below what that many would be.
std::string per_1k_hits(double switches, int hits) {
    if (hits <= 0) {
        return "-";
    }
    if (switches < few_switches) {
        return below(few_switches / hits * 1000);
    }
    return short_number(switches / hits * 1000);
}

// ---- When a figure says anything. ----

bool owner_applies(const row_result& r, int threads) {
    return r.traced && r.program->timed_entry && threads >= 2 &&
           (r.why.stopped ? r.why.hits_done : r.hits) >= few_hits;
}

// ---- Figures of several runs: the digits their spread supports. ----

bool is_bimodal(const row_result& r, double why_figures::*field) {
    return std::find(r.bimodal.begin(), r.bimodal.end(), field) != r.bimodal.end();
}

// "11.0" as "11", "2.20us" as "2.2us": a rounded figure shows no digits it does not have.
std::string without_trailing_zeros(std::string text) {
    const size_t dot = text.find('.');
    if (dot == std::string::npos) {
        return text;
    }
    size_t end = text.find_first_not_of("0123456789", dot + 1);
    end = end == std::string::npos ? text.size() : end;
    size_t keep = end;
    while (keep > dot + 1 && text[keep - 1] == '0') {
        --keep;
    }
    if (keep == dot + 1) {
        keep = dot;
    }
    return text.substr(0, keep) + text.substr(end);
}

// `v` to `digits` significant digits.
double to_digits(double v, int digits) {
    if (v <= 0) {
        return v;
    }
    const double unit = std::pow(10.0, std::floor(std::log10(v)) - digits + 1);
    return std::round(v / unit) * unit;
}

// A figure of several runs: the median as the formatter shows it where the runs agree within 5 %;
// else rounded to two significant digits, or one where they spread by 30 % or more, after a '~';
// runs in two groups far apart show their lowest and highest, or "split" where the column has no
// room for both.
std::string with_spread(const row_result& r, double why_figures::*field, std::string (*shown)(double),
                        size_t width) {
    const double m = r.why.*field;
    const double lo = r.why_lo.*field;
    const double hi = r.why_hi.*field;
    if (is_bimodal(r, field)) {
        const std::string both = shown(to_digits(lo, 1)) + "|" + shown(to_digits(hi, 1));
        return both.size() <= width ? both : "split";
    }
    const std::string plain = shown(m);
    if (hi <= lo || m <= 0 || plain[0] == '<') {
        return plain;
    }
    const double half = (hi - lo) / 2 / m;
    if (half < 0.05) {
        return plain;
    }
    return "~" + without_trailing_zeros(shown(to_digits(m, half < 0.3 ? 2 : 1)));
}

// The significant digits a figure's runs support: 3 where they agree within 5 %, else 2, or 1
// where they spread by 30 % or more.
int supported_digits(const row_result& r, double why_figures::*field) {
    const double m = r.why.*field;
    const double half = m > 0 ? (r.why_hi.*field - r.why_lo.*field) / 2 / m : 0;
    return half < 0.05 ? 3 : half < 0.3 ? 2 : 1;
}
