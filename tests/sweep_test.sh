#!/usr/bin/env bash
# sweep_test.sh SWEEP BIN: runs the benchmark sweep SWEEP on the programs built in BIN, from a
# working directory of its own, into an output folder whose name holds a leading dash, a tab,
# quotes and a non-ASCII letter, on a tiny sample count; checks every row's hits against
# reference_hits, the plots and the one-line refusals; figures hyperfine does not give stay
# unknown, the table's ratios come from unrounded medians, and handoffs per hit are shown only
# where a handoff can happen. Then bench/trace_cost beside SWEEP: a row for every traced twin,
# its ratio from unrounded medians. Nothing here asserts a speed.
# sweep_test.sh SWEEP BIN PART runs one part alone (sweep, unknown, capped, stubs, timeline, tools,
# guard, predict), so that the parts can run side by side.
# Exit status 0 when every check holds, 1 otherwise, 77 (skipped) without hyperfine or gnuplot.
set -uo pipefail
export LC_ALL=C

# Absolute, since the test runs from a directory of its own.
sweep=$(realpath -- "$1") || exit 1
bin=$(realpath -- "$2") || exit 1
# The part to run alone (see the parts below), or every part.
only_part=${3:-}
case $only_part in
    "" | sweep | unknown | capped | stubs | timeline | tools | guard | predict) ;;
    *) echo "FAIL: no part $only_part"; exit 1 ;;
esac
part() { [[ -z $only_part || $only_part == "$1" ]]; }
for tool in hyperfine gnuplot; do
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: $tool not found (Debian: hyperfine, gnuplot-nox)"
        exit 77
    fi
done
real_hyperfine=$(command -v hyperfine)

tmp=$(mktemp -d)
trap 'rm -rf -- "$tmp"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

