#!/usr/bin/env bash
# The shipped programs carry none of the tracer: its hooks compile to nothing there. Their traced
# twins carry it, which shows that the check can see it.
# usage: shipped_untraced.sh BIN_DIR PROGRAM...
set -euo pipefail
bin=$1
shift
status=0
for program in "$@"; do
    if nm -C "$bin/$program" | grep -q 'vornek_trace::'; then
        echo "$program: the shipped program holds the tracer" >&2
        status=1
    fi
    if ! nm -C "$bin/${program}_traced" | grep -q 'vornek_trace::'; then
        echo "${program}_traced: the traced twin holds no tracer" >&2
        status=1
    fi
done
exit $status
