#!/usr/bin/env bash
# vornek's manual as a reader takes it: rendered by man (groff where man is missing), its SYNOPSIS
# names every option that vornek --help lists, and every command under EXAMPLES, pasted as the
# page prints it ("$ " and what follows, a line ending in a backslash carried on to the next),
# runs with the built vornek first on PATH and ends with status 0. The commands run one after
# another in one scratch directory (a later one may read what an earlier one saved), in which
# examples/ is the source tree's, as the page says; a command with --fail-on-slower may also end
# with status 1 when all vornek said was which rows were slower, as the page says it does.
# usage: manual_examples.sh BIN_DIR SOURCE_DIR
set -euo pipefail
export LC_ALL=C
bin=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
page=$source_dir/man/vornek.1

fail() {
    echo "manual_examples: $*" >&2
    exit 1
}

if command -v man >/dev/null; then
    text=$(MANWIDTH=80 MAN_KEEP_FORMATTING= man -l "$page" 2>/dev/null | col -bx)
else
    text=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null)
fi
section() { awk -v from="$1" -v to="$2" '$0 == from { on = 1; next } $0 == to { exit } on' <<<"$text"; }
synopsis=$(section SYNOPSIS DESCRIPTION)
examples=$(section EXAMPLES "SEE ALSO")
[[ -n $synopsis && -n $examples ]] || fail "no SYNOPSIS or no EXAMPLES in the rendered $page"

# Every option of --help, as "--NAME" at the start of its line there, in the SYNOPSIS.
options=$("$bin/vornek" --help | sed -n -E 's/^  (-h, )?(--[a-z][a-z-]*).*/\2/p')
[[ -n $options ]] || fail "vornek --help listed no option"
status=0
while read -r option; do
    grep -q -E -e "(^|[^a-z-])$option([^a-z-]|\$)" <<<"$synopsis" ||
        { echo "manual_examples: the SYNOPSIS does not name $option" >&2; status=1; }
done <<<"$options"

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

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/run"
ln -s "$source_dir/examples" "$scratch/run/examples"
for command in "${commands[@]}"; do
    LC_ALL=C grep -q -P '[^\x00-\x7f]' <<<"$command" &&
        { echo "manual_examples: a character a shell does not take as printed in: $command" >&2; status=1; continue; }
    started=$SECONDS
    got=0
    (cd "$scratch/run" && PATH="$bin:$PATH" XDG_CACHE_HOME="$scratch/cache" \
        bash -c "$command" >"$scratch/out" 2>"$scratch/err") || got=$?
    took=$((SECONDS - started))
    errors=$(grep '^vornek: ' "$scratch/err" || true)
    if ((got == 1)) && [[ $command == *--fail-on-slower* && -n $errors ]] &&
        ! grep -v -q 'past --fail-on-slower$' <<<"$errors"; then
        echo "manual_examples: ran in ${took} s, status 1 for the rows it found slower: $command"
        sed 's/^/    /' <<<"$errors"
    elif ((got == 0)); then
        echo "manual_examples: ran in ${took} s: $command"
    else
        echo "manual_examples: status $got after ${took} s: $command" >&2
        tail -n 5 "$scratch/err" | sed 's/^/    /' >&2
        status=1
    fi
done
((status == 0)) && echo "manual_examples: the SYNOPSIS names every option, and the ${#commands[@]} examples ran"
exit $status
