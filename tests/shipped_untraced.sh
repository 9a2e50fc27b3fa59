#!/usr/bin/env bash
# The shipped programs carry none of the tracer: its hooks compile to nothing there. Their traced
# twins carry it, which shows that the check can see it. Nor do they carry the delayed twins'
# wait inside the section, which those twins carry.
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
holds_delay() {
    local symbols
    symbols=$(nm -C "$1")
    grep -q 'vornek_delay::section_ticks' <<<"$symbols"
}
for program in "$@"; do
    if holds_delay "$bin/$program"; then
        echo "$program: the shipped program holds the section's delay" >&2
        status=1
    fi
    if [[ -e "$bin/${program}_delayed" ]] && ! holds_delay "$bin/${program}_delayed"; then
        echo "${program}_delayed: the delayed twin holds no delay" >&2
        status=1
    fi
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
