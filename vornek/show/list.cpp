// --list: the rows vornek knows, without running any: each row's program, its family, where it
// is installed and where vornek finds it now, its guard, group and settings, and what its traced
// runs measure; as a table, CSV or JSON.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/escape.hpp"
#include "vornek/run/run.hpp"
#include "vornek/show/show.hpp"

namespace {

// The family of a program, from the folder its source lives in, which names it.
const char* family_of(const program_entry& p) {
    const std::string binary = p.binary;
    if (binary.rfind("pthreads_", 0) == 0) {
        return "pthreads";
    }
    if (binary.rfind("omp_", 0) == 0) {
        return "OpenMP";
    }
    return binary.rfind("baseline_", 0) == 0 ? "baseline" : "other";
}

const char* installed_in(const program_entry& p) {
    if (p.dir != nullptr) {
        return "cache";  // a --guard file's builds
    }
    return p.in_libexec ? "libexec/vornek" : "bin";
}

// The inherited settings that reach the row's guard, by name.
std::string settings_reaching(const program_entry& p) {
    std::string names;
    const auto add = [&names](const char* more) {
        names += (names.empty() ? "" : " ") + std::string(more);
    };
    if ((p.reached_by & reach_openmp) != 0) {
        add("OMP_* GOMP_*");
    }
    if ((p.reached_by & reach_glibc) != 0) {
        add("GLIBC_TUNABLES");
    }
    if ((p.reached_by & reach_all) != 0) {
        add("LD_PRELOAD LD_LIBRARY_PATH");
    }
    return names;
}

struct list_field {
    const char* name;
    std::string value;
    enum { text, number, flag } kind = text;
};

// What the traced runs measure of a guard is a flag: 1 or 0, true or false.
std::vector<list_field> list_fields(const program_entry& p) {
    const auto flag = [](const char* name, bool b) {
        return list_field{name, b ? "1" : "0", list_field::flag};
    };
    return {
        {"row", p.row},
        {"program", p.binary},
        {"family", family_of(p)},
        {"installed", installed_in(p)},
        {"path", printable(find_program(p, false))},
        {"traced_path", printable(find_program(p, true))},
        {"guard", p.guard},
        {"group", group_key(p.group)},
        {"setting", p.setting != nullptr ? p.setting : ""},
        {"first_worker", std::to_string(p.first_worker), list_field::number},
        flag("owner_changes", p.exclusive),
        flag("waits", p.timed_entry),
        flag("futile_wakeups", p.counts_futile_wakeups),
        {"settings_reaching", settings_reaching(p)},
    };
}

std::string list_csv(const std::vector<const program_entry*>& rows) {
    std::string out;
    for (size_t k = 0; k < rows.size(); ++k) {
        const std::vector<list_field> fields = list_fields(*rows[k]);
        append_csv_line(&out, fields, k == 0);
    }
    return out;
}

// Text that may be absent (a setting, a path not found) is null in JSON.
std::string list_json(const std::vector<const program_entry*>& rows) {
    std::string out = "{\n  \"rows\": [\n";
    for (size_t k = 0; k < rows.size(); ++k) {
        std::string line = "    {";
        const std::vector<list_field> fields = list_fields(*rows[k]);
        for (size_t i = 0; i < fields.size(); ++i) {
            const list_field& f = fields[i];
            const bool may_be_absent = std::strcmp(f.name, "setting") == 0 ||
                                       std::strcmp(f.name, "path") == 0 ||
                                       std::strcmp(f.name, "traced_path") == 0;
            std::string value = json_string(f.value);
            if (f.kind == list_field::number) {
                value = f.value;
            } else if (f.kind == list_field::flag) {
                value = f.value == "1" ? "true" : "false";
            } else if (f.value.empty() && may_be_absent) {
                value = "null";
            }
            line += std::string(i == 0 ? "" : ", ") + "\"" + f.name + "\": " + value;
        }
        out += line + "}" + (k + 1 == rows.size() ? "" : ",") + "\n";
    }
    return out + "  ]\n}\n";
}

// In the groups of the tables, each row's setting on a line of its own under its guard.
std::string list_table(const std::vector<const program_entry*>& rows) {
    size_t name_width = 3, family_width = 6, installed_width = 9;
    for (const program_entry* p : rows) {
        name_width = std::max(name_width, std::strlen(p->row) + 2);
        family_width = std::max(family_width, std::strlen(family_of(*p)));
        installed_width = std::max(installed_width, std::strlen(installed_in(*p)));
    }
    const auto cell = [](std::string text, size_t width) {
        text.resize(std::max(width, text.size()) + 2, ' ');
        return text;
    };
    std::string out = cell("row", name_width) + cell("family", family_width) +
                      cell("installed", installed_width) + "guard\n";
    const program_entry* previous = nullptr;
    for (const program_entry* p : rows) {
        if (previous == nullptr || previous->group != p->group) {
            out += std::string(group_name(p->group)) + "\n";
        }
        previous = p;
        const std::string lead = cell("  " + std::string(p->row), name_width) +
                                 cell(family_of(*p), family_width) +
                                 cell(installed_in(*p), installed_width);
        out += lead + p->guard + "\n";
        if (p->setting != nullptr) {
            out += std::string(lead.size(), ' ') + "with " + p->setting + "\n";
        }
    }
    return out;
}

}  // namespace

std::string list_text(const std::vector<const program_entry*>& rows, output_format format) {
    switch (format) {
        case output_format::csv: return list_csv(rows);
        case output_format::json: return list_json(rows);
        case output_format::table: break;
    }
    return list_table(rows);
}

void print_list(const settings& s) {
    std::fputs(list_text(s.rows, s.format).c_str(), stdout);
}
