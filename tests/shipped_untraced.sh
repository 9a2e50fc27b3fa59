#!/usr/bin/env bash
# The shipped programs carry none of the tracer: its hooks compile to nothing there. Their traced
# twins carry it, which shows that the check can see it.
# usage: shipped_untraced.sh BIN_DIR PROGRAM...
set -euo pipefail
bin=$1
shift
status=0
# The symbols are read whole before grep sees them: grep -q stops at the first match, and nm,
# still writing into the pipe, would die of SIGPIPE and fail the pipeline.
holds_tracer() {
    local symbols
    symbols=$(nm -C "$1")
    grep -q 'vornek_trace::' <<<"$symbols"
}
for program in "$@"; do
    if holds_tracer "$bin/$program"; then
        echo "$program: the shipped program holds the tracer" >&2
        status=1
    fi
    if ! holds_tracer "$bin/${program}_traced"; then
        echo "${program}_traced: the traced twin holds no tracer" >&2
        status=1
    fi
done
exit $status
