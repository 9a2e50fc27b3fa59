#!/usr/bin/env bash
# Builds the Debian package from a configured and built tree and fails on any lintian error or
# warning. Exits 77 (reported as skipped) where lintian is not installed.
# usage: package_lintian.sh BUILD_DIR
set -euo pipefail
build=$1

if ! command -v lintian >/dev/null; then
    echo "package_lintian: lintian is not installed (apt-get install lintian); skipped"
    exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >/dev/null
deb=$(ls "$scratch"/out/vornek_*.deb)
# Run as root, lintian says so on standard error; that line is not a finding.
status=0
report=$(lintian --fail-on error,warning "$deb" 2>&1) || status=$?
report=$(grep -v '^running with root privileges' <<<"$report" || true)
if ((status != 0)) || grep -q -E '^[EW]: ' <<<"$report"; then
    echo "package_lintian: lintian exited with $status on $(basename "$deb"):"
    echo "$report"
    exit 1
fi
echo "package_lintian: $(basename "$deb") has no lintian error or warning"
