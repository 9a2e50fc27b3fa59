#!/usr/bin/env bash
# vornek's manual as a reader takes it: rendered by man (groff where man is missing), its SYNOPSIS
# names every option that vornek --help lists, and every command under EXAMPLES, pasted as the
# page prints it ("$ " and what follows, a line ending in a backslash carried on to the next),
# runs with the built vornek first on PATH and ends with status 0. The commands run in one
# scratch directory (a later one may read what an earlier one saved), in which examples/ is the
# source tree's, as the page says; a command with --fail-on-slower may also end with status 1
# when all vornek said was which rows were slower, as the page says it does.
# usage: manual_examples.sh BIN_DIR SOURCE_DIR          every check, one command after another
#        manual_examples.sh BIN_DIR SOURCE_DIR synopsis COUNT
#                                the SYNOPSIS, and that EXAMPLES holds COUNT commands
#        manual_examples.sh BIN_DIR SOURCE_DIR scratch DIR
#                                DIR made anew for the commands: DIR/run, with examples/ in it
#        manual_examples.sh BIN_DIR SOURCE_DIR example K DIR
#                                the K-th command (from 1) alone, in DIR/run
# The build runs each command as a test of its own, side by side, after those whose files it reads.
set -euo pipefail
export LC_ALL=C
bin=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
page=$source_dir/man/vornek.1
mode=${3:-all}

fail() {
    echo "manual_examples: $*" >&2
    exit 1
}

make_scratch() {
    rm -rf "$1"
    mkdir -p "$1/run"
    ln -s "$source_dir/examples" "$1/run/examples"
}
if [[ $mode == scratch ]]; then
    make_scratch "$4"
    exit 0
fi

if command -v man >/dev/null; then
    text=$(MANWIDTH=80 MAN_KEEP_FORMATTING= man -l "$page" 2>/dev/null | col -bx)
else
    text=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null)
fi
section() { awk -v from="$1" -v to="$2" '$0 == from { on = 1; next } $0 == to { exit } on' <<<"$text"; }
synopsis=$(section SYNOPSIS DESCRIPTION)
examples=$(section EXAMPLES "SEE ALSO")
[[ -n $synopsis && -n $examples ]] || fail "no SYNOPSIS or no EXAMPLES in the rendered $page"

status=0
check_synopsis() {
    # Every option of --help, as "--NAME" at the start of its line there, in the SYNOPSIS.
    local options
    options=$("$bin/vornek" --help | sed -n -E 's/^  (-h, )?(--[a-z][a-z-]*).*/\2/p')
    [[ -n $options ]] || fail "vornek --help listed no option"
    while read -r option; do
        grep -q -E -e "(^|[^a-z-])$option([^a-z-]|\$)" <<<"$synopsis" ||
            { echo "manual_examples: the SYNOPSIS does not name $option" >&2; status=1; }
    done <<<"$options"
}

# The commands: a line whose text begins with "$ ", and each line after it while the one before
# ends in a backslash, kept as they are, the backslash and the break included.
commands=()
command=""
while IFS= read -r line; do
    if [[ -n $command ]]; then
        command+=$'\n'$line
    elif [[ $line =~ ^[[:space:]]*\$\ (.*)$ ]]; then
        command=${BASH_REMATCH[1]}
    else
        continue
    fi
    if [[ $line != *\\ ]]; then
        commands+=("$command")
        command=""
    fi
done <<<"$examples"
[[ -z $command ]] || fail "an example ends in a backslash with nothing after it: $command"
((${#commands[@]} > 0)) || fail "no command under EXAMPLES (a line beginning with \$)"

# One command in DIR/run; status is set to 1 where it failed.
run_command() {
    local command=$1 dir=$2 out=$3
    LC_ALL=C grep -q -P '[^\x00-\x7f]' <<<"$command" &&
        { echo "manual_examples: a character a shell does not take as printed in: $command" >&2; status=1; return; }
    local started=$SECONDS got=0 took errors
    (cd "$dir/run" && PATH="$bin:$PATH" XDG_CACHE_HOME="$dir/cache" \
        bash -c "$command" >"$out.out" 2>"$out.err") || got=$?
    took=$((SECONDS - started))
    errors=$(grep '^vornek: ' "$out.err" || true)
    if ((got == 1)) && [[ $command == *--fail-on-slower* && -n $errors ]] &&
        ! grep -v -q 'past --fail-on-slower$' <<<"$errors"; then
        echo "manual_examples: ran in ${took} s, status 1 for the rows it found slower: $command"
        sed 's/^/    /' <<<"$errors"
    elif ((got == 0)); then
        echo "manual_examples: ran in ${took} s: $command"
    else
        echo "manual_examples: status $got after ${took} s: $command" >&2
        tail -n 5 "$out.err" | sed 's/^/    /' >&2
        status=1
    fi
}

case $mode in
    synopsis)
        check_synopsis
        ((${#commands[@]} == $4)) || fail "EXAMPLES holds ${#commands[@]} commands, the build" \
            "runs $4 (configure the build again)"
        ((status == 0)) && echo "manual_examples: the SYNOPSIS names every option;" \
            "EXAMPLES holds the ${#commands[@]} commands the build runs"
        ;;
    example)
        (($4 >= 1 && $4 <= ${#commands[@]})) || fail "no command $4 under EXAMPLES"
        [[ -d $5/run ]] || fail "no $5/run: the scratch directory was not made"
        run_command "${commands[$4 - 1]}" "$5" "$5/command-$4"
        ;;
    all)
        check_synopsis
        scratch=$(mktemp -d)
        trap 'rm -rf "$scratch"' EXIT
        make_scratch "$scratch"
        for command in "${commands[@]}"; do
            run_command "$command" "$scratch" "$scratch/command"
        done
        ((status == 0)) && echo "manual_examples: the SYNOPSIS names every option, and the" \
            "${#commands[@]} examples ran"
        ;;
    *) fail "no mode $mode (synopsis, scratch, example or none)" ;;
esac
exit $status
