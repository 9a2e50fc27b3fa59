#!/usr/bin/env bash
# The manual's list of rows (its three groups under "The rows, in three groups:") and the table of
# programs on the programs page (docs/programs.md) name every row that vornek --list names, each
# in its group, and nothing else: a row added to the build and not to both, or one left in them
# after it went, fails here. The page's table names programs; a row that runs one with a setting
# (NAME=VALUE) is named by that setting in backticks on its program's line.
# usage: rows_documented.sh BIN_DIR SOURCE_DIR
set -euo pipefail
export LC_ALL=C
bin=$1
source_dir=$2

# "GROUP ROW" and "GROUP PROGRAM [SETTING]" for every row vornek lists, columns by name, CSV
# fields split at commas outside quotes.
listed=$("$bin/vornek" --list --format csv | awk -F, "$(<"$(dirname "$0")/csv_cells.awk")"'
    NR == 1 { n = cells($0, head); for (i = 1; i <= n; i++) col[head[i]] = i; next }
    {
        cells($0, f)
        print "manual", f[col["group"]], f[col["row"]]
        print "page", f[col["group"]], f[col["program"]] (f[col["setting"]] == "" ? "" : " " f[col["setting"]])
    }')
[[ $listed == *manual* ]] || { echo "rows_documented: vornek --list gave no rows" >&2; exit 1; }

# The manual: from the line that opens the list to the paragraph after it, each group's heading
# (.B floors, .B the suite's programs, .B alternatives) and the rows under it in bold.
manual=$(awk '
    /^The rows, in three groups:/ { on = 1; next }
    on && /^\.PP/ { exit }
    on && /^\.B floors$/ { group = "floor"; next }
    on && /^\.B the suite.s programs$/ { group = "program"; next }
    on && /^\.B alternatives$/ { group = "alternative"; next }
    on && /^\.BR? [a-z0-9_]+_[a-z0-9_+]*( ,)?$/ { print "manual", (group == "" ? "(no group)" : group), $2 }' \
    "$source_dir/man/vornek.1")
# The programs page: the table under its header "| group | program | ...": a group cell holds until
# the next one; each program in backticks, then each NAME=VALUE in backticks on its line.
page=$(awk -F' *[|] *' '
    /^[|] group [|] program [|]/ { on = 1; next }
    on && /^[|]---/ { next }
    on && !/^[|]/ { exit }
    on {
        if ($2 == "floors") group = "floor"
        else if ($2 == "the suite") group = "program"
        else if ($2 == "alternatives") group = "alternative"
        else if ($2 != "") group = "(group " $2 ")"
        program = $3; gsub(/`/, "", program)
        print "page", group, program
        line = $0
        while (match(line, /`[A-Z_]+=[^`]*`/)) {
            print "page", group, program, substr(line, RSTART + 1, RLENGTH - 2)
            line = substr(line, RSTART + RLENGTH)
        }
    }' "$source_dir/docs/programs.md")

status=0
for doc in manual page; do
    want=$(grep "^$doc " <<<"$listed" | sort)
    got=$( (grep "^$doc " <<<"$manual"$'\n'"$page" || true) | sort)
    if ! diff <(printf '%s\n' "$want") <(printf '%s\n' "$got") >&2; then
        echo "rows_documented: the $doc's list of rows (>) is not vornek --list's (<)" >&2
        status=1
    fi
done
((status == 0)) && echo "rows_documented: the manual and docs/programs.md name the $(grep -c '^manual ' <<<"$listed") rows of vornek --list"
exit $status
