#!/usr/bin/env bash
# What `cmake --build --preset demo` builds is all that vornek runs: vornek copied alone beside
# the programs the demo target depends on (ninja's list of its inputs) measures every unit cost
# and runs every row, with no program or twin it cannot find.
# usage: demo_builds_all.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
fail() { echo "demo_builds_all: $*" >&2; exit 1; }
command -v ninja >/dev/null || { echo "demo_builds_all: no ninja, skipped"; exit 0; }
[[ -f $build/build.ninja ]] || { echo "demo_builds_all: not a ninja build, skipped"; exit 0; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
inputs=$(ninja -C "$build" -t inputs demo) || fail "ninja cannot list the demo's inputs"
cp "$build/bin/vornek" "$scratch/vornek"
linked=0
for input in $inputs; do
    if [[ $input == bin/* && $input != bin/vornek && -x $build/$input ]]; then
        ln -s "$build/$input" "$scratch/${input#bin/}"
        linked=$((linked + 1))
    fi
done
((linked > 0)) || fail "the demo depends on no program"
out=$(VORNEK_CALIBRATION_FILE= "$scratch/vornek" --runs 1 --format csv 20000 2 2>&1) ||
    fail "vornek beside the demo's programs failed: $(grep -m 5 "^vornek\\|warning" <<<"$out")"
missing=$(grep -o -E "cannot find [^ ;,]+|could not be measured" <<<"$out" | sort -u | head -5 || true)
[[ -z $missing ]] || fail "vornek beside the demo's programs lacks some: $missing"
echo "demo_builds_all: vornek found all it runs among $linked programs of the demo"
