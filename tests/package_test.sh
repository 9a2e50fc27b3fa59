#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree, unpacks it into a scratch root and
# runs every program from there; checks the manual pages render without warnings.
# usage: package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The rows the build declared (rows.tsv beside the programs, columns by name).
list=$build/bin/rows.tsv
[[ -s $list ]] || { echo "package_test: no list of rows $list" >&2; exit 1; }
# The columns named in $@ of every row of the list, joined by '|'.
listed() {
    awk -F'\t' -v want="$*" '
        NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; n = split(want, w, " "); next }
        NF > 1 { line = ""; for (i = 1; i <= n; i++) line = line (i > 1 ? "|" : "") $col[w[i]]; print line }' "$list"
}
row_count=$(listed row | wc -l)
# Every program once, where it is installed: bin (PATH) or libexec/vornek, and its family.
programs=$(listed row program installed family | awk -F'|' '$1 == $2 { print $2 "|" $3 "|" $4 }')
on_path=$(awk -F'|' '$2 == "bin" { print $1 }' <<<"$programs")
beside_baselines=$(awk -F'|' '$2 == "libexec/vornek" { print $1 }' <<<"$programs")
omp_programs=" $(awk -F'|' '$3 == "OpenMP" { print $1 }' <<<"$programs" | paste -s -d ' ' -) "

fail() {
    echo "package_test: $*" >&2
    exit 1
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >/dev/null
deb=$(ls "$scratch"/out/vornek_*.deb)
[[ $(dpkg-deb -f "$deb" Package) == vornek ]] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libgomp1; do
    [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

dpkg -x "$deb" "$scratch/root"
report='npoints:      100
hits:          75
pi_est:  3.000000'
for program in pthreads_vornek_locking pthreads_vornek_condvar; do
    [[ $("$scratch/root/usr/bin/$program" 100 4) == "$report" ]] || fail "$program report"
done
[[ $("$scratch/root/usr/bin/omp_vornek_critical" 100 4) == *"hits:          72"* ]] ||
    fail "omp_vornek_critical report"
# Read whole: grep -q would leave before the help's end, and its last writes meet a closed pipe.
[[ $("$scratch/root/usr/bin/vornek" --help) == "usage: vornek "* ]] || fail "vornek --help"
# vornek finds the programs beside it and the baselines in libexec/vornek, and checks every run.
rows=$("$scratch/root/usr/bin/vornek" --format csv 1000 2) || fail "vornek from the package"
[[ $(grep -c -E '^(baseline_|pthreads_|omp_)' <<<"$rows") == "$row_count" ]] || fail "vornek rows: $rows"
# Every row exact, timed and traced: its error column, found by its name, is empty. A quoted
# field (a guard with a comma) is one field.
errors=$(awk '
    function field(line, n,    i, c, f, q, k) {
        k = 1; f = ""; q = 0
        for (i = 1; i <= length(line); i++) {
            c = substr(line, i, 1)
            if (c == "\"") q = !q
            else if (c == "," && !q) { if (k == n) return f; k++; f = "" }
            else f = f c
        }
        return k == n ? f : "(no such field)"
    }
    NR == 1 { for (n = 1; field($0, n) != "(no such field)"; n++) if (field($0, n) == "error") col = n; next }
    !col { print "no error column"; exit }
    field($0, col) != "" { print field($0, col) }' <<<"$rows")
[[ -z $errors ]] || fail "vornek rows with an error: $errors"
# Nothing but the programs, the baselines, the manual pages, the
# driver's sources that vornek --guard builds a user's guard from, and the package's own
# documents and examples.
extra=$(cd "$scratch/root" &&
        find . -type f -o -type l |
        grep -v -E '^\./usr/(bin|libexec/vornek|share/man/man1|share/vornek/source|share/doc/vornek)/' ||
        true)
[[ -z $extra ]] || fail "unexpected files: $extra"
libexec=$scratch/root/usr/libexec/vornek
for program in $on_path; do
    [[ -x $scratch/root/usr/bin/$program ]] || fail "no $program in bin"
done
for program in $beside_baselines; do
    [[ -x $libexec/$program ]] || fail "no $program in libexec/vornek"
done
for program in $on_path $beside_baselines; do
    [[ -x $libexec/${program}_traced ]] || fail "no traced twin of $program in libexec/vornek"
done
# Every program whose guard is entered at every hit has its path twin there, which prints its one
# line of figures, not a report: 3 blocks of 5 rounds, the counter at 15.
for program in $(listed row program waits | awk -F'|' '$1 == $2 && $3 == "1" { print $2 }'); do
    for twin in _path _path_traced; do
        out=$("$libexec/${program}$twin" 3 5) || fail "${program}$twin from libexec/vornek failed"
        [[ $out =~ ^path_ns\ [0-9.]+\ [0-9.]+\ [0-9.]+\ 15\ 15$ ]] || fail "${program}$twin line: $out"
    done
done
# Everything in libexec/vornek, the traced twins too (their records go to a file), prints the
# report of its family's worker numbering: from 1 for the POSIX-threads ones, from 0 for OpenMP.
omp_report='npoints:      100
hits:          72
pi_est:  2.880000'
for path in "$libexec"/*; do
    program=$(basename "$path")
    [[ $program == *_path || $program == *_path_traced ]] && continue
    expected=$report
    base=${program%_traced}
    base=${base%_count}
    [[ $omp_programs == *" $base "* ]] && expected=$omp_report
    out=$(VORNEK_TRACE_FILE="$scratch/trace" "$path" 100 4) || fail "$program from libexec/vornek failed"
    [[ $out == "$expected" ]] || fail "$program report: $out"
done
# A user's guard from the installed layout alone: the example beside the documents, built from
# the driver's installed sources into a cache of the test's own, recounted, traced and race-checked.
doc=$scratch/root/usr/share/doc/vornek
for example in ttas_backoff.cpp spin_then_sleep_mutex.cpp; do
    [[ -f $doc/examples/$example ]] || fail "no doc/vornek/examples/$example"
done
own=$(cd "$doc" && XDG_CACHE_HOME="$scratch/cache" "$scratch/root/usr/bin/vornek" \
        --guard examples/ttas_backoff.cpp --only baseline_tally,ttas_backoff --runs 1 --format csv 20000 2) ||
    fail "vornek --guard examples/ttas_backoff.cpp from the package"
[[ $(grep '^ttas_backoff,pthreads_ttas_backoff,' <<<"$own" | grep -c ',exact,') == 1 ]] ||
    fail "no exact row of the guard: $own"
[[ -n $(find "$scratch/cache/vornek" -name pthreads_ttas_backoff_tsan) ]] || fail "no race twin built"
for doc in copyright changelog.gz; do
    [[ -f $scratch/root/usr/share/doc/vornek/$doc ]] || fail "no doc/vornek/$doc"
done

man1=$scratch/root/usr/share/man/man1
for page in vornek $on_path; do
    [[ -e $man1/$page.1.gz ]] || fail "no manual page $page.1.gz"
    warnings=$(MANWIDTH=80 man -l "$man1/$page.1.gz" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "man $page: $warnings"
done
for page in vornek pthreads_vornek_locking; do
    warnings=$(groff -ww -z -man "$source/man/$page.1" 2>&1)
    [[ -z $warnings ]] || fail "groff $page.1: $warnings"
done
echo "package_test: $(basename "$deb") installs and runs"