samples=20000
# Every row the sweep times when its program is built, from the list the build wrote beside the
# programs (rows.tsv, columns by name): row, program, and the number of its first worker, which
# fixes the exact hits (POSIX threads count from 1, OpenMP from 0).
list=$bin/rows.tsv
[[ -s $list ]] || { echo "FAIL: no list of rows in $bin"; exit 1; }
# The columns named in $@ of every row of the list, joined by '|'.
listed() {
    awk -F'\t' -v want="$*" '
        NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; n = split(want, w, " "); next }
        NF > 1 { line = ""; for (i = 1; i <= n; i++) line = line (i > 1 ? "|" : "") $col[w[i]]; print line }' "$list"
}
all_rows=$(listed row program first_worker | tr '|' ':')
# The one program left out of the test's bin folder, to be skipped with one warning.
missing=pthreads_vornek_adaptive
rows=""
for entry in $all_rows; do
    program=${entry#*:}
    program=${program%:*}
    [[ $program == "$missing" || ! -x $bin/$program ]] || rows+="${entry%%:*}:${entry##*:} "
done
for required in pthreads_vornek_locking pthreads_vornek_condvar omp_vornek_critical baseline_tally; do
    [[ -x $bin/$required ]] || { echo "FAIL: $required is not built in $bin"; exit 1; }
done

# A bin folder with an awkward name of its own, holding every built program but one.
test_bin="$tmp/bin dir 'x'"
mkdir -p -- "$test_bin"
for f in "$bin"/*; do
    [[ $(basename -- "$f") == "$missing" ]] || ln -s -- "$(realpath -- "$f")" "$test_bin/"
done

# A hyperfine that adds its two pieces of advice naming its own options, which the sweep lacks;
# given a sed script in SWEEP_TEST_JSON_SED, it edits the JSON file it wrote with it (sed -z: the
# whole file at once), to give figures as null or not at all.
mkdir -p "$tmp/path"
cat > "$tmp/path/hyperfine" <<SH
#!/usr/bin/env bash
json=""
args=("\$@")
for ((i = 0; i + 1 < \${#args[@]}; i++)); do [[ \${args[i]} != --export-json ]] || json=\${args[i + 1]}; done
$(printf '%q' "$real_hyperfine") "\$@"
status=\$?
[[ -z \${SWEEP_TEST_JSON_SED:-} || ! -s \$json ]] || sed -z -E -i "\$SWEEP_TEST_JSON_SED" "\$json" || exit 1
echo "  Warning: Statistical outliers were detected. Consider re-running this benchmark on a quiet PC without any interferences from other programs. It might help to use the '--warmup' or '--prepare' options." >&2
echo "  Warning: The first benchmarking run for this command was significantly slower than the rest (1.0 ms). This could be caused by (filesystem) caches that were not filled until after the first run. You should consider using the '--warmup' option to fill those caches before the actual benchmark. Alternatively, use the '--prepare' option to clear the caches before each timing run." >&2
((status == 0)) || echo "Error: Command terminated with non-zero exit code: 3. Use the '-i'/'--ignore-failure' option if you want to ignore this. Alternatively, use the '--show-output' option to debug what went wrong." >&2
exit \$status
SH
chmod +x "$tmp/path/hyperfine"

# Two CPUs when there are two, so that 2 threads is the core count and the runs stay short.
pin=()
cpus=()
IFS=, read -r -a ranges < <(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
for r in "${ranges[@]}"; do
    for ((c = ${r%-*}; c <= ${r#*-} && ${#cpus[@]} < 2; c++)); do cpus+=("$c"); done
done
((${#cpus[@]} == 2)) && pin=(taskset -c "${cpus[0]},${cpus[1]}")

mkdir -p "$tmp/cwd"
cd "$tmp/cwd" || exit 1

# Cell COLUMN of the row of PROGRAM at THREADS threads in the table file $1, columns by name.
table_cell() {
    awk -v p="$2" -v t="$3" -v c="$4" '
        function cells(line, f) { sub(/^[|] /, "", line); sub(/ [|]$/, "", line); return split(line, f, / [|] /) }
        NR == 1 { n = cells($0, head); for (i = 1; i <= n; i++) col[head[i]] = i; next }
        /^[|]/ { cells($0, f); if (f[3] == p && (f[1] == t || f[1] == t " (CPUs)")) print f[col[c]] }' "$1"
}
number='^[0-9]+([.][0-9]+)?$'
# The counter columns the sweep adds from vornek's one run per thread count (the timeline run):
# the takes of each kind, per hit, each kind's share of the counter's span with its range, its
# mean interval with its range and error, the hold, the span's check, the traced run's ratio
# (the timeline), the workers' shares and counts (9), each kind's prediction from the unit costs
# (11) and the note.
counter_cols="timeline_again timeline_handoff timeline_woken timeline_again_per_hit timeline_handoff_per_hit timeline_woken_per_hit"
for kind in again handoff woken held; do counter_cols+=" timeline_${kind}_share timeline_${kind}_share_min timeline_${kind}_share_max"; done
for kind in again handoff woken; do counter_cols+=" timeline_${kind}_mean_ns timeline_${kind}_mean_ns_min timeline_${kind}_mean_ns_max timeline_${kind}_mean_se_ns"; done
counter_cols+=" timeline_hold_ns timeline_span_estimate timeline_span_estimate_min timeline_span_estimate_max timeline_span_estimate_se timeline_span_share timeline_intervals traced_over_timed"
worker_cols="worker_draw_share worker_spin_share worker_asleep_share worker_runnable_share worker_inside_share worker_leave_share worker_ledger_balance sleeps_per_hit held_up_ns_per_hit"
counter_cols+=" $worker_cols account_path_ns account_tracer_ns account_draw_ns account_line_ns account_line_measured account_wake_ns account_again_predicted_ns account_handoff_predicted_ns account_woken_predicted_ns account_again_ratio account_handoff_ratio account_woken_ratio account_hidden_share account_note"
# The cells past the cap in the sweep's CSV file $1 with a counter column set, the note too.
counter_past_cap() {
    awk -F, -v want="$counter_cols" '
        NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; n = split(want, w, " "); next }
        $14 != "ok" {
            for (i = 1; i <= n; i++) if ($col[w[i]] != "") { printf "%s@%s %s=%s ", $1, $2, w[i], $col[w[i]]; break }
        }' "$1"
}
# The rows without a guard entered at every hit keep their tallies to themselves.
private_rows=" $(listed row waits | awk -F'|' '$2 != "1" { print $1 }' | paste -s -d ' ' -) "


# The help read whole: grep -q would leave before its end, and its last writes meet a closed pipe.
vornek_help=$("$bin/vornek" --help 2>/dev/null)

# ==== sweep: refusals, then one tiny sweep and everything it writes, the why figures included
if part sweep; then
    # --- Refusals: status 2, one line on standard error, nothing else, nothing written. Every case
    # --- but its own point is tiny, so that a sweep that does not refuse ends soon.
    refusals=(
        "blank thread list|--threads|   "
        "empty thread list|--threads|"
        "thread count with a leading zero|--threads|010"
        "thread count that is no octal number|--threads|08"
        "leading zero among valid counts|--threads|1 2 09"
        "samples with a leading zero|--samples|010"
        "runs that are no octal number|--runs|08"
        "warm-up runs with a leading zero|--warmup|00"
        "cap with a leading zero|--cap|08"
        "bin folder that does not exist|--bin|$tmp/no such bin"
    )
    for case in "${refusals[@]}"; do
        IFS='|' read -r what option value <<< "$case"
        args=(--bin "$test_bin" --samples 2000 --threads 1 --runs 1 --warmup 0 --cap 5 --out "$tmp/refused")
        args+=("$option" "$value")
        "${pin[@]}" "$sweep" "${args[@]}" > "$tmp/refusal.out" 2> "$tmp/refusal.err"
        status=$?
        lines=$(wc -l < "$tmp/refusal.err")
        ((status == 2)) || fail "$what: status $status, expected 2"
        ((lines == 1)) || fail "$what: $lines lines on standard error, expected 1: $(head -c 300 "$tmp/refusal.err")"
        [[ ! -s $tmp/refusal.out ]] || fail "$what: printed on standard output: $(head -c 300 "$tmp/refusal.out")"
        [[ ! -e $tmp/refused ]] || fail "$what: wrote $tmp/refused"
        rm -rf -- "$tmp/refused"
    done
    # An unknown argument is shown escaped, its tab and newline kept off the line.
    "$sweep" $'--bogus\targ\nsecond' > "$tmp/refusal.out" 2> "$tmp/refusal.err"
    status=$?
    ((status == 2 && $(wc -l < "$tmp/refusal.err") == 1)) ||
        fail "unknown argument: status $status, $(wc -l < "$tmp/refusal.err") lines on standard error"

    # --- One tiny sweep from this directory into an awkward relative folder.
    out=$'-out\tdir "q\' \xc3\xa9'
    PATH="$tmp/path:$PATH" "${pin[@]}" "$sweep" --bin "$test_bin" --samples "$samples" --threads "1 2" \
        --runs 2 --warmup 0 --html --out "$out" > "$tmp/sweep.out" 2> "$tmp/sweep.err"
    status=$?
    # The folder as the test's own commands must name it.
    out=./$out
    if ((status != 0)); then
        fail "the sweep failed with status $status:"
        tail -n 20 "$tmp/sweep.err"
    fi

    warned=$(grep -c -- "$missing" "$tmp/sweep.err")
    ((warned == 1)) || fail "$warned lines about the missing $missing on standard error, expected 1"
    if grep -q -- "'--prepare'" "$tmp/sweep.out" "$tmp/sweep.err"; then
        fail "hyperfine's advice names options the sweep does not have"
    fi
    grep -q -- "--warmup N" "$tmp/sweep.err" || fail "hyperfine's advice was dropped, not translated"
    # Each of hyperfine's warnings (the stand-in gives two a cell) says which cell it is of.
    for t in 1 2; do
        ((t == 1)) && cell_threads="1 thread" || cell_threads="$t threads"
        for entry in $rows; do
            name=${entry%%:*}
            said=$(grep -c -F -- "  Warning ($name at $cell_threads): " "$tmp/sweep.err")
            ((said == 2)) || fail "$said of hyperfine's warnings name $name at $cell_threads, expected 2"
        done
    done
    unnamed=$(grep 'Warning' "$tmp/sweep.err" | grep -v -E '^  Warning \([a-z_+]+ at [0-9]+ threads?\): ' | head -n 1)
    [[ -z $unnamed ]] || fail "a warning of hyperfine's names no cell: $unnamed"

    # Nothing lands beside the output folder.
    stray=$(find . -mindepth 1 -maxdepth 1 ! -path "$out" -printf '%P ')
    [[ -z $stray ]] || fail "files written in the working directory: $stray"
    [[ ! -e $out/json/bin && ! -L $out/json/bin ]] || fail "the link to the programs is left behind"

    # The CSV, its columns found by name: one ok row per program and thread count, with the hits
    # of an independent recount.
    csv="$out/sweep.csv"
    if [[ ! -s $csv ]]; then
        fail "no sweep.csv"
    else
        for t in 1 2; do
            for entry in $rows; do
                name=${entry%%:*}
                want=$("$bin/reference_hits" "${entry#*:}" "$t" "$samples")
                got=$(awk -F, -v n="$name" -v t="$t" '
                    NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
                    $col["program"] == n && $col["threads"] == t {
                        printf "%s %s %s|", $col["status"], $col["hits"], ($col["median_s"] > 0 ? "timed" : "untimed")
                    }' "$csv")
                [[ $got == "ok $want timed|" ]] ||
                    fail "$name at $t threads: rows '$got', expected one 'ok $want timed'"
            done
        done
        ! grep -q "^$missing," "$csv" || fail "a row for $missing, which is not built"
    fi

    for f in sweep cpu switches; do
        [[ $(head -c 8 "$out/$f.png" 2>/dev/null | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] ||
            fail "$f.png is missing or no PNG"
        grep -q '</svg>' "$out/$f.svg" 2>/dev/null || fail "$f.svg is missing or incomplete"
    done
    # A handoff needs two CPUs: on one, handoff.txt is there but empty and the system file says why.
    if (($("${pin[@]}" nproc) < 2)); then
        [[ -e $out/handoff.txt ]] || fail "no handoff.txt"
        grep -q '^Handoff: *not measured' "$out/system.txt" 2>/dev/null ||
            fail "system.txt does not say that the handoff was not measured"
    else
        [[ -s $out/handoff.txt ]] || fail "handoff.txt is missing or empty"
    fi
    for f in table.md system.txt; do
        [[ -s $out/$f ]] || fail "$f is missing or empty"
    done
    # --help names every plot the sweep wrote (the timelines as one) and the columns it adds from
    # vornek's timeline run.
    help=$("$sweep" --help | tr '\n' ' ' | tr -s ' ')
    plots_named=" ${help##*the plots }"
    for f in "$out"/*.png; do
        base=$(basename -- "$f" .png)
        [[ $base != timeline-* ]] || base=timelines
        # An item of the list, not a word in another's gloss.
        [[ $plots_named =~ (^ |, |\), |and |and the )$base( \(|,| and ) ]] || fail "--help does not name the plot $base among the plots it writes"
    done
    [[ $help == *timeline_* && $help == *account_note* && $help == *"timeline run"* ]] ||
        fail "--help does not name the timeline run and its columns (timeline_*, account_note)"
    # --html: one page with every plot inline and nothing to fetch; the folder's name, which holds
    # quotes, in it as text (system.txt names the command).
    page=$out/sweep.html
    if [[ ! -s $page ]]; then
        fail "no sweep.html"
    else
        plots=$(ls "$out"/*.svg | wc -l)
        [[ $(grep -c '<svg class="plot"' "$page") == "$plots" ]] || fail "sweep.html does not hold the $plots plots"
        ! grep -q -e '<script' -e '<?xml' -e 'src=' "$page" || fail "sweep.html holds a script, an XML declaration or a source"
        ! grep -qF -- "dir \"q" "$page" || fail "sweep.html holds the folder's quotes unescaped"
        grep -qF -- 'dir &quot;q\&#39;' "$page" || fail "sweep.html does not name the folder, escaped"
        grep -q '<td>pthreads_vornek_locking</td>' "$page" || fail "sweep.html has no row of the table"
    fi
    # Every legend names each row's guard beside its program; the switches plot shows its floor band.
    for entry in $rows; do
        name=${entry%%:*}
        guard=$(listed row group guard | awk -F'|' -v n="$name" '$1 == n { print $3 ($2 == "floor" ? " (floor)" : "") }')
        for f in sweep switches cpu; do
            # SVG writes + and & as entities.
            text=$(sed 's/&#43;/+/g; s/&amp;/\&/g' "$out/$f.svg" 2>/dev/null)
            [[ $text == *"$guard"* && $text == *"$name"* ]] || fail "$f.svg does not name $name's guard '$guard'"
        done
    done
    grep -q 'fewer than ~10 switches in the run: noise' "$out/switches.svg" 2>/dev/null ||
        fail "switches.svg has no noise band"
    # The processors are CPUs in every title, label and table, as in vornek's, never "cores".
    said=""
    for f in "$out"/*.svg "$out/table.md" "$out/system.txt"; do
        ! grep -q -i -w cores "$f" 2>/dev/null || said+="$(basename -- "$f") "
    done
    [[ -z $said ]] || fail "\"cores\" where the tables say CPUs, in: $said"
    # The passive OpenMP row is with the suite's programs everywhere: in the left panel of each plot
    # against threads (its legend text left of the middle) and, in the table, before the floors.
    for f in sweep switches owner; do
        [[ -s $out/$f.svg ]] || continue
        xs=$(awk '/transform="translate\(/ { x = $0; sub(/.*translate\(/, "", x); sub(/,.*/, "", x) }
            /\[omp_vornek_critical(\+|&#43;)passive\]/ { printf "%d ", x }' "$out/$f.svg")
        [[ -n $xs && $(printf '%s\n' $xs | sort -n | tail -n 1) -lt 800 ]] ||
            fail "$f.svg: the passive OpenMP row's legend is not in the suite's panel (at x $xs)"
    done
    order=$(awk -F' [|] ' '$1 ~ /^[|] 1( [(]CPUs[)])?$/ && ($3 == "omp_vornek_critical+passive" || $3 ~ /^baseline_/) { printf "%s ", $3 }' "$out/table.md")
    [[ $order == "omp_vornek_critical+passive "* ]] ||
        fail "table.md: the passive OpenMP row is not among the suite's programs, before the floors: $order"
    # Each bar of the CPU plot is labelled, legibly, with its total and its system share.
    small=$(grep -o 'font-size="[0-9.]*"' "$out/cpu.svg" 2>/dev/null | tr -dc '0-9.\n' | awk '$1 < 10' | sort -u | paste -s -d ' ' -)
    [[ -z $small ]] || fail "cpu.svg has text too small to read, of size $small"
    shares=$(grep -c -E '>[0-9.e+-]+, sys (<1|[0-9]+)%</text>' "$out/cpu.svg" 2>/dev/null)
    cells=$(awk -F, 'NR > 1 && $14 == "ok"' "$csv" 2>/dev/null | wc -l)
    ((shares == cells && cells > 0)) || fail "cpu.svg labels $shares bars with their system share, expected $cells"

    # Every ok row of this sweep of two runs has each of hyperfine's figures.
    bad=$(awk -F, '
        NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
        $col["status"] == "ok" {
            split("median_s min_s max_s mean_s stddev_s", names, " ")
            for (i = 1; i <= 5; i++) if ($col[names[i]] !~ /^[0-9]+[.][0-9]+$/) printf "%s@%s %s=\"%s\" ", $1, $2, names[i], $col[names[i]]
        }' "$csv" 2>/dev/null)
    [[ -z $bad ]] || fail "figures missing from a sweep of two runs: $bad"

    # Handoffs per hit only where one can happen: a shared write per hit, another worker to hand
    # it to, and a measured handoff (none on one CPU); the note under the table says what it is.
    measured=0
    grep -q '^median:' "$out/handoff.txt" 2>/dev/null && measured=1
    for t in 1 2; do
        for entry in $rows; do
            name=${entry%%:*}
            got=$(table_cell "$out/table.md" "$name" "$t" "handoffs per hit")
            if ((t == 1 || !measured)) || [[ $private_rows == *" $name "* ]]; then
                [[ $got == - ]] || fail "table.md: $name at $t threads has handoffs per hit '$got', expected -"
            else
                [[ $got =~ $number ]] || fail "table.md: $name at $t threads has handoffs per hit '$got', expected a figure"
            fi
        done
    done
    note=$(grep '^handoffs per hit: ' "$out/table.md" 2>/dev/null)
    [[ $note == *handoff* && $note == *baseline_tally* && $note == *omp_vornek_reduction* && $note == *"1 thread"* ]] ||
        fail "table.md has no note on handoffs per hit naming the rows without one: '$note'"

    # --- The why figures, once vornek has its traced runs: every ok cell has them, and the owner
    # --- plot and the timelines at the core count (and the first count past it) are drawn.
    if [[ $vornek_help == *--explain-only* ]]; then
        cores=$("${pin[@]}" nproc)
        trace_ts=""
        for t in 1 2; do
            ((t == cores)) && trace_ts+="$t "
            ((t > cores && ${#trace_ts} == 0)) && trace_ts+="$t "
        done
        bad=$(awk -F, '
            NR == 1 {
                for (i = 1; i <= NF; i++) col[$i] = i
                if (!("traced_wall_s" in col)) { printf "(no traced_wall_s column)"; exit }
                next
            }
            $col["status"] == "ok" && !($col["traced_wall_s"] > 0) { printf "%s@%s ", $1, $2 }' "$csv")
        [[ -z $bad ]] || fail "ok cells without why figures: $bad"
        [[ -s $out/owner.png && -s $out/owner.svg ]] || fail "no owner plot"
        # Each timeline numbers its workers as the program does (POSIX threads from 1, OpenMP from
        # 0), and every timeline at the same thread count names the one colour scale they share.
        for t in $trace_ts; do
            scales=""
            for entry in $rows; do
                name=${entry%%:*}
                [[ -s $out/timeline-$name-$t.png && -s $out/timeline-$name-$t.svg ]] ||
                    fail "no timeline plot for $name at $t threads"
                got=$(awk '!/^#/ && NF >= 3 { if (!n++) lo = hi = $2; lo = $2 < lo ? $2 : lo; hi = $2 > hi ? $2 : hi } END { print lo "-" hi }' \
                    "$out/json/timeline-$name-$t.dat" 2>/dev/null)
                [[ $got == "${entry##*:}-$((${entry##*:} + t - 1))" ]] ||
                    fail "timeline of $name at $t threads numbers its workers $got, expected ${entry##*:}-$((${entry##*:} + t - 1))"
                scales+="$(grep -o 'scale from [0-9.e+-]* to [0-9.e+-]* hits per ms' "$out/timeline-$name-$t.svg" 2>/dev/null | sort -u | paste -s -d '/' -)|"
            done
            distinct=$(tr '|' '\n' <<< "${scales%|}" | sort -u)
            [[ $(wc -l <<< "$distinct") == 1 && $distinct == "scale from "* ]] ||
                fail "the timelines at $t threads do not name one shared colour scale: ${scales%|}"
        done
        # The counter's timeline, from one vornek run per thread count: every ok cell has its
        # workers' shares. The rows without a counter shared at every hit have no timeline and say
        # so. Every other row's cell has its takes of each kind, whole and adding up to one fewer
        # than its hits, each as a share of the hits, the four shares of the span adding up to 1,
        # the span's check and the traced run's ratio; and, with its account, each kind's
        # prediction the sum of its parts (again: the path, the tracer's hooks and one hit's drawing; a
        # handoff: the path, the hooks and the line handoff), or the one note a row may have until its guard's path is
        # priced. So no column has moved. On a busy machine vornek may refuse a tiny run's trace
        # whose worker's parts missed its share by over 5 %, or find no timeline in its traced runs:
        # that cell's note says so, but no row may lose every cell so.
        bad=$(awk -F, -v want="$counter_cols" -v private="$private_rows" -v workers="$worker_cols" '
            function num(v) { return v ~ /^-?[0-9]+([.][0-9]+)?([eE][-+]?[0-9]+)?$/ }
            function near(a, b) { return (a - b) ^ 2 <= (0.002 * (a < 0 ? -a : a) + 0.01) ^ 2 }
            END { for (r in refused) if (refused[r] == cells[r]) printf "%s refused at every count ", r }
            NR == 1 {
                for (i = 1; i <= NF; i++) col[$i] = i
                n = split(want, w, " ")
                for (i = 1; i <= n; i++) if (!(w[i] in col)) printf "(no column %s) ", w[i]
                split(workers, worker, " ")
                split("again handoff woken", kind, " ")
                next
            }
            $14 == "ok" {
                cell = $1 "@" $2
                cells[$1]++
                note = $col["account_note"]
                for (i = col["account_note"] + 1; i <= NF; i++) note = note "," $i
                for (i in worker) if (!num($col[worker[i]])) printf "%s %s=\"%s\" ", cell, worker[i], $col[worker[i]]
                if (index(private, " " $1 " ")) {
                    if (note != "no counter shared at every hit") printf "%s without a shared counter: note \"%s\" ", cell, note
                    for (i = 1; i <= n; i++)
                        if (w[i] ~ /^timeline_/ && $col[w[i]] != "") { printf "%s without a shared counter: %s=%s ", cell, w[i], $col[w[i]]; break }
                    next
                }
                if (note ~ /^"?the timeline run failed: traced run: holds a ledger for worker [0-9]+ whose parts add up to / ||
                    note == "the row has no traced run with a timeline") { refused[$1]++; next }
                takes = 0
                for (k = 1; k <= 3; k++) {
                    count = $col["timeline_" kind[k]]; per_hit = $col["timeline_" kind[k] "_per_hit"]
                    if (count !~ /^[0-9]+$/ || !num(per_hit)) { printf "%s takes %s %s per hit %s ", cell, kind[k], count, per_hit; continue }
                    takes += count
                    if (!near(1e4 * count / $4, 1e4 * per_hit)) printf "%s %s takes %s of %s hits, %s per hit ", cell, kind[k], count, $4, per_hit
                }
                if (takes != $4 - 1) printf "%s takes %d, hits %d ", cell, takes, $4
                sum = 0
                for (k = 1; k <= 4; k++) {
                    share = $col["timeline_" (k < 4 ? kind[k] : "held") "_share"]
                    if (!num(share)) printf "%s %s share \"%s\" ", cell, (k < 4 ? kind[k] : "held"), share
                    sum += share
                }
                if ((sum - 1) ^ 2 > 0.001 ^ 2) printf "%s shares add up to %g ", cell, sum
                if (!($col["timeline_span_estimate"] > 0) || !num($col["timeline_span_estimate_se"]) || !($col["traced_over_timed"] > 0))
                    printf "%s span estimate \"%s\" +- \"%s\", traced over timed \"%s\" ", cell,
                        $col["timeline_span_estimate"], $col["timeline_span_estimate_se"], $col["traced_over_timed"]
                if (note == "") {
                    path = $col["account_path_ns"] + $col["account_tracer_ns"]
                    if (!num($col["account_path_ns"]) || !num($col["account_tracer_ns"]) ||
                        !near(path + $col["account_draw_ns"], $col["account_again_predicted_ns"]) ||
                        !near(path + $col["account_line_ns"], $col["account_handoff_predicted_ns"]))
                        printf "%s account: path %s, tracer %s, drawing %s, line %s, predicted %s and %s ", cell, $col["account_path_ns"],
                            $col["account_tracer_ns"], $col["account_draw_ns"], $col["account_line_ns"],
                            $col["account_again_predicted_ns"], $col["account_handoff_predicted_ns"]
                } else if (note != "the guard'"'"'s uncontended path was not measured") printf "%s no account: %s ", cell, note
                else if ($col["account_path_ns"] != "") printf "%s an account beside a note ", cell
            }' "$csv")
        [[ -z $bad ]] || fail "ok cells without their timeline: $bad"
        for f in shares stacked; do
            [[ $(head -c 8 "$out/$f.png" 2>/dev/null | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] ||
                fail "$f.png is missing or no PNG"
            grep -q '</svg>' "$out/$f.svg" 2>/dev/null || fail "$f.svg is missing or incomplete"
            # Each names the four kinds of take, in the colours they share.
            for kind in "again: the same worker took it again" "handoff: to a worker that waited on a CPU" \
                "woken: to a worker that slept" "held: the holder inside"; do
                grep -q ">$kind</text>" "$out/$f.svg" 2>/dev/null || fail "$f.svg does not name the kind '$kind'"
            done
        done
        for entry in $rows; do
            name=${entry%%:*}
            for f in shares stacked; do
                # Read whole: grep -q would end the pipe early, and pipefail count sed's broken pipe.
                text=$(sed 's/&#43;/+/g' "$out/$f.svg" 2>/dev/null)
                [[ $text == *"[$name]"* ]] || fail "$f.svg does not name $name"
            done
        done
        # The rows without a shared counter say why they have no timeline, in both pictures.
        privates=0
        for name in $private_rows; do [[ " $rows" != *" $name:"* ]] || privates=$((privates + 1)); done
        got="$(grep -c '>no timeline: no counter' "$out/shares.svg" 2>/dev/null) $(grep -c '>  no timeline: no counter shared at every hit</text>' "$out/stacked.svg" 2>/dev/null)"
        [[ $got == "$privates $privates" ]] ||
            fail "shares.svg and stacked.svg say '$got' times that a row has no counter shared at every hit, expected $privates each"
        # The stacked shares are at the CPU count, or the highest count below it.
        stacked_t=1
        for t in 1 2; do ((t > cores)) || stacked_t=$t; done
        ((stacked_t == 1)) && stacked_t="1 thread" || stacked_t="$stacked_t threads"
        grep -q "divides by the kind of take: $stacked_t on .*; $samples points" "$out/stacked.svg" 2>/dev/null ||
            fail "stacked.svg is not titled with $stacked_t and $samples points"
        grep -q '^Took: .* s of it in the timeline runs (one vornek run per thread count)$' "$out/system.txt" ||
            fail "system.txt does not say how long the timeline runs took: $(grep '^Took:' "$out/system.txt")"
    else
        grep -q 'no vornek with --explain-only' "$tmp/sweep.err" || fail "no notice that the why figures were skipped"
    fi
fi

# ==== unknown: figures hyperfine does not give
if part unknown; then
    # --- Figures hyperfine does not give stay unknown: one run (its deviation is null), and at 1
    # --- thread the floor's figures all null and the mutex's left out. Empty in sweep.csv, "-" in
    # --- table.md, never 0, and so is every figure made from one; the rest of each row stays. At 2
    # --- threads the table's ratios come from the medians as measured: the floor's set to 1.4 us
    # --- and the condition variable's to 2.6 us, 1.9 times the floor (2.6 / 1.4 = 1.857) and
    # --- 769.2 Mpoints/s (2000 / 2.6 us); medians rounded to the microsecond would give 3.0, 666.7.
    unknown="$tmp/unknown"
    edits='/"command": "baseline_tally 1"/ s/"(median|min|max|mean)":[[:space:]]*[^,]*/"\1": null/g
    /"command": "pthreads_vornek_locking 1"/ s/"(median|min|max|mean)":[[:space:]]*[^,]*,//g
    /"command": "baseline_tally 2"/ s/"median":[[:space:]]*[^,]*/"median": 0.0000014/
    /"command": "pthreads_vornek_condvar 2"/ s/"median":[[:space:]]*[^,]*/"median": 0.0000026/'
    SWEEP_TEST_JSON_SED=$edits PATH="$tmp/path:$PATH" "${pin[@]}" "$sweep" --bin "$test_bin" --samples 2000 \
        --threads "1 2" --runs 1 --warmup 0 --out "$unknown" > "$tmp/unknown.out" 2> "$tmp/unknown.err"
    status=$?
    ((status == 0)) || { fail "sweep of one run: status $status"; tail -n 5 "$tmp/unknown.err"; }
    for entry in $rows; do
        name=${entry%%:*}
        want=",,,,"
        [[ $name == baseline_tally || $name == pthreads_vornek_locking ]] || want="t,t,t,t,"
        got=$(awk -F, -v n="$name" '
            NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
            $col["program"] == n && $col["threads"] == 1 {
                split("median_s min_s max_s mean_s stddev_s", names, " ")
                for (i = 1; i <= 5; i++) printf "%s%s", (i > 1 ? "," : ""), ($col[names[i]] ~ /^[0-9]+[.][0-9]+$/ && $col[names[i]] > 0 ? "t" : $col[names[i]])
                printf "|%s\n", ($col["user_s"] ~ /^[0-9]+[.][0-9]+$/ ? "t" : $col["user_s"])
            }' "$unknown/sweep.csv" 2>/dev/null)
        [[ $got == "$want|t" ]] ||
            fail "sweep of one run, $name: median,min,max,mean,stddev|user '$got', expected '$want|t' (t: a time)"
        for column in "wall s: median (min–max)" "Mpoints/s" "x floor" "ns per hit" "handoffs per hit" "user s"; do
            cell=$(table_cell "$unknown/table.md" "$name" 1 "$column")
            case $name:$column in
                *:"x floor"|*:"handoffs per hit"|baseline_tally:*|pthreads_vornek_locking:*) expected=- ;;
                *) expected=figure ;;
            esac
            [[ $column == "user s" ]] && expected=figure
            if [[ $expected == - ]]; then
                [[ $cell == - ]] || fail "sweep of one run, table.md: $name's '$column' is '$cell', expected -"
            else
                [[ $cell =~ ^[0-9] && $cell != *-* ]] || fail "sweep of one run, table.md: $name's '$column' is '$cell', expected a figure"
            fi
        done
    done
    got="$(table_cell "$unknown/table.md" pthreads_vornek_condvar 2 "x floor") $(table_cell "$unknown/table.md" pthreads_vornek_condvar 2 "Mpoints/s")"
    [[ $got == "1.9 769.2" ]] || fail "sweep of one run, table.md: the condition variable at 2 threads: x floor and Mpoints/s '$got', expected '1.9 769.2'"
    [[ -s $unknown/sweep.png ]] || fail "sweep of one run: no wall plot"
fi

# ==== capped: a cap that every run passes
if part capped; then
    # --- A cap that every run passes (a millisecond, for ten million points), after a warm-up run and in the timed runs: each row is over
    # --- the cap at its first thread count and not run after it, and the plots are still drawn.
    for warmup in 1 0; do
        capped="$tmp/capped $warmup"
        "${pin[@]}" "$sweep" --bin "$test_bin" --samples 10000000 --threads "1 2" --runs 2 \
            --warmup "$warmup" --cap 0.001 --out "$capped" > "$tmp/capped.out" 2> "$tmp/capped.err"
        status=$?
        ((status == 0)) || { fail "capped sweep (warm-up $warmup): status $status"; tail -n 5 "$tmp/capped.err"; }
        for entry in $rows; do
            name=${entry%%:*}
            got=$(awk -F, -v n="$name" '
                NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
                $col["program"] == n { printf "%s:%s ", $col["threads"], $col["status"] }' "$capped/sweep.csv" 2>/dev/null)
            [[ $got == "1:over_cap 2:not_run " ]] ||
                fail "capped sweep (warm-up $warmup), $name: '$got', expected '1:over_cap 2:not_run '"
        done
        for f in sweep cpu switches; do
            [[ -s $capped/$f.png && -s $capped/$f.svg ]] || fail "capped sweep (warm-up $warmup): no $f plot"
        done
        # The wall plot says that runs passed the cap, and draws them, instead of denying it.
        ! grep -q 'no run reached the cap' "$capped/sweep.svg" ||
            fail "capped sweep (warm-up $warmup): the wall plot says no run reached the cap"
        grep -q 'a run passed 0.001 s and was stopped' "$capped/sweep.svg" ||
            fail "capped sweep (warm-up $warmup): the wall plot has no key for the runs over the cap"
        # Where each line stops, the top of its panel says why: over the cap at its first thread
        # count, not run at the next; the floors stop in both panels.
        got="$(grep -c '>over the cap</text>' "$capped/sweep.svg") $(grep -c '>not run</text>' "$capped/sweep.svg")"
        floors=$(listed row group | awk -F'|' -v rows=" $rows" '$2 == "floor" && index(rows, " " $1 ":")' | wc -l)
        rows_n=$(($(wc -w <<< "$rows") + floors))
        [[ $got == "$rows_n $rows_n" ]] ||
            fail "capped sweep (warm-up $warmup): sweep.svg marks '$got' counts over the cap and not run, expected '$rows_n $rows_n'"
        # No two of those marks overlap (the same height, less than a text's height apart), and
        # each lies within its panel (the panels' margins: 6 to 48 % and 56 to 98 % of the width).
        bad=$(awk '
            !width && match($0, /^ *width="[0-9.]+"/) { width = $0; sub(/^ *width="/, "", width); sub(/".*/, "", width); width += 0 }
            /<g transform="translate\([0-9.]+,[0-9.]+\) rotate\(-90\)"/ {
                x = $0; sub(/.*translate\(/, "", x); y = x; sub(/,.*/, "", x); sub(/^[^,]*,/, "", y); sub(/\).*/, "", y)
                size = $0; sub(/.*font-size="/, "", size); sub(/".*/, "", size); next_text = 1; next
            }
            next_text && /<text>(over the cap|not run)<\/text>/ {
                n++; xs[n] = x + 0; ys[n] = y + 0; sizes[n] = size + 0; label = $0; gsub(/^[[:space:]]*<text>|<\/text>.*/, "", label); texts[n] = label
            }
            { next_text = 0 }
            END {
                for (i = 1; i <= n; i++) {
                    if (!((xs[i] >= 0.06 * width && xs[i] <= 0.48 * width) || (xs[i] >= 0.56 * width && xs[i] <= 0.98 * width)))
                        printf "\"%s\" at x %s outside its panel; ", texts[i], xs[i]
                    for (j = i + 1; j <= n; j++) {
                        d = xs[i] - xs[j]; d = d < 0 ? -d : d
                        if (ys[i] == ys[j] && d < sizes[i]) printf "\"%s\" at x %s over \"%s\" at x %s; ", texts[i], xs[i], texts[j], xs[j]
                    }
                }
                if (!n || !width) print "no mark or no width found"
            }' "$capped/sweep.svg")
        [[ -z $bad ]] || fail "capped sweep (warm-up $warmup): sweep.svg: $bad"
        # A warm-up run past the cap is named by its whole path, however long.
        if ((warmup)); then
            for entry in $rows; do
                program=$(listed row program | awk -F'|' -v n="${entry%%:*}" '$1 == n { print $2 }')
                grep -q -F -- "checked_run: '$test_bin/$program' ran past the cap of 0.001 s" "$tmp/capped.err" ||
                    fail "capped sweep (warm-up 1): no message naming '$test_bin/$program' whole: $(grep -m 1 'ran past' "$tmp/capped.err")"
            done
        fi
        ! grep -q -- "'--ignore-failure'\|'--show-output'" "$tmp/capped.err" ||
            fail "capped sweep (warm-up $warmup): hyperfine's advice on a failed run names options the sweep does not have"
        bad=$(counter_past_cap "$capped/sweep.csv")
        [[ -z $bad ]] || fail "capped sweep (warm-up $warmup): a timeline for cells past the cap: $bad"
    done
fi

# ==== stubs: vornek stand-ins that fail
if part stubs; then
    # --- vornek stand-ins: one without traced runs (the why step is skipped with one notice line);
    # --- one whose --help fails, one whose traced run miscounts, is refused or is killed, and one
    # --- that writes no figures: the sweep fails, its last line naming the run and what vornek said.
    # --- "status|notice lines|the end of the last line|vornek's script".
    help_ok="[[ \$1 == --help ]] && { echo '  --explain-only    the traced run only'; exit 0; }"
    stubs=(
        "0|1||[[ \$1 == --help ]] && echo 'usage: vornek [--runs N] [num_samples] [threads]'; exit 0"
        "1|0|--help failed (status 1): vornek: cannot allocate memory|echo 'vornek: cannot allocate memory' >&2; exit 1"
        "1|0|--help failed (status 137): killed by SIGKILL|kill -KILL \$\$"
        "1|0|failed (status 1): vornek: traced run: printed hits 1, expected 2; no figures from it|$help_ok; echo 'vornek: traced run: printed hits 1, expected 2' >&2; exit 1"
        "1|0|failed (status 2): vornek: unrecognized option '--explain-only'; no figures from it|$help_ok; echo \"vornek: unrecognized option '--explain-only'\" >&2; exit 2"
        "1|0|failed (status 0): vornek wrote no column traced_wall_s; no figures from it|$help_ok; echo row,error; exit 0"
    )
    for stub in "${stubs[@]}"; do
        IFS='|' read -r want_status want_notices want_last script <<< "$stub"
        stub_bin="$tmp/stub bin"
        rm -rf -- "$stub_bin"
        cp -a -- "$test_bin" "$stub_bin"
        rm -f -- "$stub_bin/vornek"
        printf '#!/usr/bin/env bash\n%s\n' "$script" > "$stub_bin/vornek"
        chmod +x "$stub_bin/vornek"
        "$sweep" --bin "$stub_bin" --samples 2000 --threads 1 --runs 1 --warmup 0 --out "$tmp/stubbed" \
            > "$tmp/stub.out" 2> "$tmp/stub.err"
        status=$?
        notices=$(grep -c 'notice' "$tmp/stub.err")
        ((status == want_status && notices == want_notices)) ||
            fail "vornek stand-in '$script': status $status, $notices notices; expected $want_status, $want_notices"
        last=$(tail -n 1 "$tmp/stub.err")
        [[ -z $want_last || ($last == "bench/sweep: "* && $last == *"$want_last") ]] ||
            fail "vornek stand-in '$script': the last line '$last', expected one ending '$want_last'"
        rm -rf -- "$tmp/stubbed"
    done
fi

# ==== timeline: the timeline run against a vornek stand-in
if part timeline; then
    # --- The timeline run, against a vornek stand-in that passes --help and the traced runs to the
    # --- real vornek and, for the timeline run, logs the rows it was given and prints fixed figures
    # --- for each, its columns in an order of its own: one row failed (its error holds a comma),
    # --- or the run fails as a whole. The spinlock's program sleeps, to pass a cap of 0.5 s at 1
    # --- thread. "what|the timeline run's status|the row that fails in it|the sweep's status".
    timeline_cases=(
        "a row fails|1|pthreads_vornek_locking|0"
        "the run fails|3||1"
        "the run is killed|kill||1"
        "status 1 without a row that failed|1||1"
    )
    # The fixed figures, in the order of counter_cols but the note, each its own, so that a figure
    # in the wrong column shows: N.25 for the Nth, but the shares of the span (again 0.5, a handoff
    # 0.3, woken 0.05, held 0.15, their ranges the same), the span's estimate 0.98 with an error of
    # 0.03, and the traced run 1.8 times the timed.
    fixed=""
    i=0
    for c in ${counter_cols% account_note}; do
        i=$((i + 1))
        case $c in
            timeline_again_share*) v=0.5 ;;
            timeline_handoff_share*) v=0.3 ;;
            timeline_woken_share*) v=0.05 ;;
            timeline_held_share*) v=0.15 ;;
            timeline_span_estimate) v=0.98 ;;
            timeline_span_estimate_se) v=0.03 ;;
            traced_over_timed) v=1.8 ;;
            *) v=$i.25 ;;
        esac
        fixed+="$v "
    done
    fixed=${fixed% }
    if [[ $vornek_help == *--explain-only* && -x $test_bin/pthreads_vornek_spin ]]; then
        for case in "${timeline_cases[@]}"; do
            IFS='|' read -r what run_status failing want_status <<< "$case"
            stub_bin="$tmp/timeline bin"
            rm -rf -- "$stub_bin" "$tmp/timelined"
            cp -a -- "$test_bin" "$stub_bin"
            rm -f -- "$stub_bin/vornek" "$stub_bin/pthreads_vornek_spin"
            printf '#!/bin/sh\nexec sleep 30\n' > "$stub_bin/pthreads_vornek_spin"
            {
                echo '#!/usr/bin/env bash'
                echo "for a; do [[ \$a != --help && \$a != --explain-only ]] || exec $(printf '%q' "$(realpath -- "$bin/vornek")") \"\$@\"; done"
                echo 'args=("$@"); only=""'
                echo 'for ((i = 0; i + 1 < ${#args[@]}; i++)); do [[ ${args[i]} != --only ]] || only=${args[i + 1]}; done'
                echo "echo \"\$only\" >> $(printf '%q' "$tmp/timeline.log")"
                echo "echo 'error,account_note,status,$(tr ' ' ',' <<< "${counter_cols% account_note}"),row'"
                echo 'for r in ${only//,/ }; do'
                echo "    if [[ \$r == '$failing' ]]; then echo \"\\\"vornek: \$r: printed hits 1, expected 2\\\",,failed,$(tr -dc ' ' <<< "$fixed" | tr ' ' ','),\$r\""
                echo "    else echo \",,exact,$(tr ' ' ',' <<< "$fixed"),\$r\"; fi"
                echo 'done'
                if [[ $run_status == kill ]]; then
                    echo 'kill -KILL $$'
                else
                    echo "echo 'vornek: cannot start a thread' >&2; exit $run_status"
                fi
            } > "$stub_bin/vornek"
            chmod +x "$stub_bin/vornek" "$stub_bin/pthreads_vornek_spin"
            : > "$tmp/timeline.log"
            "${pin[@]}" "$sweep" --bin "$stub_bin" --samples 2000 --threads "1 2" --runs 1 --warmup 0 --cap 0.5 \
                --out "$tmp/timelined" > "$tmp/timeline.out" 2> "$tmp/timeline.err"
            status=$?
            if ((status != want_status)); then
                fail "timeline run that $what: the sweep's status $status, expected $want_status: $(tail -n 3 "$tmp/timeline.err")"
                continue
            fi
            if ((want_status != 0)); then
                # One line, the last, says which run failed and, where it said why, why.
                said=$(grep -c "timeline run" "$tmp/timeline.err")
                last=$(tail -n 1 "$tmp/timeline.err")
                [[ $said == 1 && $last == "bench/sweep: vornek's timeline run at 1 thread failed"* ]] ||
                    fail "timeline run that $what: $said lines on it, the last '$last'"
                [[ $run_status != 3 || $last == *"(status 3): vornek: cannot start a thread" ]] ||
                    fail "timeline run that $what: the line does not give its status and reason: '$last'"
                ! grep -q 'Killed' "$tmp/timeline.err" || fail "timeline run that $what: the shell's own report of the kill on standard error"
                continue
            fi
            # Each timeline run was given the rows within the cap, the private tally among them, and
            # no other: the sleeping spinlock is over the cap at 1 thread and not run at 2.
            want=$(for entry in $rows; do [[ ${entry%%:*} == pthreads_vornek_spin ]] || echo "${entry%%:*}"; done | sort | paste -s -d ' ' -)
            while read -r given; do
                got=$(tr ',' '\n' <<< "$given" | sort | paste -s -d ' ' -)
                [[ $got == "$want" ]] || fail "a timeline run was given the rows '$got', expected '$want'"
            done < "$tmp/timeline.log"
            (($(wc -l < "$tmp/timeline.log") == 2)) || fail "$(wc -l < "$tmp/timeline.log") timeline runs for 2 thread counts"
            # The figures land in their columns by name; the failed row has none, and its note (its
            # comma kept, quoted) says why; no column before the note moved.
            bad=$(awk -F, -v want="$counter_cols" -v fixed="$fixed" -v failing="$failing" '
                NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; n = split(want, w, " "); split(fixed, v, " "); next }
                $14 != "ok" && $14 != "over_cap" && $14 != "not_run" { printf "%s@%s status %s ", $1, $2, $14 }
                $14 == "ok" {
                    note = $col["account_note"]
                    for (i = col["account_note"] + 1; i <= NF; i++) note = note "," $i
                    for (i = 1; i < n; i++)
                        if ($col[w[i]] != ($1 == failing ? "" : v[i])) printf "%s@%s %s=%s ", $1, $2, w[i], $col[w[i]]
                    if ($1 == failing && note != "\"the timeline run failed: vornek: " failing ": printed hits 1, expected 2\"") printf "%s@%s note %s ", $1, $2, note
                    if ($1 != failing && note != "") printf "%s@%s note %s ", $1, $2, note
                }' "$tmp/timelined/sweep.csv")
            [[ -z $bad ]] || fail "timeline run that $what: sweep.csv: $bad"
            bad=$(counter_past_cap "$tmp/timelined/sweep.csv")
            [[ -z $bad ]] || fail "timeline run that $what: a timeline for cells past the cap: $bad"
            # The table gives each kind's share in percent where the cell has a timeline.
            got=""
            for name in baseline_tally "$failing"; do
                for kind in again handoff woken held; do got+="$(table_cell "$tmp/timelined/table.md" "$name" 1 "$kind %") "; done
            done
            [[ $got == "50.0 30.0 5.0 15.0 - - - - " ]] || fail "timeline run that $what: table.md's shares '$got', expected '50.0 30.0 5.0 15.0 - - - - '"
            # The stacked shares write each bar's shares, its span check and traced run, and why a
            # row has none.
            labels=$(grep -c '>  again 50, handoff 30, woken 5.0, held 15 %; span 0.98 ± 0.03; traced run 1.8x</text>' "$tmp/timelined/stacked.svg" 2>/dev/null)
            (($(wc -w <<< "$rows") - 2 == labels)) || fail "timeline run that $what: stacked.svg labels $labels bars, expected $(($(wc -w <<< "$rows") - 2))"
            grep -q "no timeline: the timeline run failed: vornek: $failing: printed hits 1, expected 2" "$tmp/timelined/stacked.svg" ||
                fail "timeline run that $what: stacked.svg does not say why $failing has no timeline"
            # The shares against threads draw a line per kind for every row with a timeline, and
            # say why the others have none.
            got=$(grep -c '>no timeline: the timeline run' "$tmp/timelined/shares.svg" 2>/dev/null)
            ((got == 1)) || fail "timeline run that $what: shares.svg says $got times that the timeline run failed, expected 1"
        done
    fi
fi

# ==== tools: bench/trace_cost and bench/paired
if part tools; then
    # --- What the tracer costs: a row for every program with a traced twin, the ratio from the
    # --- medians as measured. First against a checked_run stand-in that logs timed runs of 0.0044 s
    # --- and traced ones of 0.0056 s: 1.27 (0.0056 / 0.0044), where the times rounded to the
    # --- millisecond shown beside it would give 1.50.
    trace_cost=$(dirname -- "$sweep")/trace_cost
    fixed_bin="$tmp/fixed bin"
    mkdir -p -- "$fixed_bin"
    cp -- "$list" "$fixed_bin/"
    printf '#!/usr/bin/env bash\necho 1\n' > "$fixed_bin/reference_hits"
    # checked_run --usage FILE HITS PROGRAM SAMPLES THREADS
    printf '#!/usr/bin/env bash\n[[ $4 == *_traced ]] && w=0.005600 || w=0.004400\necho "ok $w 0 0 0 0" >> "$2"\n' \
        > "$fixed_bin/checked_run"
    expected=""
    for entry in $all_rows; do
        program=${entry#*:}
        program=${program%:*}
        printf '#!/bin/sh\nexit 1\n' > "$fixed_bin/$program"
        cp -- "$fixed_bin/$program" "$fixed_bin/${program}_traced"
        expected+="${entry%%:*} 0.004 (0.004-0.004) 0.006 (0.006-0.006) 1.27"$'\n'
    done
    expected=$(sort <<< "${expected%$'\n'}" | paste -s -d '|' -)
    chmod +x "$fixed_bin"/*
    got=$("$trace_cost" --bin "$fixed_bin" --samples 1000 --threads 2 --runs 3 2> "$tmp/trace_cost.err" |
        awk 'NR > 2 { $1 = $1; print }' | sort | paste -s -d '|' -)
    [[ $got == "$expected" ]] || fail "trace_cost with fixed times: '$got', expected '$expected'"
    [[ ! -s $tmp/trace_cost.err ]] || fail "trace_cost with fixed times wrote to standard error: $(head -c 300 "$tmp/trace_cost.err")"

    # --- Two builds in pairs (bench/paired), against a checked_run stand-in that logs runs of 0.0044 s
    # --- for side A's programs and of 0.0056 s for side B's: every row of the list, each side's
    # --- times, the pairs' own ratio, 1.273 (0.0056 / 0.0044), and no pair that B won.
    paired=$(dirname -- "$sweep")/paired
    pair_bin="$tmp/pair bin"
    mkdir -p -- "$pair_bin" "$tmp/side a" "$tmp/side b"
    cp -- "$list" "$pair_bin/"
    printf '#!/usr/bin/env bash\necho 1\n' > "$pair_bin/reference_hits"
    printf '#!/usr/bin/env bash\n[[ $4 == *"/side b/"* ]] && w=0.005600 || w=0.004400\necho "ok $w 0 0 0 0" >> "$2"\n' \
        > "$pair_bin/checked_run"
    expected=""
    for entry in $all_rows; do
        program=${entry#*:}
        program=${program%:*}
        printf '#!/bin/sh\nexit 1\n' | tee -- "$tmp/side a/$program" > "$tmp/side b/$program"
        expected+="${entry%%:*} 0.0044 (0.0044-0.0044) 0.0056 (0.0056-0.0056) 1.273 (1.273-1.273) 0 of 3|"
    done
    chmod +x "$pair_bin"/* "$tmp/side a"/* "$tmp/side b"/*
    got=$("$paired" --bin "$pair_bin" --a "$tmp/side a" --b "$tmp/side b" --pairs 3 --samples 1000 --threads 2 \
        2> "$tmp/paired.err" | awk 'NR > 6 { $1 = $1; print }' | paste -s -d '|' -)
    [[ $got == "${expected%|}" ]] || fail "paired with fixed times: '$got', expected '${expected%|}'"
    [[ ! -s $tmp/paired.err ]] || fail "paired with fixed times wrote to standard error: $(head -c 300 "$tmp/paired.err")"

    # Then on the programs built, on a tiny sample count: every row with its traced twin measured.
    expected=""
    for entry in $rows; do
        program=${entry%%:*}
        program=${program%+passive}
        [[ ! -x $bin/${program}_traced ]] || expected+="${entry%%:*} "
    done
    expected=$(printf '%s\n' $expected | sort | paste -s -d ' ' -)
    "${pin[@]}" "$trace_cost" --bin "$test_bin" --samples "$samples" --threads 2 --runs 1 > "$tmp/trace_cost.out" 2> "$tmp/trace_cost.err"
    status=$?
    got=$(awk 'NR > 2 && $NF ~ /^[0-9]+[.][0-9][0-9]$/ { print $1 }' "$tmp/trace_cost.out" | sort | paste -s -d ' ' -)
    ((status == 0)) && [[ $got == "$expected" ]] ||
        fail "trace_cost on the built programs: status $status, rows '$got', expected '$expected': $(head -c 300 "$tmp/trace_cost.err")"
fi

# ==== guard: a user's guard in the sweep
if part guard; then
    # --- A user's guard joins the sweep: built by vornek into a cache of the test's own, timed with
    # --- the recount's hits, named in the table; one that does not compile fails the sweep at once.
    source_root=$(dirname -- "$(dirname -- "$sweep")")
    if [[ -x $bin/vornek ]]; then
        XDG_CACHE_HOME="$tmp/cache" PATH="$tmp/path:$PATH" "${pin[@]}" "$sweep" --bin "$test_bin" --samples "$samples" \
            --threads 1 --runs 1 --warmup 0 --guard "$source_root/examples/ttas_backoff.cpp=own_tt" --out "$tmp/own" \
            > "$tmp/own.out" 2> "$tmp/own.err"
        status=$?
        want=$("$bin/reference_hits" 1 1 "$samples")
        got=$(awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
            $col["program"] == "own_tt" { printf "%s %s|", $col["status"], $col["hits"] }' "$tmp/own/sweep.csv" 2>/dev/null)
        ((status == 0)) && [[ $got == "ok $want|" ]] ||
            fail "sweep --guard: status $status, rows '$got', expected 'ok $want': $(tail -n 3 "$tmp/own.err")"
        grep -q '| own_tt (--guard) | own_tt |' "$tmp/own/table.md" 2>/dev/null || fail "sweep --guard: no row in table.md"
        [[ ! -e $tmp/own/json/own ]] || fail "sweep --guard: the links to the guard's programs are left behind"
        printf 'int critical_setup() { return nope; }\n' > "$tmp/broken.cpp"
        XDG_CACHE_HOME="$tmp/cache" PATH="$tmp/path:$PATH" "$sweep" --bin "$test_bin" --samples 2000 --threads 1 \
            --runs 1 --warmup 0 --guard "$tmp/broken.cpp" --out "$tmp/broken" > /dev/null 2> "$tmp/broken.err"
        status=$?
        ((status == 1)) && grep -q 'broken.cpp: does not compile' "$tmp/broken.err" ||
            fail "sweep --guard of a file that does not compile: status $status: $(tail -n 2 "$tmp/broken.err")"
    fi
fi

# ==== predict: the predicted walls beside the measured ones
if part predict; then
    # --- vornek stand-ins whose --predict fails, or who have none: the sweep fails before its runs,
    # --- its last line saying why. "the end of the last line|vornek's script".
    help_predict="[[ \$1 == --help ]] && { echo '  --explain-only  --predict N,...'; exit 0; }"
    predict_stubs=(
        "vornek --predict failed (status 3): vornek: cannot start a thread|$help_predict; echo 'vornek: cannot start a thread' >&2; exit 3"
        "vornek --predict wrote no column not_predicted|$help_predict; echo row,threads,delay_ns,predicted_wall_s,measured_wall_s,ratio,verdict; exit 0"
        "--predict needs a vornek with --predict in $(printf '%q' "$tmp/predict bin")|[[ \$1 == --help ]] && { echo '  --explain-only'; exit 0; }; exit 0"
    )
    for stub in "${predict_stubs[@]}"; do
        IFS='|' read -r want_last script <<< "$stub"
        stub_bin="$tmp/predict bin"
        rm -rf -- "$stub_bin" "$tmp/predicted"
        cp -a -- "$test_bin" "$stub_bin"
        rm -f -- "$stub_bin/vornek"
        printf '#!/usr/bin/env bash\n%s\n' "$script" > "$stub_bin/vornek"
        chmod +x "$stub_bin/vornek"
        "$sweep" --bin "$stub_bin" --samples 2000 --threads "1 2" --runs 1 --warmup 0 --predict \
            --out "$tmp/predicted" > "$tmp/predict.out" 2> "$tmp/predict.err"
        status=$?
        last=$(tail -n 1 "$tmp/predict.err")
        ((status == 1)) && [[ $last == "bench/sweep: $want_last" ]] ||
            fail "sweep --predict with vornek '$script': status $status, the last line '$last', expected 1 and 'bench/sweep: $want_last'"
        [[ ! -e $tmp/predicted/sweep.png ]] || fail "sweep --predict with vornek '$script': ran on and drew its plots"
    done

    # --- A stand-in that passes everything to the real vornek, and of --predict's output sets two
    # --- rows' figures: the mutex predicted at 0.0125 s, the condition variable not predicted, its
    # --- reason holding a quote; every other row keeps what the real vornek said of it.
    stub_bin="$tmp/predict bin"
    rm -rf -- "$stub_bin" "$tmp/predicted"
    cp -a -- "$test_bin" "$stub_bin"
    rm -f -- "$stub_bin/vornek"
    reason="two modes: the small runs' walls fell into two groups"
    {
        echo '#!/usr/bin/env bash'
        echo "real=$(printf '%q' "$(realpath -- "$bin/vornek")")"
        echo 'for a; do [[ $a != --predict ]] || predicting=1; done'
        echo '[[ -n ${predicting:-} ]] || exec "$real" "$@"'
        echo '"$real" "$@" | awk -F, -v OFS=, -v why="$VORNEK_TEST_REASON" '"'"'
            NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; print; next }
            $1 == "pthreads_vornek_locking" { $col["predicted_wall_s"] = "0.0125"; $col["not_predicted"] = "" }
            $1 == "pthreads_vornek_condvar" { $col["predicted_wall_s"] = ""; $col["not_predicted"] = why }
            { print }'"'"
        echo 'exit "${PIPESTATUS[0]}"'
    } > "$stub_bin/vornek"
    chmod +x "$stub_bin/vornek"
    out="$tmp/predicted"
    VORNEK_TEST_REASON=$reason "${pin[@]}" "$sweep" --bin "$stub_bin" --samples "$samples" --threads "1 2" --runs 1 \
        --warmup 0 --predict --html --out "$out" > "$tmp/predict.out" 2> "$tmp/predict.err"
    status=$?
    ((status == 0)) || fail "sweep --predict: status $status: $(tail -n 3 "$tmp/predict.err")"
    [[ $(cat "$out/json/pthreads_vornek_locking.pred" 2>/dev/null) == "2 0.0125" ]] ||
        fail "sweep --predict: the mutex's predicted series '$(cat "$out/json/pthreads_vornek_locking.pred" 2>/dev/null)', expected '2 0.0125'"
    [[ -e $out/json/pthreads_vornek_condvar.pred && ! -s $out/json/pthreads_vornek_condvar.pred ]] ||
        fail "sweep --predict: a predicted series for the condition variable, which is not predicted"
    # Every other row: its wall predicted at 2 threads, or a reason the table gives.
    for entry in $rows; do
        name=${entry%%:*}
        pred=$(cat "$out/json/$name.pred" 2>/dev/null)
        said=$(awk -F' [|] ' -v n="$name" '$1 == "| 2" && $3 == n { print $NF }' "$out/predict.md" 2>/dev/null)
        [[ $pred =~ ^2\ [0-9.e-]+$ || ( -z $pred && $said == "not predicted: "* ) ]] ||
            fail "sweep --predict: $name: predicted series '$pred', in predict.md '$said'"
    done
    # The table: the prediction beside the sweep's own median and their ratio, computed here from
    # sweep.csv; the reason where not predicted.
    want=$(awk -F, 'NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
        $col["program"] == "pthreads_vornek_locking" && $col["threads"] == 2 {
            printf "| 2 | one mutex | pthreads_vornek_locking | 0.0125 | %.4f | %.3f |", $col["median_s"], 0.0125 / $col["median_s"] }' "$out/sweep.csv")
    grep -qF -- "$want" "$out/predict.md" 2>/dev/null || fail "sweep --predict: predict.md has no line '$want'"
    grep -qF -- "| pthreads_vornek_condvar | - | " "$out/predict.md" && grep -qF -- "| not predicted: $reason |" "$out/predict.md" ||
        fail "sweep --predict: predict.md does not say why the condition variable is not predicted"
    # The wall plot: the predictions' legend in both panels, and the reason under the row's name.
    text=$(sed "s/&#39;/'/g; s/&apos;/'/g; s/&#43;/+/g; s/&amp;/\&/g" "$out/sweep.svg" 2>/dev/null)
    said=$(grep -c '>predicted by vornek --predict (dotted, open circles)<' <<< "$text")
    ((said == 2)) || fail "sweep --predict: sweep.svg has $said legends of the predictions, expected 2"
    [[ $text == *">      not predicted: $reason<"* ]] || fail "sweep --predict: sweep.svg does not say why the condition variable is not predicted"
    grep -q '<section id="predict">' "$out/sweep.html" 2>/dev/null && grep -qF -- "the small runs&#39; walls" "$out/sweep.html" ||
        fail "sweep --predict: sweep.html has no predictions, or their text unescaped"
fi

if ((failures)); then
    echo "$failures checks failed"
    exit 1
fi
echo "all checks passed"
