#!/usr/bin/env bash
# tests/vm/run.sh [options] SCENARIO -- boots the test machine with a scenario (README.md).
# Exit status 77 (a skip for CTest) when the machine's packages are not installed.
set -euo pipefail
if ! command -v python3 >/dev/null; then
    echo "SKIP: the test machine needs python3"
    exit 77
fi
case "${BASH_SOURCE[0]}" in */*) here=${BASH_SOURCE[0]%/*} ;; *) here=. ;; esac
exec python3 -B "$here/run_vm.py" "$@"
