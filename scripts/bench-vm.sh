#!/usr/bin/env bash
# scripts/bench-vm.sh [--boots N] [--reps N] [run options...] -- the USB/IP anchor in the test
# machine: storage, keyboard and serial relayed by Linux's USB/IP, beside the devices used
# directly, and the table of the figures. Boots vary by 2-4x, so the table is taken over
# several boots (default 3, each with 5 repetitions per figure and round).
# Run options go to tests/vm/run_vm.py (e.g. --bin FILE, --build-dir DIR, --keep).
set -euo pipefail
cd "$(dirname "$0")/.."
boots=3
reps=5
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --boots) boots=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
build_dir=${ORVEX_VM_BUILD_DIR:-build/vm}
out=$(mktemp -d "${TMPDIR:-/tmp}/orvex-bench-vm.XXXXXX")
trap 'rm -rf "$out"' EXIT

failed=0
results=()
for i in $(seq 1 "$boots"); do
  echo "== boot $i of $boots"
  rc=0
  tests/vm/run.sh --build-dir "$build_dir" --quiet --env "VM_REPS=$reps" \
    --results "$out/boot$i.json" "${args[@]}" usbip-anchor || rc=$?
  [ "$rc" -eq 77 ] && exit 77
  if [ "$rc" -eq 0 ]; then results+=("$out/boot$i.json"); else failed=$((failed + 1)); fi
done

echo
echo "== USB/IP anchor: $((boots - failed)) of $boots boots passed"
[ ${#results[@]} -gt 0 ] && python3 -B tests/vm/vmtable.py "${results[@]}"
[ "$failed" -eq 0 ]
