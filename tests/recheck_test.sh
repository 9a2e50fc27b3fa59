#!/usr/bin/env bash
# bench/recheck against committed runs faked in a folder with an awkward name, as vornek's CSV,
# JSON and table: on a tiny run of the private tally, a figure that cannot have moved holds
# (its hits, from the independent recount; its x_floor, 1 by definition; an owner figure it
# does not have), one no run can give moves (a wall time of minutes), and a share given a
# range holds only if the range is read. Then the exit status when all hold, and the refusals.
# Asserts no speed. Usage: recheck_test.sh RECHECK BIN_DIR
set -uo pipefail
export LC_ALL=C
recheck=$1
bin=$2

for tool in awk sed sort mktemp grep; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool not found"
        exit 77
    fi
done
for tool in vornek reference_hits; do
    if [[ ! -x $bin/$tool ]]; then
        echo "SKIP: $bin/$tool is not built"
        exit 77
    fi
done

failures=0
check() {
    if [[ $1 != 0 ]]; then
        echo "FAIL: $2"
        failures=$((failures + 1))
    fi
}

top=$(mktemp -d)
trap 'rm -rf -- "$top"' EXIT
dir="$top/-committed $(printf '\t')'run\""
mkdir -p -- "$dir"
points=20000
threads=2
# The golden hit count, from the recount, not from any program.
hits=$("$bin/reference_hits" 1 "$threads" "$points")

cat > "$dir/figures" <<TXT
# row           figure
baseline_tally  hits
baseline_tally  x_floor                 # 1 by definition
baseline_tally  owner_changes_per_hit   # none: no shared counter per hit
baseline_tally  wall_s
baseline_tally  cpu_wait_share
TXT

# Committed wall time 500 s (400 to 600): moves. cpu_wait_share 5 with the range 0 to 1 in CSV
# and JSON: holds if and only if the range is read; in the table 700 %: moves. The CSV row has a
# quoted field with a comma, as vornek writes "OpenMP critical, passive". Its floor had more runs
# than the other rows, as vornek times it: the run is redone with the others' count.
cat > "$dir/vornek.csv" <<TXT
row,program,setting,guard,group,points,threads,runs,hits,wall_s,wall_min_s,wall_max_s,x_floor,owner_changes_per_hit,cpu_wait_share,cpu_wait_share_min,cpu_wait_share_max,error
baseline_tally,baseline_tally,"a, ""quoted"" setting",private tally,floor,$points,$threads,3,$hits,500,400,600,1.0000,,5,0,1,
baseline_atomic,baseline_atomic,,one atomic add,floor,$points,$threads,1,$hits,0.01,0.01,0.01,,,,,,
TXT
cat > "$dir/vornek.json" <<TXT
{
  "points": $points,
  "threads": $threads,
  "runs": 1,
  "rows": [
    {"row": "baseline_tally", "program": "baseline_tally", "setting": null, "guard": "private tally", "hits": $hits, "wall_s": 500, "wall_min_s": 400, "wall_max_s": 600, "x_floor": 1.0000, "owner_changes_per_hit": null, "cpu_wait_share": 5, "cpu_wait_share_min": 0, "cpu_wait_share_max": 1, "error": null}
  ]
}
TXT
cat > "$dir/vornek.txt" <<TXT
20,000 points, 2 threads, 1 runs each; 15 CPUs, AMD EPYC

cost                        wall s spread x floor  cpu s  sys sleeps preempts
floors
  private tally            500.000     1%    1.00   0.07   0%     ~0       ~0

why (traced)                owner stint    p50    p99 waited first cpu wait
floors
  private tally                 -     -      -      -      -   93%     700%

cheapest: private tally
TXT

# format: the verdicts of hits, x_floor, owner_changes_per_hit, wall_s, cpu_wait_share. The
# table has no hit count: absent, so moved.
cases="csv:holds holds holds moved holds
json:holds holds holds moved holds
txt:moved holds holds moved moved"
while IFS=: read -r format verdicts; do
    out=$("$recheck" --bin "$bin" --committed "$dir/vornek.$format" --figures "$dir/figures" 2>"$top/err")
    status=$?
    check $((status != 1)) "$format: status $status, not 1 (a figure moved): $(head -n 3 "$top/err")"
    grep -q "^committed: .*($points points, $threads threads, 1 runs)$" <<<"$out"
    check $? "$format: the committed run's points, threads and runs are not read:"$'\n'"$out"
    grep -q "^running: .* $points $threads$" <<<"$out"
    check $? "$format: vornek is not run on the committed points and threads:"$'\n'"$out"
    got=$(awk '$1 == "baseline_tally" { printf "%s%s", n++ ? " " : "", $NF }' <<<"$out")
    check $(([[ $got == "$verdicts" ]] && echo 0) || echo 1) "$format: verdicts '$got', not '$verdicts':"$'\n'"$out"
    holding=$(wc -w <<<"${verdicts//moved/}")
    grep -q "^$holding of 5 figures hold, $((5 - holding)) moved$" <<<"$out"
    check $? "$format: no summary of $holding holding:"$'\n'"$out"
