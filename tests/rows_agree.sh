#!/usr/bin/env bash
# The list of rows the build wrote for the scripts (rows.tsv) and the one vornek prints
# (vornek --list --format csv) name the same rows in the same order and agree on every column
# both have, so that a script may read either.
# usage: rows_agree.sh BIN_DIR
set -euo pipefail
bin=$1
csv_cells=$(<"$(dirname "$0")/csv_cells.awk")
# The columns named in both headers, then every row's cells in them, one row a line, '|'-joined.
# $1: the field separator, $2: the file; CSV fields are split at commas outside quotes.
columns() {
    awk -F"$1" -v want="$3" "$csv_cells"'
        NR == 1 { n = cells($0, head); for (i = 1; i <= n; i++) col[head[i]] = i; m = split(want, w, " "); next }
        { cells($0, f); line = ""; for (i = 1; i <= m; i++) line = line (i > 1 ? "|" : "") f[col[w[i]]]; print line }' "$2"
}
listed=$("$bin/vornek" --list --format csv)
shared=$(comm -12 <(head -n 1 "$bin/rows.tsv" | tr '\t' '\n' | sort) <(head -n 1 <<<"$listed" | tr ',' '\n' | sort) | paste -s -d ' ' -)
[[ $shared == *row* && $shared == *guard* ]] || { echo "rows_agree: the lists share only the columns '$shared'" >&2; exit 1; }
if ! diff <(columns $'\t' "$bin/rows.tsv" "$shared") <(columns , <(printf '%s\n' "$listed") "$shared") >&2; then
    echo "rows_agree: rows.tsv (<) and vornek --list (>) differ in the columns $shared" >&2
    exit 1
fi
echo "rows_agree: $(($(wc -l < "$bin/rows.tsv") - 1)) rows agree in $shared"