done <<<"$cases"

# Every figure holds: status 0.
printf 'baseline_tally hits\nbaseline_tally x_floor\n' > "$dir/holding"
out=$("$recheck" --bin "$bin" --committed "$dir/vornek.csv" --figures "$dir/holding" 2>&1)
status=$?
check $((status != 0)) "all holding: status $status, not 0:"$'\n'"$out"

# --only in either form: the figures of the rows it leaves out are not run, and counted neither
# way; the private tally runs whatever it names. A run of none of the figures' rows is no check.
printf 'baseline_tally hits\nbaseline_atomic hits\nbaseline_atomic x_floor\n' > "$dir/two rows"
for only in "--only baseline_tally" "--only=tally"; do
    # shellcheck disable=SC2086
    out=$("$recheck" --bin "$bin" --committed "$dir/vornek.csv" --figures "$dir/two rows" $only 2>&1)
    status=$?
    check $((status != 0)) "$only: status $status, not 0:"$'\n'"$out"
    got=$(awk '$1 ~ /^baseline_/ { printf "%s%s:%s", n++ ? " " : "", $1, ($NF == "run" ? $(NF - 1) " " $NF : $NF) }' <<<"$out")
    check $(([[ $got == "baseline_tally:holds baseline_atomic:not run baseline_atomic:not run" ]] && echo 0) || echo 1) \
        "$only: verdicts '$got':"$'\n'"$out"
    grep -q "^1 of 1 figures hold, 0 moved; 2 not run (their rows left out by --only)$" <<<"$out"
    check $? "$only: the summary counts the rows not run:"$'\n'"$out"
done
printf 'baseline_tally hits\nbaseline_atomic hits\n' > "$dir/hits"
out=$("$recheck" --bin "$bin" --committed "$dir/vornek.csv" --figures "$dir/hits" --only baseline_atomic 2>&1)
status=$?
check $((status != 0)) "--only baseline_atomic: status $status, not 0:"$'\n'"$out"
grep -q "^2 of 2 figures hold, 0 moved$" <<<"$out"
check $? "--only baseline_atomic: not both rows run:"$'\n'"$out"
printf 'baseline_atomic hits\n' > "$dir/atomic"
out=$("$recheck" --bin "$bin" --committed "$dir/vornek.csv" --figures "$dir/atomic" --only tally 2>&1)
status=$?
check $((status != 3)) "--only leaving out every figure's row: status $status, not 3:"$'\n'"$out"
grep -q "^no figure was run: --only left out the rows of all 1$" <<<"$out"
check $? "--only leaving out every figure's row: no line saying so:"$'\n'"$out"

# Refusals: one line on standard error and the status the help names.
refuse() {
    local want=$1 message=$2 status
    shift 2
    "$recheck" "$@" >/dev/null 2>"$top/err"
    status=$?
    check $((status != want)) "$*: status $status, not $want"
    check $(([[ $(wc -l <"$top/err") == 1 ]] && grep -q "^bench/recheck: .*$message" "$top/err" && echo 0) || echo 1) \
        "$*: not one line naming '$message': $(cat "$top/err")"
}
printf 'not a run\n' > "$dir/other.txt"
run=(--bin "$bin" --figures "$dir/figures")
refuse 2 "is not vornek" "${run[@]}" --committed "$dir/other.txt"
refuse 2 "cannot read" "${run[@]}" --committed "$dir/none.csv"
refuse 2 "a figure line needs a row and a column" --bin "$bin" --committed "$dir/vornek.csv" --figures "$dir/vornek.txt"
refuse 2 "--bin needs a value" --committed "$dir/vornek.csv" --bin
refuse 3 "no vornek in" --bin "$dir" --committed "$dir/vornek.csv" --figures "$dir/figures"
refuse 3 "vornek gave no CSV .*--no-such-option" "${run[@]}" --committed "$dir/vornek.csv" --no-such-option

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "recheck: every case passed"
